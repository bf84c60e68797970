#include "server/graceful.h"

#include <signal.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/debug/regions.h"
#include "util/fmt.h"
#include "util/signals.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::server {
namespace {

struct namedGracefulCallback {
  std::string Name;
  GracefulCallback Func;
};

struct gracefulSubscriber {
  std::mutex mu;  // guards callbacks against the loop reading them
  std::vector<std::shared_ptr<namedGracefulCallback>> callbacks;
  std::once_flag started;
};

gracefulSubscriber& defaultGracefulSubscriber() {
  static auto* s = new gracefulSubscriber();
  return *s;
}

const std::chrono::system_clock::time_point bootTime = std::chrono::system_clock::now();

}  // namespace

void StartGracefulSubscriber() {
  auto& s = defaultGracefulSubscriber();
  std::call_once(s.started, [] {
    // On the signal thread: the callbacks only start the shutdown.
    util::signals::Handle({SIGINT, SIGTERM}, [](int signal) { internal::runCallbacks(signal); });
  });
}

void Subscribe(std::string name, GracefulCallback callback) {
  auto& s = defaultGracefulSubscriber();
  std::lock_guard lock(s.mu);
  s.callbacks.push_back(std::make_shared<namedGracefulCallback>(namedGracefulCallback{std::move(name), std::move(callback)}));
}

std::string SignalName(int signal) {
  // The C library's description, lower-cased at the start as the server has
  // always written it ("terminated", "user defined signal 2").
  const char* d = ::sigdescr_np(signal);
  if (d == nullptr) return Sprintf("signal %d", signal);
  std::string name(d);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

std::optional<Error> GracefulShutdown(const Context& ctx, util::WaitGroup& wg) {
  return GracefulShutdown(ctx, wg, Duration(kGracefulShutdownTimeout));
}

std::optional<Error> GracefulShutdown(const Context& ctx, util::WaitGroup& wg, Duration limit) {
  return internal::gracefulShutdown(ctx, wg, limit, *zqlog::DefaultLogger());
}

std::chrono::system_clock::time_point BootTime() { return bootTime; }

namespace internal {

void runCallbacks(int signal) {
  std::vector<std::shared_ptr<namedGracefulCallback>> callbacks;
  {
    auto& s = defaultGracefulSubscriber();
    std::lock_guard lock(s.mu);
    callbacks = s.callbacks;
  }
  auto debug = zqlog::NewDebugLogger(logger::debug::GracefulServer);
  for (const auto& c : callbacks) {
    debug->Debugf("Running %v handler for signal=%v", c->Name, SignalName(signal));
    if (Status st = c->Func(signal); !st) {
      debug->Debugf("Error while running %v signal handler: %v", c->Name, st.error());
    }
  }
}

std::optional<Error> gracefulShutdown(const Context& ctx, util::WaitGroup& wg, Duration timeout,
                                      zqlog::Logger& logger) {
  auto debug = zqlog::NewDebugLogger(logger::debug::GracefulServer);
  debug->Debugf("Waiting up to %v for graceful shutdown", timeout);
  // WaitFor gives up without leaving a waiter behind, so nothing outlives
  // the wait group.
  if (wg.WaitFor(timeout)) {
    debug->Debugf("Graceful shutdown complete");
  } else {
    debug->Debugf("Warning: Timeout waiting %v for graceful shutdown", timeout);
    // Written at warning level too: a stuck task should not go unnoticed.
    logger.Warnf("Warning: Timeout waiting %v for graceful shutdown", timeout);
  }
  std::optional<Error> err = ctx.Err();
  if (err && !errors::Is(*err, ErrCanceled)) debug->Debugf("Error while shutting down: %v", *err);
  return err;
}

}  // namespace internal

}  // namespace halyard::server
