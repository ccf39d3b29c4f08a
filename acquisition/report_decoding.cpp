// Byte-order marks, strict UTF-8, UTF-16 of either order, and
// the line rules that give every ReportText CR LF line ends.
#include "acquisition/report_decoding.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>

#include "acquisition/report_load_error.h"

namespace activation {
namespace {

[[noreturn]] void ThrowInvalidUtf8() {
    throw ReportLoadError(u"The report is not valid UTF-8");
}

bool StartsWith(ByteSpan bytes, std::initializer_list<std::uint8_t> mark) {
    return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
}

// Decodes strict UTF-8, writing each UTF-16 unit through `out` in order; a
// character's units are written only after all its bytes were read. Returns
// `out` past the last unit. An output iterator rather than a callback, so that
// with a plain pointer nothing is left to inline and the count stays in a
// register even where the build optimises for size.
template <typename Out>
Out DecodeUtf8Units(ByteSpan bytes, Out out) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            *out++ = static_cast<char16_t>(lead);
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
            *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FFu));
        } else {
            *out++ = static_cast<char16_t>(cp);
        }
        i += length;
    }
    return out;
}

std::u16string DecodeUtf8Strict(ByteSpan bytes) {
    std::u16string out;
    out.reserve(bytes.size() + 2);  // never fewer bytes than units; CR LF room
    DecodeUtf8Units(bytes, std::back_inserter(out));
    return out;
}

char16_t Utf16Unit(std::uint8_t first, std::uint8_t second, bool bigEndian) {
    return bigEndian ? static_cast<char16_t>((first << 8) | second)
                     : static_cast<char16_t>((second << 8) | first);
}

std::u16string DecodeUtf16(ByteSpan bytes, bool bigEndian) {
    // A trailing odd byte is half a code unit: it cannot be text, so it is dropped.
    const std::size_t units = bytes.size() / 2;
    std::u16string out;
    out.reserve(units + 2);  // room for the CR LF an open last line gets
    std::array<char16_t, 2048> block{};
    for (std::size_t start = 0; start < units; start += block.size()) {
        const std::size_t count = std::min(block.size(), units - start);
        for (std::size_t i = 0; i < count; ++i) {
            block[i] = Utf16Unit(bytes[2 * (start + i)], bytes[2 * (start + i) + 1], bigEndian);
        }
        out.append(block.data(), count);
    }
    return out;
}

// The text ends at its first NUL: bytes that a short read never delivered
// are zero, and nothing after them is report.
void EndAtFirstNul(std::u16string& text) {
    const std::size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos) {
        text.resize(nul);
    }
}

constexpr std::uint64_t kOnes = 0x0001000100010001ULL;
constexpr std::uint64_t kHighs = 0x8000800080008000ULL;

// True when one of the four 16-bit lanes of `word` is zero.
constexpr bool HasZeroLane(std::uint64_t word) {
    return ((word - kOnes) & ~word & kHighs) != 0;
}

bool IsLineEnd(char16_t unit) {
    return unit == u'\r' || unit == u'\n';
}

// The position of the first CR or LF at or after `from`, or the text's size.
// Reports are mostly long runs of ordinary characters, so four units are
// tested at a time.
std::size_t SkipToLineEnd(const std::u16string& text, std::size_t from) {
    const std::size_t n = text.size();
    std::size_t i = from;
    if (i < n && IsLineEnd(text[i])) {
        return i;  // text made of line ends calls here for every unit
    }
    for (; i + 4 <= n; i += 4) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof(word));
        if (HasZeroLane(word ^ (kOnes * u'\r')) || HasZeroLane(word ^ (kOnes * u'\n'))) {
            break;
        }
    }
    for (; i < n; ++i) {
        if (IsLineEnd(text[i])) {
            return i;
        }
    }
    return n;
}

}  // namespace

ReportEncoding EncodingByMark(ByteSpan head) {
    if (StartsWith(head, {0xEF, 0xBB, 0xBF})) {
        return ReportEncoding::Utf8;
    }
    if (StartsWith(head, {0xFF, 0xFE})) {
        return ReportEncoding::Utf16Le;
    }
    if (StartsWith(head, {0xFE, 0xFF})) {
        return ReportEncoding::Utf16Be;
    }
    return ReportEncoding::Ansi;
}

std::u16string DecodeReportBytes(ByteSpan bytes, const AnsiDecoder& decodeAnsi) {
    try {
        std::u16string text;
        const ReportEncoding encoding = EncodingByMark(bytes);
        if (encoding == ReportEncoding::Utf8) {
            text = DecodeUtf8Strict(bytes.subspan(3));
        } else if (encoding == ReportEncoding::Utf16Le) {
            text = DecodeUtf16(bytes.subspan(2), false);
        } else if (encoding == ReportEncoding::Utf16Be) {
            text = DecodeUtf16(bytes.subspan(2), true);
        } else {
            // A zero byte is NUL in every ANSI code page (no multi-byte
            // character contains one), and the text ends at its first NUL:
            // what follows need not be decoded at all.
            const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
            const std::size_t length =
                nul == nullptr ? bytes.size()
                               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) -
                                                          bytes.data());
            return decodeAnsi(bytes.first(length));
        }
        EndAtFirstNul(text);
        return text;
    } catch (const std::bad_alloc&) {
        throw ReportLoadError(u"Out of memory while decoding the report");
    } catch (const std::length_error&) {
        // A 32-bit build's strings refuse such lengths before asking for memory.
        throw ReportLoadError(u"Out of memory while decoding the report");
    }
}

ReportText JoinReportLines(std::u16string text) {
    // One pass counts what the result needs: the text, one more unit for
    // every lone CR or LF, and two for a last line left open.
    const std::size_t n = text.size();
    std::size_t size = n;
    bool alreadyJoined = true;  // every line end is CR LF, and the text ends with one
    for (std::size_t i = 0; i < n; ++i) {
        i = SkipToLineEnd(text, i);
        if (i == n) {
            break;
        }
        if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n') {
            ++i;  // CR LF: two units stay two units
        } else {
            alreadyJoined = false;
            ++size;  // a lone CR or LF becomes CR LF
        }
    }
    const bool lastLineOpen = n > 0 && !IsLineEnd(text[n - 1]);
    if (alreadyJoined) {
        // The common case, a report written with CR LF throughout: at most a
        // last line to close, in place.
        if (lastLineOpen) {
            text.append(kLineEnd);
        }
        return text;
    }
    if (lastLineOpen) {
        size += 2;
    }

    // Runs between line ends are copied whole; the line ends go through a
    // small block, so that text made of nothing but line ends (every unit
    // one) is not appended two units at a time.
    ReportText joined;
    joined.reserve(size);
    std::array<char16_t, 2048> block{};
    std::size_t used = 0;
    auto flush = [&] {
        joined.append(block.data(), used);
        used = 0;
    };
    std::size_t i = 0;
    while (i < n) {
        const std::size_t end = SkipToLineEnd(text, i);
        if (end > i) {
            flush();
            joined.append(text, i, end - i);
            i = end;
            continue;
        }
        if (used + 2 > block.size()) {
            flush();
        }
        block[used++] = u'\r';
        block[used++] = u'\n';
        i += (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n') ? 2 : 1;
    }
    if (lastLineOpen) {
        block[used++] = u'\r';  // room is left: a flush precedes every run
        block[used++] = u'\n';
    }
    flush();
    return joined;
}

ReportText ReportTextFromBytes(ByteSpan bytes, const AnsiDecoder& decodeAnsi) {
    return JoinReportLines(DecodeReportBytes(bytes, decodeAnsi));
}

ReportText ReportTextFromBytes(std::vector<std::uint8_t>&& bytes, const AnsiDecoder& decodeAnsi) {
    std::u16string text = DecodeReportBytes(bytes, decodeAnsi);
    std::vector<std::uint8_t>().swap(bytes);
    return JoinReportLines(std::move(text));
}

ReportLoadError ReadFailure(std::uint32_t error) {
    return ReportLoadError(u"The report file could not be read (system error " +
                           DecimalText(error) + u")");
}

InPlaceReport::InPlaceReport(std::size_t fileSize, ByteSpan head)
    // A mark must lie within the file.
    : encoding_(EncodingByMark(head.first(std::min(head.size(), fileSize)))), fileSize_(fileSize) {
    const bool utf16 = encoding_ == ReportEncoding::Utf16Le || encoding_ == ReportEncoding::Utf16Be;
    // Two more units than the text can need: the CR LF that an open last line
    // gets is then appended without moving the text.
    const std::size_t textUnits = utf16 ? fileSize / 2 + fileSize % 2 : fileSize;
    if (textUnits > std::u16string().max_size() - 2) {
        throw std::length_error("report larger than a string can hold");
    }
    blockUnits_ = textUnits + 2;
    offset_ = utf16 ? 0 : blockUnits_ * sizeof(char16_t) - fileSize;
}

std::size_t InPlaceReport::ReadAndDecode(char16_t* block, const ReportByteReader& read,
                                         const AnsiTable& ansi) const {
    // The bytes are read through a byte pointer into the block that the units
    // are written to: a byte pointer may alias any object, and every unit is
    // written only after the bytes it covers were decoded (see the class).
    std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(block) + offset_;
    const ReportRead outcome = read(std::span<std::uint8_t>(bytes, fileSize_));
    if (outcome.failed) {
        throw ReadFailure(outcome.error);
    }
    const std::size_t delivered = std::min(outcome.delivered, fileSize_);
    std::fill(bytes + delivered, bytes + fileSize_, std::uint8_t{0});
    char16_t* units = block;
    std::size_t count = 0;
    switch (encoding_) {
        case ReportEncoding::Ansi:
            // A zero byte is NUL in the code page, and the text ends there.
            while (count < fileSize_ && bytes[count] != 0) {
                units[count] = ansi[bytes[count]];
                ++count;
            }
            return count;
        case ReportEncoding::Utf8:
            count = static_cast<std::size_t>(
                DecodeUtf8Units(ByteSpan(bytes, fileSize_).subspan(3), units) - units);
            break;
        case ReportEncoding::Utf16Le:
        case ReportEncoding::Utf16Be: {
            const bool bigEndian = encoding_ == ReportEncoding::Utf16Be;
            // A trailing odd byte is half a code unit and is dropped.
            const std::size_t total = (fileSize_ - 2) / 2;
            for (; count < total; ++count) {
                units[count] = Utf16Unit(bytes[2 + 2 * count], bytes[3 + 2 * count], bigEndian);
            }
            break;
        }
    }
    return static_cast<std::size_t>(std::find(units, units + count, u'\0') - units);
}

std::u16string InPlaceReport::Read(const ReportByteReader& read, const AnsiTable& ansi) const {
    // The operation that fills the block must not throw: a failed read, an
    // invalid UTF-8 sequence, or a reader that throws after all, is kept and
    // thrown once the block is the text's.
    std::exception_ptr failure;
    auto fill = [&](char16_t* block, std::size_t) noexcept -> std::size_t {
        try {
            return ReadAndDecode(block, read, ansi);
        } catch (...) {
            failure = std::current_exception();
            return 0;
        }
    };
    std::u16string text;
#ifdef __cpp_lib_string_resize_and_overwrite
    // The text's size is the count of units decoded, each of them written;
    // the rest of the block, the bytes among it, is no part of the text.
    text.resize_and_overwrite(blockUnits_, fill);
#else
    text.assign(blockUnits_, u'\0');
    text.resize(fill(text.data(), blockUnits_));
#endif
    if (failure) {
        std::rethrow_exception(failure);
    }
    return text;
}

ReadReportFile ReadReport(std::size_t fileSize, const ReportByteReader& read,
                          const std::optional<AnsiTable>& singleByteAnsi) {
    try {
        ReadReportFile report;
        if (fileSize == 0) {
            report.decoded.emplace();
            return report;
        }
        // The first bytes tell the encoding, and so where the bytes must go;
        // the whole file is then read from its start.
        std::array<std::uint8_t, 3> head{};
        const std::size_t asked = std::min(head.size(), fileSize);
        const ReportRead first = read(std::span<std::uint8_t>(head.data(), asked));
        if (first.failed) {
            throw ReadFailure(first.error);
        }
        const ByteSpan headBytes(head.data(), std::min(first.delivered, asked));
        if (singleByteAnsi || EncodingByMark(headBytes) != ReportEncoding::Ansi) {
            const InPlaceReport inPlace(fileSize, headBytes);
            report.decoded = inPlace.Read(read, singleByteAnsi.value_or(AnsiTable{}));
        } else {
            report.separate.assign(fileSize, 0);
            const ReportRead whole = read(report.separate);
            if (whole.failed) {
                throw ReadFailure(whole.error);
            }
            // As in place: what the read did not deliver counts as zero,
            // whatever it left in the buffer.
            const std::size_t delivered = std::min(whole.delivered, fileSize);
            std::fill(report.separate.begin() + static_cast<std::ptrdiff_t>(delivered),
                      report.separate.end(), std::uint8_t{0});
        }
        return report;
    } catch (const std::bad_alloc&) {
        throw ReportLoadError(u"The report file is too large to load");
    } catch (const std::length_error&) {
        // A 32-bit build's containers refuse such sizes before asking for memory.
        throw ReportLoadError(u"The report file is too large to load");
    }
}

ReportText ReportTextOf(ReadReportFile&& report, const AnsiDecoder& decodeAnsi) {
    if (report.decoded) {
        return JoinReportLines(std::move(*report.decoded));
    }
    return ReportTextFromBytes(std::move(report.separate), decodeAnsi);
}

}  // namespace activation
