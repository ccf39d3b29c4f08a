// The one way this project includes <windows.h>, plus the few helpers that
// every Windows-side file needs: UTF-16 text at API calls and owned handles.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace activation {

// The project's UTF-16 text as the wide text that Windows calls take; both are
// 16-bit code units on Windows.
inline std::wstring ToWide(std::u16string_view text) {
    return {text.begin(), text.end()};
}

// Wide text from a Windows call as the project's UTF-16 text.
inline std::u16string FromWide(std::wstring_view text) {
    return {text.begin(), text.end()};
}

// Owns a kernel handle and closes it once. Empty when it holds nothing or
// INVALID_HANDLE_VALUE, which is what a failed CreateFileW returns.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(nullptr); }

    // The handle, still owned by this object.
    HANDLE Get() const noexcept { return handle_; }
    // True when a usable handle is held.
    explicit operator bool() const noexcept {
        return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
    }
    // Closes the held handle (if any) and takes `handle` instead.
    void Reset(HANDLE handle) noexcept {
        if (*this) {
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace activation
