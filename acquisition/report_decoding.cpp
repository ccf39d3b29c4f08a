// Byte-order marks, strict UTF-8, UTF-16 of either order, and
// the line rules that give every ReportText CR LF line ends.
#include "acquisition/report_decoding.h"

#include <new>

#include "analysis/exception.h"

namespace activation {
namespace {

[[noreturn]] void ThrowInvalidUtf8() {
    throw ReportLoadError(u"The report is not valid UTF-8");
}

bool StartsWith(ByteSpan bytes, std::initializer_list<std::uint8_t> mark) {
    if (bytes.size() < mark.size()) {
        return false;
    }
    std::size_t i = 0;
    for (std::uint8_t b : mark) {
        if (bytes[i++] != b) {
            return false;
        }
    }
    return true;
}

std::u16string DecodeUtf8Strict(ByteSpan bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1Fu;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0Fu;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07u;
            minimum = 0x10000;
        } else {
            ThrowInvalidUtf8();  // continuation byte, C0/C1 overlong lead, or F5..FF
        }
        if (n - i < length) {
            ThrowInvalidUtf8();
        }
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xC0u) != 0x80u) {
                ThrowInvalidUtf8();
            }
            cp = (cp << 6) | (next & 0x3Fu);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ThrowInvalidUtf8();
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFu)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

std::u16string DecodeUtf16(ByteSpan bytes, bool bigEndian) {
    // A trailing odd byte is half a code unit: it cannot be text, so it is dropped.
    const std::size_t units = bytes.size() / 2;
    std::u16string out(units, u'\0');
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint8_t first = bytes[2 * i];
        const std::uint8_t second = bytes[2 * i + 1];
        out[i] = bigEndian ? static_cast<char16_t>((first << 8) | second)
                           : static_cast<char16_t>((second << 8) | first);
    }
    return out;
}

}  // namespace

std::u16string DecodeReportBytes(ByteSpan bytes, const AnsiDecoder& decodeAnsi) {
    try {
        std::u16string text;
        if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) {
            text = DecodeUtf8Strict(bytes.subspan(3));
        } else if (StartsWith(bytes, {0xFF, 0xFE})) {
            text = DecodeUtf16(bytes.subspan(2), false);
        } else if (StartsWith(bytes, {0xFE, 0xFF})) {
            text = DecodeUtf16(bytes.subspan(2), true);
        } else {
            text = decodeAnsi(bytes);
        }
        // The text ends at its first NUL: bytes that a short read never
        // delivered are zero, and nothing after them is report.
        const std::size_t nul = text.find(u'\0');
        if (nul != std::u16string::npos) {
            text.resize(nul);
        }
        return text;
    } catch (const std::bad_alloc&) {
        throw ReportLoadError(u"Out of memory while decoding the report");
    }
}

ReportText JoinReportLines(std::u16string_view text) {
    // Count first so that the result is allocated once: reports can be large.
    std::size_t size = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char16_t unit = text[i];
        if (unit == u'\r') {
            i += (i + 1 < n && text[i + 1] == u'\n') ? 2 : 1;
            size += 2;
        } else if (unit == u'\n') {
            ++i;
            size += 2;
        } else {
            ++i;
            ++size;
        }
    }
    const bool lastLineOpen = n > 0 && text[n - 1] != u'\r' && text[n - 1] != u'\n';
    if (lastLineOpen) {
        size += 2;
    }

    ReportText joined;
    joined.reserve(size);
    for (i = 0; i < n; ++i) {
        const char16_t unit = text[i];
        if (unit == u'\r') {
            if (i + 1 < n && text[i + 1] == u'\n') {
                ++i;
            }
            joined.append(kLineEnd);
        } else if (unit == u'\n') {
            joined.append(kLineEnd);
        } else {
            joined.push_back(unit);
        }
    }
    if (lastLineOpen) {
        joined.append(kLineEnd);
    }
    return joined;
}

ReportText ReportTextFromBytes(ByteSpan bytes, const AnsiDecoder& decodeAnsi) {
    return JoinReportLines(DecodeReportBytes(bytes, decodeAnsi));
}

}  // namespace activation
