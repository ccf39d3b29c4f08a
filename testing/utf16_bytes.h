// ASCII text as the bytes of a UTF-16 report file, for the tests and the
// benchmarks.
#pragma once

#include <string>
#include <string_view>

namespace activation::testing {

// The UTF-16 bytes of `ascii`, little-endian or, with `bigEndian`, big-endian;
// no byte-order mark.
inline std::string Utf16(std::string_view ascii, bool bigEndian) {
    std::string out;
    for (char c : ascii) {
        out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

}  // namespace activation::testing
