// The process's one signal thread: hang-up, interrupt, terminate and the
// two user signals are blocked in every thread and read from a signalfd by a
// single thread, which hands them to subscribed channels (Go's signal.Notify).
// Call BlockProcessSignals first in main, before any thread exists: a thread
// started earlier keeps the default dispositions and may be killed instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/channel.h"
#include "util/errors.h"

namespace halyard::util::signals {

// Blocks SIGHUP, SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 in the calling thread
// (threads started later inherit the mask) and ignores SIGPIPE.
void BlockProcessSignals();

// Starts the signal thread; a second call while it runs does nothing.
// Fails when the signalfd or the thread cannot be created.
[[nodiscard]] Status StartSignalThread();

// Delivers each of sigs (all five handled signals when empty) to ch with
// TrySend: a full channel misses the signal, so give it room. Calling again
// with the same channel adds signals. Other signal numbers are never
// delivered. A signal with no subscriber is dropped.
void Notify(std::shared_ptr<Channel<int>> ch, std::vector<int> sigs);

// Stops all deliveries to ch.
void Stop(const std::shared_ptr<Channel<int>>& ch);

// Runs handler on the signal thread for each of sigs (all five handled
// signals when empty), one signal after another, so that a rare signal's
// work keeps no thread waiting for it. A handler that takes long holds back
// the signals after it. Returns the id StopHandler takes.
uint64_t Handle(std::vector<int> sigs, std::function<void(int)> handler);

// Stops the deliveries to a handler; a call under way has ended when it
// returns (unless it is called from a handler).
void StopHandler(uint64_t id);

// Ends the signal thread and waits for it; subscriptions stay. For tests.
void StopSignalThread();

}  // namespace halyard::util::signals
