// Process control shared by the server and the engine runner: interrupt
// and terminate turned into named callbacks, and the bounded wait for the
// start-up wait group at shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/errors.h"
#include "util/sync.h"
#include "zqlog/logger.h"

namespace halyard::server {

// Runs on the subscriber's thread with the signal received; an error is
// logged and the next callback still runs.
using GracefulCallback = std::function<Status(int signal)>;

// Starts the loop that runs the callbacks on interrupt and terminate, in
// subscription order, once per signal; needs the process's signal thread.
// A second call does nothing.
void StartGracefulSubscriber();

// Appends a named callback to the process-wide subscriber. Safe against a
// signal that arrives meanwhile: the list is locked while it is read.
void Subscribe(std::string name, GracefulCallback callback);

// The graceful-shutdown wait of the process.
inline constexpr std::chrono::seconds kGracefulShutdownTimeout{60};

// Waits up to 60 seconds for wg once ctx is done and returns ctx's error
// (ErrCanceled after a signal). A time-out is logged at warning level as
// "Warning: Timeout waiting 1m0s for graceful shutdown" and is no failure.
std::optional<Error> GracefulShutdown(const Context& ctx, util::WaitGroup& wg);
// The same with a wait of limit: what is left of the 60 seconds once the
// workers have stopped.
std::optional<Error> GracefulShutdown(const Context& ctx, util::WaitGroup& wg, Duration limit);

// When the process started (the first call of anything in this package
// happens at start-up).
std::chrono::system_clock::time_point BootTime();

// The signal's name as the server writes it ("terminated", "interrupt").
std::string SignalName(int signal);

namespace internal {
std::optional<Error> gracefulShutdown(const Context& ctx, util::WaitGroup& wg, Duration timeout,
                                      zqlog::Logger& logger);
// Runs the callbacks as the subscriber loop does for one signal.
void runCallbacks(int signal);
}  // namespace internal

}  // namespace halyard::server
