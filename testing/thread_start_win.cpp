// Counts the threads that have reached the program's own code, and compares
// them with the threads the system lists for this process.
#include "testing/thread_start_win.h"

#include <atomic>

#include "acquisition/windows_api.h"
// tlhelp32.h needs the types that windows.h declares first.
#include <tlhelp32.h>

namespace activation::testing {
namespace {

// Threads that have run the attach callback and not yet the detach one. The
// main thread gets the process attach instead, and is not counted.
std::atomic<long> started_threads{0};

void NTAPI OnThreadEvent(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
    if (reason == DLL_THREAD_ATTACH) {
        started_threads.fetch_add(1);
    } else if (reason == DLL_THREAD_DETACH) {
        started_threads.fetch_sub(1);
    }
}

// Threads of this process that the system lists, the caller included; -1
// when it cannot list them.
long ListedThreads() {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) {
        return -1;
    }
    const DWORD process = ::GetCurrentProcessId();
    long count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot.Get(), &entry); more;
         more = ::Thread32Next(snapshot.Get(), &entry)) {
        if (entry.th32OwnerProcessID == process) {
            ++count;
        }
    }
    return count;
}

}  // namespace

bool AllThreadsStarted(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The count comes first: a thread counted as started is then listed
        // too, so a thread that starts meanwhile cannot stand in for one that
        // has not.
        const long started = started_threads.load();
        const long listed = ListedThreads();
        if (listed >= 1 && listed - 1 <= started) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ::Sleep(1);
    }
}

}  // namespace activation::testing

// The loader calls the callbacks in the .CRT$XL* sections, in the order of
// their names, for every thread that starts or ends; the C runtime marks the
// start and the end of the list with .CRT$XLA and .CRT$XLZ.
extern "C" __attribute__((section(".CRT$XLY"), used))
const PIMAGE_TLS_CALLBACK activation_thread_event_callback = activation::testing::OnThreadEvent;
