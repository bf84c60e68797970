// Threads that outlive the call that starts them, such as a worker's stop
// that waits on its launcher. The process's exit waits for them (bounded),
// so that static destruction and the libraries' exit handlers never run
// under one still at work.
#pragma once

#include <chrono>
#include <functional>

namespace halyard::util {

// Runs work on a thread of its own that nobody joins.
void Detach(std::function<void()> work);

// Whether every thread Detach started has ended, waiting up to limit.
bool WaitDetached(std::chrono::nanoseconds limit);

}  // namespace halyard::util
