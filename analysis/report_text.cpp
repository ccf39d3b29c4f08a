// Text search, ASCII lower-casing and value extraction over a ReportText.
#include "analysis/report_text.h"

#include <algorithm>
#include <exception>

namespace activation {

// Searches the report text and cuts values out of it. FindText counts positions from 1 so that 0
// can mean "not found", which ExtractReportValue uses to stop at a missing label or terminator.
// LowerAscii works on its own and keeps the length unchanged.
std::size_t FindText(std::u16string_view text, std::u16string_view pattern,
                     std::size_t start) noexcept {
    if (pattern.empty() || start == 0 || start > text.size()) {
        return 0;
    }
    const std::size_t found = text.find(pattern, start - 1);
    return found == std::u16string_view::npos ? 0 : found + 1;
}

std::u16string LowerAscii(std::u16string_view text) {
    std::u16string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char16_t unit) {
        return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
    });
    return lowered;
}

std::u16string ExtractReportValue(std::u16string_view text, std::u16string_view label,
                                  std::u16string_view terminator) noexcept {
    try {
        const std::size_t labelPos = FindText(text, label);
        if (labelPos == 0) {
            return {};
        }
        const std::size_t valueStart = labelPos + label.size();
        const std::size_t terminatorPos = FindText(text, terminator, valueStart);
        if (terminatorPos == 0) {
            return {};
        }
        // Both positions count from 1, so the index is one less while the length needs no
        // correction. For "b=" in "a=1;b=2;" the label is at 5, the value at 7 and the terminator
        // at 8, giving substr(6, 1), "2".
        return std::u16string(text.substr(valueStart - 1, terminatorPos - valueStart));
    } catch (const std::exception&) {
        // A value the tool cannot copy is as good as absent.
        return {};
    }
}

}  // namespace activation
