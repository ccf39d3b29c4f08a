// Tests of the check that a Windows test program's threads have started.
#include "testing/thread_start_win.h"

#include <gtest/gtest.h>

#include <chrono>

#include "acquisition/windows_api.h"

namespace activation::testing {
namespace {

using std::chrono::milliseconds;

// Runs until the event it is given is set.
DWORD WINAPI WaitForEvent(LPVOID event) {
    return ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
}

// A thread made suspended: it exists but has not run the program's callbacks.
UniqueHandle SuspendedThread(HANDLE go) {
    return UniqueHandle(::CreateThread(nullptr, 0, WaitForEvent, go, CREATE_SUSPENDED, nullptr));
}

// A suspended thread made as the system makes one that never runs the
// program's thread callbacks (THREAD_CREATE_FLAGS_SKIP_THREAD_ATTACH).
UniqueHandle SkipAttachThread(HANDLE go) {
    using CreateThreadEx = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, PVOID, HANDLE, PVOID, PVOID, ULONG,
                                        SIZE_T, SIZE_T, SIZE_T, PVOID);
    const auto create = reinterpret_cast<CreateThreadEx>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtCreateThreadEx")));
    constexpr ULONG kCreateSuspended = 0x1;
    constexpr ULONG kSkipThreadAttachFlag = 0x2;
    HANDLE thread = nullptr;
    if (create == nullptr ||
        create(&thread, THREAD_ALL_ACCESS, nullptr, ::GetCurrentProcess(),
               reinterpret_cast<PVOID>(WaitForEvent), go, kCreateSuspended | kSkipThreadAttachFlag,
               0, 0, 0, nullptr) < 0) {
        return {};
    }
    UniqueHandle owned(thread);
    // Windows marks the thread's block; Wine 8 takes the flag without marking
    // it (and runs the callbacks all the same), so the test marks it there.
    // Wine knows the block only once the new thread has told its server,
    // shortly after it was made.
    unsigned short* flags = nullptr;
    for (int tries = 0; flags == nullptr && tries < 10000; ++tries) {
        flags = SameTebFlags(::GetThreadId(thread));
        if (flags == nullptr) {
            ::Sleep(1);
        }
    }
    if (flags == nullptr) {
        ::TerminateThread(thread, 1);
        return {};
    }
    *flags |= kSkipThreadAttach;
    return owned;
}

// Lets a thread made by the cases run to its end.
void Finish(const UniqueHandle& thread, HANDLE go) {
    ::ResumeThread(thread.Get());
    ::SetEvent(go);
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), 60000), WAIT_OBJECT_0);
}

TEST(ThreadStartWatch, WaitsOnlyForThreadsTheProgramStartedThatHaveNotRun) {
    struct Case {
        const char* name;
        UniqueHandle (*make)(HANDLE go);
        bool made_before_the_watch;
        bool started;
    };
    const Case cases[] = {
        {"a thread that has not started", SuspendedThread, false, false},
        {"a thread that existed before the watch and never runs the callbacks", SuspendedThread,
         true, true},
        {"a thread that the system marked as skipping the callbacks", SkipAttachThread, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(go);
        UniqueHandle thread;
        if (c.made_before_the_watch) {
            thread = c.make(go.Get());
        }
        const ThreadStartWatch watch;
        if (!c.made_before_the_watch) {
            ASSERT_TRUE(watch.AllStarted(milliseconds(60000))) << "before the case's thread";
            thread = c.make(go.Get());
        }
        ASSERT_TRUE(thread);
        // A thread that counts as started is seen at once; one that does not,
        // within the limit, never.
        EXPECT_EQ(watch.AllStarted(milliseconds(c.started ? 60000 : 200)), c.started);
        Finish(thread, go.Get());
        EXPECT_TRUE(watch.AllStarted(milliseconds(60000))) << "after it has ended";
    }
}

TEST(ThreadStartWatch, WaitsForAThreadUntilItRuns) {
    const ThreadStartWatch watch;
    const UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(go);
    const UniqueHandle thread = SuspendedThread(go.Get());
    ASSERT_TRUE(thread);
    EXPECT_FALSE(watch.AllStarted(milliseconds(200))) << "a thread that has not started";

    ASSERT_EQ(::ResumeThread(thread.Get()), 1U);
    EXPECT_TRUE(watch.AllStarted(milliseconds(60000))) << "the same thread, resumed";
    ASSERT_TRUE(::SetEvent(go.Get()));
    ASSERT_EQ(::WaitForSingleObject(thread.Get(), 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(watch.AllStarted(milliseconds(60000))) << "after it has ended";
}

}  // namespace
}  // namespace activation::testing
