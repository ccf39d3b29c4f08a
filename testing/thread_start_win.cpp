// Tells which threads of this process have reached the program's own code:
// those that ran its thread-attach callback, against the system's list.
#include "testing/thread_start_win.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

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

// The offset of SameTebFlags in the thread environment block, the same on
// every Windows since 7, and the flags in it that mark a thread that never
// runs the attach callbacks.
#if defined(_WIN64)
constexpr std::uintptr_t kSameTebFlagsOffset = 0x17EE;
#else
constexpr std::uintptr_t kSameTebFlagsOffset = 0xFCA;
#endif
constexpr USHORT kSkipThreadAttach = 0x0008;
constexpr USHORT kLoaderWorker = 0x2000;
constexpr USHORT kSkipLoaderInit = 0x4000;

struct ThreadBasicInformation {
    LONG exit_status;
    PVOID teb;
    PVOID process;
    PVOID thread;
    ULONG_PTR affinity;
    LONG priority;
    LONG base_priority;
};
using QueryThread = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

bool UnderWine() {
    static const bool wine =
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

}  // namespace

bool FlagsSkipAttach(unsigned short same_teb_flags) {
    return (same_teb_flags & (kSkipThreadAttach | kLoaderWorker | kSkipLoaderInit)) != 0;
}

bool ReadSameTebFlags(const void* teb, unsigned short& flags) {
    const char* address = static_cast<const char*>(teb) + kSameTebFlagsOffset;
    if (!UnderWine()) {
        // The block goes with its thread, which may end at any moment, and
        // Windows then releases its page: a copy that fails cleanly.
        SIZE_T copied = 0;
        return ::ReadProcessMemory(::GetCurrentProcess(), address, &flags, sizeof(flags),
                                   &copied) != 0 &&
               copied == sizeof(flags);
    }
    // Wine serves ReadProcessMemory through its server with ptrace, which
    // kills a process that qemu emulates. It never releases an ended
    // thread's block (it keeps it for the next thread), so a read in place,
    // once its page is seen to be there, cannot fault.
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(address, &region, sizeof(region)) == 0 || region.State != MEM_COMMIT ||
        (region.Protect & (PAGE_READONLY | PAGE_READWRITE)) == 0) {
        return false;
    }
    std::memcpy(&flags, address, sizeof(flags));
    return true;
}

bool SystemSkipsAttach(unsigned long thread_id) {
    static const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    if (query == nullptr) {
        return false;
    }
    const UniqueHandle handle(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id));
    if (!handle) {
        return false;
    }
    ThreadBasicInformation information{};
    constexpr ULONG kThreadBasicInformation = 0;
    if (query(handle.Get(), kThreadBasicInformation, &information, sizeof(information), nullptr) <
            0 ||
        information.teb == nullptr) {
        return false;
    }
    USHORT flags = 0;
    return ReadSameTebFlags(information.teb, flags) && FlagsSkipAttach(flags);
}

ThreadStartWatch::ThreadStartWatch(SkipCheck skips) : skips_(skips) {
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
                       HasAttached(thread) || skips_(thread);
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
