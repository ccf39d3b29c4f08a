// The main of the Windows test programs: runs the tests, then, under Wine,
// ends the process only once every thread it started is running; a crash
// ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "testing/crash_end_win.h"
#include "testing/thread_start_win.h"

int main(int argc, char** argv) {
    // A crash outside a test's body, which GoogleTest does not catch, must
    // not wait for a debugger on a machine that has one.
    activation::testing::EndProgramOnCrash();
    // First of all: the threads that exist now are the system's, not the
    // program's, and the end does not wait for them.
    const activation::testing::ThreadStartWatch threads;
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // GoogleTest starts a thread of its own when a test first uses its
    // per-thread state. If the process ends while that thread is still in the
    // system's start-up, Wine's 32-bit loader can die of a fault in the
    // thread's signal handling, after every test has passed. Windows needs
    // no wait.
    constexpr auto limit = std::chrono::seconds(60);
    if (activation::testing::UnderWine() && !threads.AllStarted(limit)) {
        std::fprintf(stderr, "A thread of this test program did not start within %lld s.\n",
                     static_cast<long long>(limit.count()));
        return 1;
    }
    return status;
}
