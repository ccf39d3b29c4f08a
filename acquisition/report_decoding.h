// Turns the bytes of a report file into a ReportText: encoding by byte-order
// mark, end of text at the first NUL, and every line end made CR LF.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acquisition/report_load_error.h"
#include "analysis/report_text.h"

namespace activation {

using ByteSpan = std::span<const std::uint8_t>;

// Decodes bytes in the system's ANSI code page. Never fails on content.
using AnsiDecoder = std::function<std::u16string(ByteSpan)>;

// Decodes a whole report file: EF BB BF selects UTF-8, FF FE UTF-16 LE, FE FF
// UTF-16 BE (the mark is skipped); anything else goes through `decodeAnsi`.
// UTF-8 is strict: an overlong form, a surrogate, a code point above U+10FFFF,
// a stray or missing continuation byte throws ReportLoadError. UTF-16 keeps
// lone surrogates and drops a trailing odd byte. The result ends before its
// first NUL. Running out of memory (std::bad_alloc, or std::length_error from a
// string longer than the address space allows) throws ReportLoadError too.
std::u16string DecodeReportBytes(ByteSpan bytes, const AnsiDecoder& decodeAnsi);

// Splits decoded text into lines (a line ends at CR LF, CR or LF; LF CR is two
// line ends) and joins them again with CR LF after every line, the last one
// included. A line end at the very end adds no empty line; empty text gives an
// empty ReportText. Text whose line ends are all CR LF already is returned
// without a copy (with CR LF appended when its last line is open). Throws
// std::bad_alloc when memory runs out, std::length_error when the joined text
// is longer than a string can be.
ReportText JoinReportLines(std::u16string text);

// DecodeReportBytes followed by JoinReportLines: the ReportText for the bytes
// of a report file.
ReportText ReportTextFromBytes(ByteSpan bytes, const AnsiDecoder& decodeAnsi);

// The same for bytes the caller hands over: they are released as soon as they
// are decoded, so a large report is never held three times at once. Errors as
// DecodeReportBytes, then as JoinReportLines.
ReportText ReportTextFromBytes(std::vector<std::uint8_t>&& bytes, const AnsiDecoder& decodeAnsi);

// How a report file is decoded, chosen by the byte-order mark it begins with.
enum class ReportEncoding { Ansi, Utf8, Utf16Le, Utf16Be };

// The encoding that a file beginning with `head` (its first bytes, at least
// three where it has them) is decoded in: EF BB BF is UTF-8, FF FE UTF-16
// LE, FE FF UTF-16 BE, anything else the ANSI code page.
ReportEncoding EncodingByMark(ByteSpan head);

// A single-byte ANSI code page as a table: the character of every byte.
using AnsiTable = std::array<char16_t, 256>;

// What one read of a report file gave. A read that succeeded delivered
// `delivered` bytes, perhaps fewer than asked: the bytes it did not deliver
// count as zero. A read that failed gives the system's error number in
// `error`, and nothing it delivered counts.
struct ReportRead {
    std::size_t delivered = 0;
    bool failed = false;
    std::uint32_t error = 0;
};

// Reads a report file from its start into `bytes` (its first bytes, or
// exactly the whole file). Must not throw: it runs while the text's block is
// being made; a failure is told in what it returns.
using ReportByteReader = std::function<ReportRead(std::span<std::uint8_t> bytes)>;

// The ReportLoadError for a read of the report file that failed with system
// error `error`.
ReportLoadError ReadFailure(std::uint32_t error);

// A report file read into the block that becomes its text and decoded there,
// so that decoding needs no second block as large as the report: the bytes go
// to the block's start for UTF-16 (whose text needs no more room than its
// bytes), to the second half of a block of twice the file's size otherwise
// (each byte becomes at most one unit). The text is written from the block's
// start forward and never reaches a byte not yet decoded.
class InPlaceReport {
public:
    // Room for a file of `fileSize` bytes that begins with `head` (as for
    // EncodingByMark); nothing is allocated yet. Throws std::length_error for
    // a size beyond what a string can hold.
    InPlaceReport(std::size_t fileSize, ByteSpan head);

    // Makes the block, has `read` fill it with the file's bytes and decodes
    // them there, ANSI through `ansi`, in one pass that leaves no unit of the
    // text unwritten (the block is never cleared first). Gives the text up to
    // its first NUL, with room left for the CR LF that JoinReportLines may
    // append: JoinReportLines on it gives the same ReportText, and this the
    // same errors, as ReportTextFromBytes on the bytes `read` delivered
    // followed by zeros, with a decoder that maps each byte through `ansi`.
    // The encoding is the one that `head` chose, whatever `read` delivers:
    // when it delivers fewer bytes than the first read did, the mark's among
    // them, the missing ones count as zero and the mark's bytes are skipped
    // all the same.
    // Throws std::bad_alloc or std::length_error when the block cannot be
    // had, ReportLoadError (ReadFailure) when the read fails, and
    // ReportLoadError when the bytes are not valid UTF-8 after a UTF-8 mark.
    std::u16string Read(const ReportByteReader& read, const AnsiTable& ansi) const;

private:
    // Reads and decodes into `block` of `blockUnits_` units; the count of
    // units decoded, the text ending at its first NUL.
    std::size_t ReadAndDecode(char16_t* block, const ReportByteReader& read,
                              const AnsiTable& ansi) const;

    ReportEncoding encoding_ = ReportEncoding::Ansi;
    std::size_t fileSize_ = 0;
    std::size_t blockUnits_ = 0;
    std::size_t offset_ = 0;  // where the bytes start in the block, in bytes
};

// A report file as read: decoded already where its bytes went into the block
// of its text, otherwise (ANSI text in a multi-byte code page) its bytes in a
// buffer of their own, the bytes a read did not deliver zero.
struct ReadReportFile {
    std::optional<std::u16string> decoded;
    std::vector<std::uint8_t> separate;
};

// Reads a report file of `fileSize` bytes through `read`: its first bytes
// (three, or all of a smaller file) for a byte-order mark, then the whole file
// from its start in one request, in place (InPlaceReport) unless it is ANSI
// text and `singleByteAnsi`, the ANSI code page's table, is empty. Either
// way the bytes that the whole-file read did not deliver count as zero,
// whatever it left where they would be. Reads nothing of an empty file.
// Throws ReportLoadError when either read fails (ReadFailure), when the text
// is not valid UTF-8 after a UTF-8 mark, and when memory runs out.
ReadReportFile ReadReport(std::size_t fileSize, const ReportByteReader& read,
                          const std::optional<AnsiTable>& singleByteAnsi);

// The ReportText of a report file as read, its separate bytes decoded through
// `decodeAnsi` and released as soon as they are: errors as
// ReportTextFromBytes; only running out of memory while joining the lines
// (std::bad_alloc, std::length_error) is not a ReportLoadError.
ReportText ReportTextOf(ReadReportFile&& report, const AnsiDecoder& decodeAnsi);

}  // namespace activation
