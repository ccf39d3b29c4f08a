// Whether the threads that a Windows test program started have got as far as
// its own code.
#pragma once

#include <chrono>
#include <vector>

namespace activation::testing {

// The threads of this process that a program's end must not wait for, and the
// check that every other thread has started.
class ThreadStartWatch {
public:
    // Notes every thread of this process that exists now: those are never
    // waited for. Made at the start of `main`, they are the threads that the
    // system's loader started before it (on Windows 10 and later, its worker
    // threads, which never run the program's thread callbacks).
    ThreadStartWatch();

    // True once every thread of this process, other than the caller and those
    // noted when the watch was made, has started: it has run the program's
    // thread-attach callback, so it is past the system's own start-up of the
    // thread, or the system marked it as one that skips that callback
    // (THREAD_CREATE_FLAGS_SKIP_THREAD_ATTACH, the loader's workers). Checks
    // until `limit` has passed, then gives false. A thread that ends meanwhile
    // counts as started.
    bool AllStarted(std::chrono::milliseconds limit) const;

private:
    std::vector<unsigned long> existing_;
};

// Where the system keeps the flags of thread `thread_id` of this process that
// say whether it skips the attach callbacks (the thread environment block's
// SameTebFlags); null when it cannot tell.
unsigned short* SameTebFlags(unsigned long thread_id);

// The flag that THREAD_CREATE_FLAGS_SKIP_THREAD_ATTACH sets in them.
inline constexpr unsigned short kSkipThreadAttach = 0x0008;

}  // namespace activation::testing
