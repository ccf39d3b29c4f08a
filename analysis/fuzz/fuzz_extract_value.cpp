// Fuzz target: ExtractReportValue on arbitrary text, label and terminator,
// checked against a plain position-by-position reading of the same rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis/report_text.h"

namespace {

// A small alphabet makes labels and terminators actually occur; it includes
// a non-ASCII letter, a capital and a lone surrogate.
constexpr char16_t kAlphabet[] = {u'a', u'b', u'A', u'\r', u'\n', u' ', 0x00E9, 0xD800};

// True when `pattern` stands in `text` at 1-based position `pos`.
bool StandsAt(const std::u16string& text, const std::u16string& pattern, std::size_t pos) {
    if (pos + pattern.size() - 1 > text.size()) {
        return false;
    }
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        if (text[pos - 1 + k] != pattern[k]) {
            return false;
        }
    }
    return true;
}

// The rule, read literally: first label position from 1, value start after
// it, first terminator at or after the value start, the units between.
std::u16string Reference(const std::u16string& text, const std::u16string& label,
                         const std::u16string& terminator) {
    if (text.empty() || label.empty() || terminator.empty()) {
        return u"";
    }
    std::size_t labelPos = 0;
    for (std::size_t pos = 1; pos <= text.size() && labelPos == 0; ++pos) {
        if (StandsAt(text, label, pos)) {
            labelPos = pos;
        }
    }
    if (labelPos == 0) {
        return u"";
    }
    const std::size_t valueStart = labelPos + label.size();
    for (std::size_t pos = valueStart; pos <= text.size(); ++pos) {
        if (StandsAt(text, terminator, pos)) {
            return text.substr(valueStart - 1, pos - valueStart);
        }
    }
    return u"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t labelLength = data[0] % 8;
    const std::size_t terminatorLength = data[1] % 4;
    std::u16string units;
    for (std::size_t i = 2; i < size; ++i) {
        units.push_back(kAlphabet[data[i] % (sizeof(kAlphabet) / sizeof(kAlphabet[0]))]);
    }
    const std::u16string label = units.substr(0, std::min(labelLength, units.size()));
    units.erase(0, label.size());
    const std::u16string terminator = units.substr(0, std::min(terminatorLength, units.size()));
    units.erase(0, terminator.size());
    const std::u16string& text = units;

    const std::u16string expected = Reference(text, label, terminator);
    const std::u16string actual = activation::ExtractReportValue(text, label, terminator);
    if (actual != expected) {
        std::fprintf(stderr, "ExtractReportValue differs from the rule (%zu vs %zu units)\n",
                     actual.size(), expected.size());
        std::abort();
    }
    return 0;
}
