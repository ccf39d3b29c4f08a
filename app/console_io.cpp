// Checked, encoded console output with its 128-byte buffer, and the wait for
// Enter.
#include "app/console_io.h"

#include <algorithm>
#include <array>
#include <string>

namespace activation {

EInOutError InOutErrorFor(std::uint32_t systemError) {
    switch (systemError) {
        case kErrorDiskFull:
        case kErrorHandleDiskFull:
            return EInOutError(u"Disk full");
        case kErrorAccessDenied:
            return EInOutError(u"File access denied");
        default:
            return EInOutError(u"I/O error " + DecimalText(systemError));
    }
}

ConsoleOutput::ConsoleOutput(ByteSink& sink, TextEncoder encode, Mode mode)
    : sink_(sink), encode_(std::move(encode)), mode_(mode) {
    if (mode_ == Mode::Buffered) {
        buffer_.reserve(kBufferSize);
    }
}

void ConsoleOutput::ConsoleLine(std::u16string_view text) {
    std::string bytes = encode_(text);
    bytes += "\r\n";
    if (mode_ == Mode::LineByLine) {
        WriteOut(bytes);
        return;
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t take = std::min(rest.size(), kBufferSize - buffer_.size());
        buffer_.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (buffer_.size() == kBufferSize) {
            Flush();
        }
    }
}

void ConsoleOutput::Flush() {
    if (buffer_.empty()) {
        return;
    }
    // The buffer is emptied whatever happens: bytes whose write failed are
    // reported through the error, not written twice.
    std::string pending;
    pending.swap(buffer_);
    buffer_.reserve(kBufferSize);
    WriteOut(pending);
}

void ConsoleOutput::WriteOut(std::string_view bytes) {
    std::size_t written = 0;
    const std::uint32_t error = sink_.Write(bytes, written);
    if (error != 0) {
        throw InOutErrorFor(error);
    }
    if (written != bytes.size()) {
        // A write that took fewer bytes than it was given has run out of room.
        throw InOutErrorFor(kErrorDiskFull);
    }
}

void WaitForEnter(ByteSource& input) {
    std::array<char, 128> chunk{};
    for (;;) {
        std::size_t received = 0;
        const std::uint32_t error = input.Read(chunk.data(), chunk.size(), received);
        if (error == kErrorBrokenPipe || error == kErrorHandleEof) {
            return;  // the writer is gone: that is the end of input
        }
        if (error != 0) {
            throw InOutErrorFor(error);
        }
        if (received == 0) {
            return;
        }
        const std::string_view bytes(chunk.data(), received);
        if (bytes.find_first_of(std::string_view("\n\x1A", 2)) != std::string_view::npos) {
            return;  // the line end, or Ctrl+Z, which ends console input
        }
    }
}

}  // namespace activation
