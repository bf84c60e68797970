// Stall detection on the metrics bus: the emitter that watches every send
// and reports one that blocks past its threshold, the probe loop that
// declares the bus stalled (and may cancel the server), and the staller
// that freezes the bus on user signal 2 for testing the detector.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>

#include "metrics/events/multiplexer.h"
#include "util/context.h"
#include "util/value.h"
#include "zqlog/logger.h"

namespace halyard::metrics::events {

// Sends events and reports sends that block longer than threshold: once
// "Stall sending event %+v" with every thread's stack (at most one dump per
// quiet period, shared by all emitters of the factory, the others "(stack
// suppressed)"), then, once taken, "Stall sending event %+v recovered after
// %0.2f seconds". A send is never abandoned.
class StallDetectingEmitter final : public ChannelEmitterFactory,
                                    public std::enable_shared_from_this<StallDetectingEmitter> {
 public:
  StallDetectingEmitter(std::shared_ptr<zqlog::Logger> logger, Duration threshold, Duration quiet);

  // The watched send into out: true when it took no longer than threshold.
  bool Emit(const EventChannelPtr& out, const EventPtr& event);
  // Emits events into out in order: each run of them that goes in at once
  // is handed over under one lock; an event that has to wait is watched as
  // Emit watches it. True when none stalled.
  bool EmitAll(const EventChannelPtr& out, std::span<EventPtr> events);
  // An emitter sending into out through this factory; Close closes out.
  std::shared_ptr<EmitCloser> NewChannelEmitter(EventChannelPtr out) override;

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  const Duration threshold_;
  const Duration quiet_;
  std::mutex mu_;  // guards next_
  std::chrono::steady_clock::time_point next_{};
};

std::shared_ptr<StallDetectingEmitter> NewStallDetectingEmitter(std::shared_ptr<zqlog::Logger> logger,
                                                                 Duration threshold, Duration quiet);

// When enabled, probes bus every frequency (never when frequency is not
// positive) through a channel of its own; a probe not taken within
// threshold logs "Stall detected exceeding threshold of %v. Halyard will
// restart." and calls cancel (with cancelOnStall) or logs "... Halyard may
// need to be restarted.". With stallerEnabled, user signal 2 freezes the bus
// ("User requested a stall."). The tasks run for the life of the process.
void InitStallDetector(std::shared_ptr<zqlog::Logger> logger, CancelFunc cancel, std::shared_ptr<Multiplexer> bus,
                       bool enabled, bool cancelOnStall, Duration frequency, Duration threshold,
                       bool stallerEnabled);

// The Debug settings of stall detection, as InitStallDetector takes them.
struct StallSettings {
  bool enabled = false;
  bool cancelOnStall = false;
  Duration frequency;
  Duration threshold;
  bool stallerEnabled = false;
};

// A program's metrics bus, which lives as long as the process: its
// stall-detecting emitters (1 s threshold, 30 s between full dumps) and the
// misc emitter over an event channel added to the bus.
struct ProgramBus {
  std::shared_ptr<Multiplexer> bus;
  std::shared_ptr<StallDetectingEmitter> emitterf;
  std::shared_ptr<EmitCloser> miscEmitter;
};

// Makes the bus and starts stall detection over it.
ProgramBus StartProgramBus(std::shared_ptr<zqlog::Logger> logger, CancelFunc cancel, const StallSettings& stalls);

}  // namespace halyard::metrics::events
