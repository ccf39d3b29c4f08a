// A library planted beside the tool under the name of a system library: if
// any process loads it, it leaves the file "<its own path>.loaded" as a mark.
#include <cwchar>

#include "acquisition/windows_api.h"

namespace {

// Static rather than on the stack: the loader's thread runs DllMain, with
// whatever stack it has left.
wchar_t markPath[32768];

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    constexpr wchar_t kSuffix[] = L".loaded";
    constexpr DWORD kRoom =
        sizeof(markPath) / sizeof(markPath[0]) - sizeof(kSuffix) / sizeof(wchar_t);
    const DWORD length = ::GetModuleFileNameW(module, markPath, kRoom);
    if (length == 0 || length >= kRoom) {
        return TRUE;
    }
    std::wcscpy(markPath + length, kSuffix);
    const activation::UniqueHandle mark(::CreateFileW(
        markPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Loaded all the same: the process goes on as it would with the real one
    // as far as it can, and the mark tells.
    return TRUE;
}
