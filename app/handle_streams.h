// Console byte streams over Windows handles, and the output rules that
// depend on what a handle is.
#pragma once

#include <string_view>

#include "acquisition/windows_api.h"
#include "app/console_io.h"

namespace activation {

// Writes to a handle it does not own (a standard handle, a test's pipe).
class HandleByteSink final : public ByteSink {
public:
    explicit HandleByteSink(HANDLE handle) noexcept : handle_(handle) {}
    std::uint32_t Write(std::string_view bytes, std::size_t& written) override;

private:
    HANDLE handle_;
};

// Reads from a handle it does not own.
class HandleByteSource final : public ByteSource {
public:
    explicit HandleByteSource(HANDLE handle) noexcept : handle_(handle) {}
    std::uint32_t Read(char* buffer, std::size_t capacity, std::size_t& received) override;

private:
    HANDLE handle_;
};

// Writes `text` and CR LF to `sink` in the ANSI code page, for a report that
// has nowhere else to go; "Fatal error" alone when the text cannot be
// converted. A failed write is not reported. Never throws.
void WriteFatalLine(HandleByteSink& sink, std::u16string_view text) noexcept;

// True when `handle` is a character device such as a console.
bool IsCharacterDevice(HANDLE handle) noexcept;

// Encodes UTF-16 text in `codePage`; characters the code page lacks become
// its default character. A conversion that fails throws: std::bad_alloc when
// memory runs out or the text is longer than one conversion call takes,
// otherwise the EInOutError of the system's error (an unknown code page is
// "I/O error 87").
TextEncoder CodePageEncoder(UINT codePage);

// How output to a handle is written, and in which code page.
struct OutputRules {
    ConsoleOutput::Mode mode;
    UINT codePage;
};

// The rules for `handle`: line by line in the console's output code page to a
// character device, buffered in the ANSI code page otherwise.
OutputRules OutputRulesFor(HANDLE handle) noexcept;

}  // namespace activation
