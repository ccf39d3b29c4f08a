// The report as text, and the plain text operations the analysis is built on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace activation {

// The licensing report as one UTF-16 string in which every line, the last one
// included, is followed by CR LF.
using ReportText = std::u16string;

// The line end of a ReportText; also the terminator of every report value.
inline constexpr std::u16string_view kLineEnd = u"\r\n";

// Finds the first occurrence of `pattern` in `text` at or after the 1-based
// position `start`, comparing UTF-16 code units exactly (case-sensitive).
// Returns its 1-based position, or 0 when there is none; an empty pattern and
// a start beyond the end of the text never match.
std::size_t FindText(std::u16string_view text, std::u16string_view pattern,
                     std::size_t start = 1) noexcept;

// A copy of `text` with the ASCII letters A to Z turned into a to z; every other
// code unit is left as it is.
std::u16string LowerAscii(std::u16string_view text);

// The value that follows the first occurrence of `label` in `text`, up to (not
// including) the next occurrence of `terminator` after it. Empty when the text,
// label or terminator is empty, the label does not occur, no terminator
// follows it, or anything fails; never throws. Only the label's first
// occurrence is used, even when its value is empty.
std::u16string ExtractReportValue(std::u16string_view text, std::u16string_view label,
                                  std::u16string_view terminator) noexcept;

}  // namespace activation
