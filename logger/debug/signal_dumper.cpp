#include "logger/debug/signal_dumper.h"

#include <signal.h>

#include <mutex>
#include <optional>

#include "logger/debug/full_stack.h"
#include "util/signals.h"

namespace halyard::logger::debug {

namespace {

struct dumperState {
  std::mutex mu;
  std::optional<uint64_t> handler;  // the running dumper's
};

dumperState& state() {
  // Leaked: a dump may still run during static destruction.
  static dumperState* s = new dumperState();
  return *s;
}

void stopLocked(dumperState& s) {
  if (!s.handler) return;
  util::signals::StopHandler(*s.handler);
  s.handler.reset();
}

}  // namespace

void StartSignalDumper(std::shared_ptr<zqlog::Logger> logger) {
  dumperState& s = state();
  std::lock_guard lock(s.mu);
  stopLocked(s);
  // The dump is written on the signal thread: a rare request keeps no
  // thread of its own waiting.
  s.handler = util::signals::Handle({SIGUSR1}, [logger = std::move(logger)](int) {
    std::string stacks = FullStack();
    logger->Infof("User requested a stack dump of all threads. Live threads: %d\n%s", LiveThreads(), stacks);
  });
}

void StopSignalDumper() {
  dumperState& s = state();
  std::lock_guard lock(s.mu);
  stopLocked(s);
}

}  // namespace halyard::logger::debug
