// A private folder for Windows tests that work with real files.
#pragma once

#include <string>

#include "acquisition/windows_api.h"

namespace activation::testing {

// Creates an empty folder of its own under the temporary folder and deletes
// it, with the files the test left in it, when it goes.
class ScratchFolder {
public:
    ScratchFolder() {
        static int counter = 0;
        wchar_t temp[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, temp);
        path_ = std::wstring(temp) + L"activation-tests-" +
                std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) +
                L"\\";
        ::CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~ScratchFolder() {
        WIN32_FIND_DATAW found{};
        const HANDLE search = ::FindFirstFileW((path_ + L"*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring file = path_ + found.cFileName;
                ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(file.c_str());
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
        ::RemoveDirectoryW(path_.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The folder, ending in a backslash.
    const std::wstring& Path() const { return path_; }
    // The full path of `name` in the folder.
    std::wstring File(const std::wstring& name) const { return path_ + name; }
    // Creates (or replaces) `name` with exactly `bytes`.
    void Write(const std::wstring& name, const std::string& bytes, DWORD attributes = 0) const {
        UniqueHandle file(::CreateFileW(File(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, attributes | FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
        DWORD written = 0;
        ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    // Opens the existing file `name` with `access`, letting others share it
    // as `share` says.
    UniqueHandle Open(const std::wstring& name, DWORD access, DWORD share = 0) const {
        return UniqueHandle(::CreateFileW(File(name).c_str(), access, share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    // True when `name` exists in the folder.
    bool Exists(const std::wstring& name) const {
        return ::GetFileAttributesW(File(name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

private:
    std::wstring path_;
};

}  // namespace activation::testing
