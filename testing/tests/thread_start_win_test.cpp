// Tests of the check that a Windows test program's threads have started.
#include "testing/thread_start_win.h"

#include <gtest/gtest.h>

#include <chrono>

#include "acquisition/windows_api.h"

namespace activation::testing {
namespace {

// Runs until the event it is given is set.
DWORD WINAPI WaitForEvent(LPVOID event) {
    return ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
}

TEST(AllThreadsStarted, WaitsForAThreadUntilItRuns) {
    using std::chrono::milliseconds;
    EXPECT_TRUE(AllThreadsStarted(milliseconds(60000))) << "before any thread of the test";

    // A thread made suspended exists but has not started.
    const UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(go);
    const UniqueHandle thread(
        ::CreateThread(nullptr, 0, WaitForEvent, go.Get(), CREATE_SUSPENDED, nullptr));
    ASSERT_TRUE(thread);
    EXPECT_FALSE(AllThreadsStarted(milliseconds(200))) << "a thread that has not started";

    ASSERT_EQ(::ResumeThread(thread.Get()), 1U);
    EXPECT_TRUE(AllThreadsStarted(milliseconds(60000))) << "the same thread, resumed";
    ASSERT_TRUE(::SetEvent(go.Get()));
    ASSERT_EQ(::WaitForSingleObject(thread.Get(), 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(AllThreadsStarted(milliseconds(60000))) << "after it has ended";
}

}  // namespace
}  // namespace activation::testing
