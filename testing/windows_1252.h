// Windows-1252, the ANSI code page of Western systems, for builds that have
// no system code page to ask (the native build and its tests).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace activation {

// Decodes Windows-1252 bytes. The five bytes the code page leaves undefined
// (81, 8D, 8F, 90, 9D) become the code points of equal value, as Windows
// itself maps them.
std::u16string DecodeWindows1252(std::span<const std::uint8_t> bytes);

// The same mapping as a table: the character of every byte.
const std::array<char16_t, 256>& Windows1252Table();

// Encodes UTF-16 text as Windows-1252; each character outside the code page
// (a surrogate pair counts as one) becomes '?'.
std::string EncodeWindows1252(std::u16string_view text);

}  // namespace activation
