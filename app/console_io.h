// Console lines out and the wait for Enter, over byte streams that the
// Windows side (or a test) provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "acquisition/exception.h"

namespace activation {

// "File access denied" or "I/O error N" with N the system's error number.
class EInOutError : public Exception {
public:
    explicit EInOutError(std::u16string_view message) : Exception(u"EInOutError", message) {}
};

// System error numbers that the console code tells apart; the values are the
// Windows ones, named here so that this code needs no Windows header.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorHandleDiskFull = 39;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorDiskFull = 112;

// The EInOutError for a failed console read or write with system error
// `systemError`: "Disk full", "File access denied" or "I/O error N".
EInOutError InOutErrorFor(std::uint32_t systemError);

// Where output bytes go (standard output, a pipe in a test).
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes `bytes`; returns 0 on success or the system error number, and
    // sets `written` to the count of bytes actually written.
    virtual std::uint32_t Write(std::string_view bytes, std::size_t& written) = 0;
};

// Where input bytes come from (standard input, a pipe in a test).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at most `capacity` bytes into `buffer`; returns 0 on success or
    // the system error number, and sets `received` to the count read (0 at the
    // end of input).
    virtual std::uint32_t Read(char* buffer, std::size_t capacity, std::size_t& received) = 0;
};

// Converts UTF-16 text to the bytes of an output code page.
using TextEncoder = std::function<std::string(std::u16string_view)>;

// Writes the tool's output lines, each followed by CR LF, and checks every
// write. To a character device (a console) each line is written out whole as
// soon as it is complete; to anything else the bytes go through a 128-byte
// buffer that is written out each time it fills and once more by Flush().
class ConsoleOutput {
public:
    static constexpr std::size_t kBufferSize = 128;
    // LineByLine for a character device, Buffered for anything else.
    enum class Mode { LineByLine, Buffered };

    // Writes to `sink` (which must outlive this object), encoding each line
    // with `encode`.
    ConsoleOutput(ByteSink& sink, TextEncoder encode, Mode mode);

    // Writes `text` and CR LF. Throws EInOutError when a write fails: with
    // buffered output, at the line whose bytes found the buffer full.
    void ConsoleLine(std::u16string_view text);

    // Writes out what the buffer holds. Throws EInOutError when that fails.
    void Flush();

private:
    // Writes `bytes` to the sink at once; throws EInOutError when it fails.
    void WriteOut(std::string_view bytes);

    ByteSink& sink_;
    TextEncoder encode_;
    Mode mode_;
    std::string buffer_;
};

// Reads standard input up to and including the next LF (a CR alone does not
// end the line) and discards it. Returns at once at the end of input: a read
// that delivers nothing, a broken pipe, or a Ctrl+Z byte. Any other read
// failure throws EInOutError.
void WaitForEnter(ByteSource& input);

}  // namespace activation
