// Tells which threads of this process have reached the program's own code:
// those that ran its thread-attach callback, against the system's list.
#include "testing/thread_start_win.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "acquisition/windows_api.h"
#include "testing/threads_win.h"

namespace activation::testing {
namespace {

// The IDs of the threads that have run the attach callback and not yet the
// detach one; 0 is a free slot. The main thread gets the process attach
// instead. A fixed table: the callback runs inside the loader, where
// allocating is best avoided.
constexpr std::size_t kSlots = 1024;
std::array<std::atomic<DWORD>, kSlots> attached_threads{};

void NoteAttached(DWORD thread) {
    for (auto& slot : attached_threads) {
        DWORD free = 0;
        if (slot.compare_exchange_strong(free, thread)) {
            return;
        }
    }
}

void NoteDetached(DWORD thread) {
    for (auto& slot : attached_threads) {
        DWORD expected = thread;
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

bool HasAttached(DWORD thread) {
    return std::any_of(attached_threads.begin(), attached_threads.end(),
                       [thread](const std::atomic<DWORD>& slot) { return slot.load() == thread; });
}

void NTAPI OnThreadEvent(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
    if (reason == DLL_THREAD_ATTACH) {
        NoteAttached(::GetCurrentThreadId());
    } else if (reason == DLL_THREAD_DETACH) {
        NoteDetached(::GetCurrentThreadId());
    }
}

}  // namespace

bool UnderWine() {
    static const bool wine =
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

ThreadStartWatch::ThreadStartWatch() {
    std::vector<DWORD> threads;
    if (ListThreads(::GetCurrentProcessId(), threads)) {
        existing_.assign(threads.begin(), threads.end());
    }
}

bool ThreadStartWatch::AllStarted(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const DWORD caller = ::GetCurrentThreadId();
    std::vector<DWORD> threads;
    for (;;) {
        if (ListThreads(::GetCurrentProcessId(), threads)) {
            const bool all = std::all_of(threads.begin(), threads.end(), [&](DWORD thread) {
                return thread == caller ||
                       std::find(existing_.begin(), existing_.end(), thread) != existing_.end() ||
                       HasAttached(thread);
            });
            if (all) {
                return true;
            }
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
