// Windows-1252 in both directions; the code page equals Latin-1 except for
// the printable characters it puts at 0x80..0x9F.
#include "testing/windows_1252.h"

#include <algorithm>
#include <array>

namespace activation {
namespace {

constexpr std::array<char16_t, 32> kHighBlock{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr std::array<char16_t, 256> MakeDecodeTable() {
    std::array<char16_t, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
        table[b] = (b >= 0x80 && b <= 0x9F) ? kHighBlock[b - 0x80] : static_cast<char16_t>(b);
    }
    return table;
}

// Every byte's character, so that decoding is one lookup per byte.
constexpr std::array<char16_t, 256> kDecodeTable = MakeDecodeTable();

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::u16string DecodeWindows1252(std::span<const std::uint8_t> bytes) {
    // Decoded a block at a time into a small buffer and appended from there:
    // the result is written once, not zero-filled first and then overwritten.
    std::u16string out;
    out.reserve(bytes.size() + 2);  // room for the CR LF an open last line gets
    std::array<char16_t, 2048> block{};
    for (std::size_t start = 0; start < bytes.size(); start += block.size()) {
        const std::size_t count = std::min(block.size(), bytes.size() - start);
        for (std::size_t i = 0; i < count; ++i) {
            block[i] = kDecodeTable[bytes[start + i]];
        }
        out.append(block.data(), count);
    }
    return out;
}

const std::array<char16_t, 256>& Windows1252Table() {
    return kDecodeTable;
}

std::string EncodeWindows1252(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
            out.push_back(static_cast<char>(unit));
            continue;
        }
        const auto* match = std::find(kHighBlock.begin(), kHighBlock.end(), unit);
        if (match != kHighBlock.end()) {
            out.push_back(static_cast<char>(0x80 + (match - kHighBlock.begin())));
            continue;
        }
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            ++i;
        }
        out.push_back('?');
    }
    return out;
}

}  // namespace activation
