// Whether the threads that a Windows test program started have got as far as
// its own code.
#pragma once

#include <chrono>
#include <vector>

namespace activation::testing {

// Whether this process runs under Wine, whose ntdll says so.
bool UnderWine();

// The threads of this process that a program's end must not wait for, and the
// check that every other thread has started.
class ThreadStartWatch {
public:
    // Notes every thread of this process that exists now: those are never
    // waited for. Made at the start of `main`, they are the threads that the
    // system started before it.
    ThreadStartWatch();

    // True once every thread of this process, other than the caller and those
    // noted when the watch was made, has started: it has run the program's
    // thread-attach callback, so it is past the system's own start-up of the
    // thread. Checks until `limit` has passed, then gives false. A thread
    // that ends meanwhile counts as started.
    bool AllStarted(std::chrono::milliseconds limit) const;

private:
    std::vector<unsigned long> existing_;
};

}  // namespace activation::testing
