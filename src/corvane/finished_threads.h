#pragma once

// Library threads nobody else is left to join: the processing thread of a handle destroyed from
// its own callback hands its own thread object in here as its very last act (a thread cannot
// join itself). Every later creation and destruction of a handle joins what was handed in, and
// so does the end of the process, so no library thread is ever detached.

#include <cstddef>
#include <thread>

namespace corvane {

void hand_in_finished_thread(std::thread thread);

// Joins every thread handed in (but the calling one).
void join_finished_threads();

// Threads handed in and not yet joined (tests).
std::size_t finished_threads_pending();

}  // namespace corvane
