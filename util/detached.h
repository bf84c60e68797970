// Threads that outlive the call that starts them: a worker's stop, a job's
// waiter, a deployment's task. The process owns them: its exit gives their
// stop signal and joins them before the store closes, so that neither the
// store nor the libraries' exit handlers go under one still at work.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "util/context.h"

namespace halyard::util {

// Runs work on a thread of the process's own; after RefuseDetached, drops
// it. Throws std::system_error when no thread can be made.
void Detach(std::function<void()> work);

// Hands t over to the process: the exit joins it with the threads of Detach.
// After RefuseDetached, or when no thread can be made, joins it at once;
// t being the calling thread itself, detaches it.
void JoinLater(std::thread t);

// The stop signal of those threads: done once StopDetached is called. Work
// that may wait long (a remote job, a child process, a mail) ends its wait
// with it.
Context StopSignal();

// A child of parent that also ends with the stop signal (at once when it
// was given already). Call the function when the work is over.
std::pair<Context, CancelFunc> WithStopSignal(const Context& parent);

// Gives the stop signal; later calls do nothing. Never blocks: it may run on
// a deadline's timer thread.
void StopDetached();

// From now on Detach runs nothing and JoinLater joins in the caller: for
// the process's final wait, past which no new thread would be waited for.
void RefuseDetached();

// Whether every thread Detach and JoinLater took has ended, waiting up to
// limit.
bool WaitDetached(std::chrono::nanoseconds limit);

}  // namespace halyard::util
