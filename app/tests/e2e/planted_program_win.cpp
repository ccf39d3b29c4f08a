// A program planted beside the tool under the name of a system program: if
// anything starts it, it leaves the file "<its own path>.ran" as a mark.
#include <string>

#include "acquisition/windows_api.h"

int main() {
    std::wstring path(32768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) {
        return 2;
    }
    path.resize(length);
    path += L".ran";
    const activation::UniqueHandle mark(::CreateFileW(
        path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return mark ? 0 : 3;
}
