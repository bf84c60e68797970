// The system-check poller of one server host: picks up the runs requested
// for the host, one at a time, and requests runs itself at start and
// periodically.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "systemcheck/checker.h"
#include "systemcheck/selftest_store.h"
#include "util/channel.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::systemcheck {

using Ticks = util::Channel<std::chrono::system_clock::time_point>;

class SystemCheckPoller {
 public:
  virtual ~SystemCheckPoller() = default;
  // Requests a run on every tick until ticks closes.
  virtual void PeriodicSystemCheck(Ticks& ticks) = 0;
  // On every tick until ticks closes, starts the host's first requested
  // run in a task of its own, once it is marked "running". While a run is
  // still executing no other is picked up: the builder tests of two runs
  // would share one bundle directory. Once ticks closes, a run in progress
  // is stopped before its next test and waited for up to 10 seconds.
  virtual void Poll(Ticks& ticks) = 0;
  // Stores a requested run for the host; "Unable to request system check:
  // %s" on failure.
  [[nodiscard]] virtual Status RequestSystemCheck() = 0;
  // Whether a run started by Poll is still executing.
  virtual bool Running() const = 0;
};

std::shared_ptr<SystemCheckPoller> NewSystemCheckPoller(std::shared_ptr<zqlog::Logger> lgr,
                                                        std::shared_ptr<SelfTestStore> store,
                                                        std::shared_ptr<SystemChecker> checker, std::string hostname);

}  // namespace halyard::systemcheck
