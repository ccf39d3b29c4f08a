// Helpers shared by the test suites: fixture files and readable UTF-16 text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace activation::testing {

#ifdef ACTIVATION_FIXTURE_DIR
// Reads a fixture file beside the tests, byte for byte: in the folder that
// ACTIVATION_FIXTURES names, where the program runs on another machine than
// the one that built it, else in the folder it was built with.
inline std::string ReadFixture(const std::string& name) {
    const char* folder = std::getenv("ACTIVATION_FIXTURES");
    std::ifstream in(std::string(folder != nullptr ? folder : ACTIVATION_FIXTURE_DIR) + "/" + name,
                     std::ios::binary);
    if (!in) {
        throw std::runtime_error("missing fixture " + name);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

// Widens ASCII text to UTF-16 unit for unit.
inline std::u16string Widen(std::string_view ascii) {
    return {ascii.begin(), ascii.end()};
}

// Encodes UTF-16 as UTF-8 so that failures print readably (lone surrogates
// come out as '?').
inline std::string Utf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = '?';
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Splits LF-separated text (a fixture file) into its lines; a final LF adds
// no empty line.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Turns an ASCII fixture with LF line ends into a report text: every line
// followed by CR LF.
inline std::u16string ReportFromLines(const std::vector<std::string>& lines) {
    std::u16string report;
    for (const std::string& line : lines) {
        report += Widen(line);
        report += u"\r\n";
    }
    return report;
}

// Runs `action` and expects it to throw an error of the tool's family of
// class `ErrorClass` with `message`.
template <typename ErrorClass, typename Action>
void ExpectError(Action&& action, std::u16string_view message) {
    try {
        action();
        ADD_FAILURE() << "no error raised";
    } catch (const ErrorClass& error) {
        EXPECT_EQ(Utf8(error.Message()), Utf8(message));
    }
}

}  // namespace activation::testing
