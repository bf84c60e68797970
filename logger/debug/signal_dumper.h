// The stack dumper: on user signal 1 it writes the stacks of all threads to
// a logger. At most one runs (the package's default dumper); while none
// runs the signal is ignored.
#pragma once

#include <memory>

#include "util/channel.h"
#include "zqlog/logger.h"

namespace halyard::logger::debug {

class signalDumper {
 public:
  signalDumper(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<util::Channel<int>> signals)
      : logger_(std::move(logger)), signals_(std::move(signals)) {}

  // Writes one dump per received signal until the queue is closed. A signal
  // arriving while one waits in the queue is dropped.
  void DumpOnSignal();
  const std::shared_ptr<util::Channel<int>>& Signals() const { return signals_; }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<util::Channel<int>> signals_;
};

// A dumper with a queue of capacity 1 subscribed to SIGUSR1.
std::shared_ptr<signalDumper> NewSignalDumper(std::shared_ptr<zqlog::Logger> logger);

// Stops a running dumper, then starts a new one for logger on its own thread.
void StartSignalDumper(std::shared_ptr<zqlog::Logger> logger);

// Unsubscribes and closes the running dumper's queue and waits for its
// thread; nothing when none runs.
void StopSignalDumper();

}  // namespace halyard::logger::debug
