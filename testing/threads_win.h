// The threads of a process, as the system lists them.
#pragma once

#include <vector>

#include "acquisition/windows_api.h"
// tlhelp32.h needs the types that windows.h declares first.
#include <tlhelp32.h>

namespace activation::testing {

// Puts in `threads` the IDs of the threads of process `process` that the
// system lists now; false, with `threads` empty, when it cannot list them.
inline bool ListThreads(DWORD process, std::vector<DWORD>& threads) {
    threads.clear();
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) {
        return false;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot.Get(), &entry); more;
         more = ::Thread32Next(snapshot.Get(), &entry)) {
        if (entry.th32OwnerProcessID == process) {
            threads.push_back(entry.th32ThreadID);
        }
    }
    return true;
}

}  // namespace activation::testing
