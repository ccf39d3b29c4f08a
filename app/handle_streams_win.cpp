// Byte streams over Windows handles and the code pages output is written in.
#include "app/handle_streams.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <new>
#include <string>
#include <string_view>

namespace activation {
namespace {

// A line that cannot be converted is never written as another line (an empty
// one): it is a lack of memory, or a write that failed.
[[noreturn]] void ThrowConversionFailure(DWORD error) {
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) {
        throw std::bad_alloc();
    }
    throw InOutErrorFor(error);
}

}  // namespace

std::uint32_t HandleByteSink::Write(std::string_view bytes, std::size_t& written) {
    written = 0;
    if (bytes.size() > std::numeric_limits<DWORD>::max()) {
        return ERROR_NOT_ENOUGH_MEMORY;  // no output line comes near this
    }
    DWORD count = 0;
    if (!::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr)) {
        return ::GetLastError();
    }
    written = count;
    return 0;
}

void WriteFatalLine(HandleByteSink& sink, std::u16string_view text) noexcept {
    try {
        std::string bytes = CodePageEncoder(::GetACP())(text);
        bytes += "\r\n";
        std::size_t written = 0;
        sink.Write(bytes, written);  // nowhere left to report a failure
    } catch (...) {
        constexpr std::string_view kFallback = "Fatal error\r\n";
        std::size_t written = 0;
        sink.Write(kFallback, written);
    }
}

std::uint32_t HandleByteSource::Read(char* buffer, std::size_t capacity, std::size_t& received) {
    received = 0;
    const DWORD request =
        static_cast<DWORD>(std::min<std::size_t>(capacity, std::numeric_limits<DWORD>::max()));
    DWORD count = 0;
    if (!::ReadFile(handle_, buffer, request, &count, nullptr)) {
        return ::GetLastError();
    }
    received = count;
    return 0;
}

bool IsCharacterDevice(HANDLE handle) noexcept {
    return ::GetFileType(handle) == FILE_TYPE_CHAR;
}

TextEncoder CodePageEncoder(UINT codePage) {
    return [codePage](std::u16string_view text) -> std::string {
        if (text.empty()) {
            return {};
        }
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            throw std::bad_alloc();  // beyond what one conversion call can take
        }
        const std::wstring wide = ToWide(text);
        const int wideLength = static_cast<int>(wide.size());
        const int length = ::WideCharToMultiByte(codePage, 0, wide.data(), wideLength, nullptr, 0,
                                                 nullptr, nullptr);
        if (length <= 0) {
            ThrowConversionFailure(::GetLastError());
        }
        std::string bytes(static_cast<std::size_t>(length), '\0');
        if (::WideCharToMultiByte(codePage, 0, wide.data(), wideLength, bytes.data(), length,
                                  nullptr, nullptr) != length) {
            ThrowConversionFailure(::GetLastError());
        }
        return bytes;
    };
}

OutputRules OutputRulesFor(HANDLE handle) noexcept {
    if (IsCharacterDevice(handle)) {
        // Without a console (a device such as NUL) there is no console code
        // page; 0 then means the ANSI code page.
        return {ConsoleOutput::Mode::LineByLine, ::GetConsoleOutputCP()};
    }
    return {ConsoleOutput::Mode::Buffered, ::GetACP()};
}

}  // namespace activation
