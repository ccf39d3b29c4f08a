// Whether the threads that a Windows test program started have got as far as
// its own code.
#pragma once

#include <chrono>
#include <vector>

namespace activation::testing {

// Whether the system marked thread `thread_id` of this process as one that
// never runs the thread-attach callbacks (FlagsSkipAttach on its thread
// environment block's flags). False when it cannot tell, also when the thread
// ends meanwhile; never a fault.
bool SystemSkipsAttach(unsigned long thread_id);

// Whether a thread environment block's SameTebFlags mark its thread as one
// that never runs the thread-attach callbacks: SkipThreadAttach
// (THREAD_CREATE_FLAGS_SKIP_THREAD_ATTACH), LoaderWorker (the loader's own
// workers) or SkipLoaderInit (THREAD_CREATE_FLAGS_SKIP_LOADER_INIT).
bool FlagsSkipAttach(unsigned short same_teb_flags);

// Reads the SameTebFlags of the thread environment block at `teb`, a block
// of this process, into `flags`. False when the block is not there (its
// thread has ended and the system released it): the read fails cleanly, and
// never faults.
bool ReadSameTebFlags(const void* teb, unsigned short& flags);

// The threads of this process that a program's end must not wait for, and the
// check that every other thread has started.
class ThreadStartWatch {
public:
    using SkipCheck = bool (*)(unsigned long thread_id);

    // Notes every thread of this process that exists now: those are never
    // waited for. Made at the start of `main`, they are the threads that the
    // system's loader started before it (on Windows 10 and later, its worker
    // threads, which never run the program's thread callbacks). `skips`
    // tells a thread that the system marked as never running them.
    explicit ThreadStartWatch(SkipCheck skips = SystemSkipsAttach);

    // True once every thread of this process, other than the caller and those
    // noted when the watch was made, has started: it has run the program's
    // thread-attach callback, so it is past the system's own start-up of the
    // thread, or `skips` says that it never will. Checks until `limit` has
    // passed, then gives false. A thread that ends meanwhile counts as
    // started.
    bool AllStarted(std::chrono::milliseconds limit) const;

private:
    std::vector<unsigned long> existing_;
    SkipCheck skips_;
};

}  // namespace activation::testing
