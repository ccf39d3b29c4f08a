// A system folder's path (the temporary folder, the system folder) from a
// query of the GetTempPathW kind, whatever its length.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace activation {

// Writes a folder's path into `buffer` of `capacity` characters, as
// GetTempPathW and GetSystemDirectoryW do: returns the count written without
// the terminating NUL; when the path does not fit, writes nothing usable and
// returns the capacity it needs, NUL included; returns 0 on failure.
using FolderQuery = std::function<std::uint32_t(std::uint32_t capacity, char16_t* buffer)>;

// First buffer offered to the query, in characters.
inline constexpr std::uint32_t kFolderQueryFirstCapacity = 260;

// The folder that `query` reports, exactly as written (the temporary folder
// with its trailing backslash, the system folder without one): asked with
// 260 characters first and, when the path is longer, again with the capacity
// the query asked for. Empty when the query fails.
std::u16string QueryFolder(const FolderQuery& query);

}  // namespace activation
