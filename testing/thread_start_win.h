// Whether the threads of a Windows test program have got as far as its own code.
#pragma once

#include <chrono>

namespace activation::testing {

// True once every thread of this process other than the caller has started:
// it has run the program's thread-attach callback, so it is past the system's
// own start-up of the thread. Checks until `limit` has passed, then gives
// false. A thread that ends meanwhile counts as started.
bool AllThreadsStarted(std::chrono::milliseconds limit);

}  // namespace activation::testing
