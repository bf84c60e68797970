/*
 * Notices when the bus stops taking events, and can block it on request. Emitters send with a time
 * limit, log a stall when it runs out and then go on waiting, so on an open channel a stalled
 * event is late, not dropped. The detector regularly sends a probe into a channel of its own on
 * the bus; a probe not taken in time is logged and may cancel the program. StartProgramBus builds
 * the bus first, then the emitters and the detector on top of it.
 */
#include "metrics/events/stall.h"

#include <signal.h>

#include <thread>

#include "logger/debug/full_stack.h"
#include "util/fmt.h"
#include "util/periodic.h"
#include "util/signals.h"

namespace halyard::metrics::events {
namespace {

using SendStatus = EventChannel::SendStatus;

// Ties one channel to a StallDetectingEmitter, which it keeps alive. Emitters made by the same
// factory share its quiet period for stack dumps.
class channelEmitter final : public EmitCloser {
 public:
  channelEmitter(std::shared_ptr<StallDetectingEmitter> emitter, EventChannelPtr out)
      : emitter_(std::move(emitter)), out_(std::move(out)) {}
  bool Emit(EventPtr event) override { return emitter_->Emit(out_, event); }
  bool EmitAll(std::span<EventPtr> events) override { return emitter_->EmitAll(out_, events); }
  void Close() override { out_->Close(); }

 private:
  std::shared_ptr<StallDetectingEmitter> emitter_;
  EventChannelPtr out_;
};

EventPtr probe(std::string id) {
  return std::make_shared<StallEvent>(EventSource{std::string(SourceStallDetector), std::move(id)});
}

// One probe: a bus that does not take it within threshold has stalled.
void probeStall(zqlog::Logger& logger, const CancelFunc& cancel, const EventChannelPtr& ch, Duration threshold) {
  // Only a timeout is a stall; a closed channel returns here like a probe that was taken.
  if (ch->SendFor(probe("detector"), threshold) != SendStatus::kTimeout) return;
  // Empty unless cancelOnStall was set, in which case a stall is only logged.
  if (cancel) {
    logger.Infof("Stall detected exceeding threshold of %v. Halyard will restart.", threshold);
    cancel();
  } else {
    logger.Infof("Stall detected exceeding threshold of %v. Halyard may need to be restarted.", threshold);
  }
}

// The probes of every detector of the process: a thread only while one
// runs. Never joined, as the buses they probe never end.
util::PeriodicLoops& probes() {
  static auto* loops = new util::PeriodicLoops("halyard-stall", std::chrono::seconds(1));
  return *loops;
}

void stallOnSignal(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<util::Channel<int>> signals,
                   std::shared_ptr<Broadcaster> bus, EventChannelPtr detector) {
  while (signals->Receive()) {
    logger->Infof("User requested a stall.");
    // Never read: the broadcaster blocks on its first send to it.
    auto frozen = bus->Subscribe();
    // With frozen unread the bus comes to a stop, so these sends block as well and this thread
    // serves no further signal while the bus stands still.
    for (int i = 0; i < 3; i++) detector->Send(probe("stall-inducer"));
  }
}

}  // namespace

StallDetectingEmitter::StallDetectingEmitter(std::shared_ptr<zqlog::Logger> logger, Duration threshold,
                                             Duration quiet)
    : logger_(std::move(logger)), threshold_(threshold), quiet_(quiet) {}

bool StallDetectingEmitter::Emit(const EventChannelPtr& out, const EventPtr& event) {
  const auto start = std::chrono::steady_clock::now();
  SendStatus st = out->SendFor(event, threshold_);
  if (st != SendStatus::kTimeout) return true;
  bool dump = false;
  {
    // Guards next_ alone; sending and logging stay outside, so one stalled emitter does not hold
    // up the others.
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // At most one stack dump per quiet period: with 30 seconds, after a dump at 100 s a stall at
    // 110 s is logged without a stack and one at 131 s with it.
    if (now > next_) {
      dump = true;
      next_ = now + quiet_.chrono();
    }
  }
  if (dump) {
    logger_->Infof("Stall sending event %s\n%s", event->Fields(), logger::debug::FullStack());
  } else {
    logger_->Infof("Stall sending event %s (stack suppressed)", event->Fields());
  }
  // Waits without limit. Emit returns only afterwards, which keeps the caller's events in order.
  out->Send(event);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger_->Infof("Stall sending event %s recovered after %0.2f seconds", event->Fields(), seconds);
  return false;
}

bool StallDetectingEmitter::EmitAll(const EventChannelPtr& out, std::span<EventPtr> events) {
  bool ok = true;
  while (!events.empty()) {
    // Takes off what went in at once. If 3 of 5 events fit, the fourth goes through Emit and the
    // fifth is tried in bulk again.
    events = events.subspan(out->TrySendMany(events));
    if (events.empty()) break;
    // Full, or closed: the watched send tells which, and waits if need be.
    ok = Emit(out, events.front()) && ok;
    events = events.subspan(1);
  }
  return ok;
}

// shared_from_this needs an emitter that is owned by a shared_ptr, as NewStallDetectingEmitter
// makes it.
std::shared_ptr<EmitCloser> StallDetectingEmitter::NewChannelEmitter(EventChannelPtr out) {
  return std::make_shared<channelEmitter>(shared_from_this(), std::move(out));
}

std::shared_ptr<StallDetectingEmitter> NewStallDetectingEmitter(std::shared_ptr<zqlog::Logger> logger,
                                                                 Duration threshold, Duration quiet) {
  return std::make_shared<StallDetectingEmitter>(std::move(logger), threshold, quiet);
}

void InitStallDetector(std::shared_ptr<zqlog::Logger> logger, CancelFunc cancel, std::shared_ptr<Multiplexer> bus,
                       bool enabled, bool cancelOnStall, Duration frequency, Duration threshold,
                       bool stallerEnabled) {
  if (!enabled) return;
  auto ch = NewEventChannel();
  // Nothing here closes this channel, so a bus with a detector does not end on Stop.
  bus->Add(ch);
  // A probe due while one waits follows it.
  if (frequency.ns > 0) {
    probes().Start(Context::Background(), frequency, Duration(0), false,
                   [logger, cancel = cancelOnStall ? cancel : CancelFunc(), ch, threshold] {
                     probeStall(*logger, cancel, ch, threshold);
                   });
  }
  if (stallerEnabled) {
    auto signals = util::MakeChannel<int>(1);
    util::signals::Notify(signals, {SIGUSR2});
    // Detached, so the thread holds its own references to the bus and the channel.
    std::thread(stallOnSignal, logger, signals, std::shared_ptr<Broadcaster>(bus), ch).detach();
  }
}

ProgramBus StartProgramBus(std::shared_ptr<zqlog::Logger> logger, CancelFunc cancel, const StallSettings& stalls) {
  ProgramBus p;
  p.bus = NewMultiplexer();
  // These limits are for the emitters alone; the detector's threshold comes from stalls.
  p.emitterf = NewStallDetectingEmitter(logger, Duration(std::chrono::seconds(1)), Duration(std::chrono::seconds(30)));
  auto misc = NewEventChannel();
  p.bus->Add(misc);
  p.miscEmitter = p.emitterf->NewChannelEmitter(misc);
  InitStallDetector(std::move(logger), std::move(cancel), p.bus, stalls.enabled, stalls.cancelOnStall,
                    stalls.frequency, stalls.threshold, stalls.stallerEnabled);
  return p;
}

}  // namespace halyard::metrics::events
