// The temporary folder's path from a GetTempPathW-style query, whatever its
// length.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace activation {

// Writes the temporary folder's path into `buffer` of `capacity` characters,
// as GetTempPathW does: returns the count written without the terminating
// NUL; when the path does not fit, writes nothing usable and returns the
// capacity it needs, NUL included; returns 0 on failure.
using TempPathQuery = std::function<std::uint32_t(std::uint32_t capacity, char16_t* buffer)>;

// First buffer offered to the query, in characters.
inline constexpr std::uint32_t kTempPathFirstCapacity = 260;

// The folder that `query` reports, exactly as written (with its trailing
// backslash): asked with 260 characters first and, when the path is longer,
// again with the capacity the query asked for. Empty when the query fails.
std::u16string QueryTempFolder(const TempPathQuery& query);

}  // namespace activation
