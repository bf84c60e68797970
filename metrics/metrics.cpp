/*
 * Derives per-content gauges from worker events on the bus and gives consumers filtered views of
 * that bus. An event with an app id goes through appReducer to the workerReducer kept for that id,
 * whose gauge goes back to the bus; when the last process exits, a close event follows through
 * EmitLater. A MetricsChannel runs one thread that owns the set of followed sources, and its
 * public methods reach that set by sending over channels, so no lock guards it. NewMetrics has to
 * come first, then SubscribeMC, which creates and starts a view.
 */
#include "metrics/metrics.h"

#include <map>
#include <set>
#include <string>
#include <thread>

#include "logger/debug/regions.h"
#include "worker/conntypes/conntypes.h"
#include "zqlog/debug_logger.h"

namespace halyard::metrics {
namespace {

using events::EventPtr;
using events::EventSource;

// One content item's state; keep false once it has no process left.
class closeReducer {
 public:
  virtual ~closeReducer() = default;
  // A null event means there is nothing to publish. The flag is independent of it, so a final
  // gauge can come together with false.
  virtual std::pair<EventPtr, bool> Reduce(const EventPtr& event) = 0;
};

class workerReducer final : public closeReducer {
 public:
  workerReducer(std::shared_ptr<zqlog::Logger> logger, int64_t id)
      : logger_(std::move(logger)), es_{std::string(events::SourceContent), std::to_string(id)} {}

  std::pair<EventPtr, bool> Reduce(const EventPtr& event) override {
    const events::Event* e = event.get();
    if (const auto* launch = dynamic_cast<const events::WorkerLaunchEvent*>(e)) {
      procs_.push_back(launch->PID);
      return {toMonitorEvent(), true};
    }
    if (const auto* exit = dynamic_cast<const events::WorkerExitEvent*>(e)) {
      auto it = std::find(procs_.begin(), procs_.end(), exit->PID);
      if (it == procs_.end()) {
        logger_->Infof("Could not find PID for stopped process in app reducer: %d in %v", exit->PID,
                       "{" + es_.SESType + " " + es_.SESId + "}");
        // The flag stays true even when no process is known, so an exit whose launch was not seen
        // does not end the item; only an exit that removes the last PID from procs_ does.
        return {toMonitorEvent(), true};
      }
      procs_.erase(it);
      return {toMonitorEvent(), !procs_.empty()};
    }
    if (const auto* acquire = dynamic_cast<const events::WorkerAcquireEvent*>(e)) {
      typeCounts_.add(acquire->ConnType, 1);
      return {toMonitorEvent(), true};
    }
    if (const auto* release = dynamic_cast<const events::WorkerReleaseEvent*>(e)) {
      typeCounts_.add(release->ConnType, -1);
      return {toMonitorEvent(), true};
    }
    return {nullptr, true};
  }

 private:
  // MuxedSockJS, Pending and Preload connections are counted, not shown.
  EventPtr toMonitorEvent() const {
    std::vector<events::MonitorData> data{{"sessions", static_cast<double>(typeCounts_.SockJS)},
                                          {"procs", static_cast<double>(procs_.size())},
                                          {"http", static_cast<double>(typeCounts_.HTTP)}};
    return events::NewMonitorEvent(events::NewMonitorSnapshot(std::move(data), "", std::string(events::SnapshotGauge)),
                                   es_, false);
  }

  std::shared_ptr<zqlog::Logger> logger_;
  worker::conntypes::Counter typeCounts_;
  std::vector<int> procs_;  // in launch order
  EventSource es_;
};

// Runs on the bus's own thread only, so its map needs no lock.
class appReducer final : public events::Reducer {
 public:
  appReducer(std::shared_ptr<zqlog::Logger> logger, std::function<void(EventPtr)> emit)
      : logger_(std::move(logger)),
        debug_(zqlog::NewDebugLogger(logger::debug::AppReducer)),
        emit_(std::move(emit)) {}

  EventPtr Reduce(const EventPtr& event) override {
    const events::AppDeltaEvent* delta = event->AsAppDelta();
    if (!delta) return nullptr;
    const int64_t id = delta->AppId();
    auto it = apps_.find(id);
    if (it == apps_.end()) {
      debug_->Debugf("Creating a reducer for app %d", id);
      // Remembered also when empty, so a kind without a reducer is asked once.
      it = apps_.emplace(id, createReducer(id, delta->GetAppMode())).first;
    }
    if (!it->second) {
      debug_->Debugf("Found empty reducer for app %d", id);
      return nullptr;
    }
    // The fields are formatted only for a debug line that is written.
    const bool debug = debug_->Enabled();
    if (debug) debug_->Debugf("Dispatching event for app %d: %+v", id, event->Fields());
    // With processes 101 and 102, the exit of 101 gives procs 1 and keep true; that of 102 gives
    // procs 0 and keep false, which leads to the close below.
    auto [result, keep] = it->second->Reduce(event);
    EventPtr closing;
    if (!keep) {
      debug_->Debugf("Closing appReducer for app %d", id);
      // This destroys the reducer and its counts, so neither it nor the iterator may be used from
      // here on. A later launch with the same id gets a new reducer that starts from zero.
      apps_.erase(it);
      closing = events::NewCloseEvent({std::string(events::SourceContent), std::to_string(id)});
    }
    if (result && debug) debug_->Debugf("AppReducer produced event: %+v", result->Fields());
    // The close goes in through another task, after the bus has handed on
    // the final gauge, and so reaches subscribers after it.
    if (closing) emit_(std::move(closing));
    return result;
  }

 private:
  // Called for the first event of an id, whose mode settles the matter: later events are not asked
  // for theirs while the entry exists. A null result is stored too, and such an entry is not
  // erased.
  std::unique_ptr<closeReducer> createReducer(int64_t id, events::AppMode mode) {
    using worker::apptypes::AppMode;
    if (mode == AppMode::Brisca || mode == AppMode::XdmBrisca || mode == AppMode::API ||
        mode == AppMode::PythonBrisca) {
      debug_->Debugf("Creating Worker appReducer for app %d", id);
      return std::make_unique<workerReducer>(logger_, id);
    }
    return nullptr;
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::map<int64_t, std::unique_ptr<closeReducer>> apps_;
  std::function<void(EventPtr)> emit_;
};

}  // namespace

void Metrics::EmitLater(EventPtr event) {
  // The thread takes its own references to the emitter and the event, so it needs no Metrics
  // object while the send waits. Each call has its own thread, so two events may arrive in either
  // order.
  std::thread([emitter = emitter_, event = std::move(event)] { emitter->Emit(event); }).detach();
}

std::shared_ptr<Metrics> NewMetrics(std::shared_ptr<zqlog::Logger> logger,
                                    const std::shared_ptr<events::ChannelEmitterFactory>& factory) {
  std::shared_ptr<events::Multiplexer> bus = events::NewMultiplexer();
  events::EventChannelPtr input = events::NewEventChannel();
  std::shared_ptr<events::EmitCloser> emitter = factory->NewChannelEmitter(input);
  auto m = std::make_shared<Metrics>(logger, bus, emitter);
  bus->Add(input);
  // The reducer lives on the bus, which lives as long as m's owners; a weak
  // hold keeps the two from owning each other.
  std::weak_ptr<Metrics> weak = m;
  bus->AddReducer(std::make_shared<appReducer>(logger, [weak](EventPtr e) {
    if (auto self = weak.lock()) self->EmitLater(std::move(e));
  }));
  return m;
}

std::shared_ptr<MetricsChannel> Metrics::SubscribeMC() {
  auto mc = std::make_shared<MetricsChannel>(shared_from_this());
  mc->start();
  return mc;
}

// metrics_ is declared before in_ and so is initialised first, as Subscribe needs it. The channels
// that carry orders have no buffer: a call waits until listen takes it, which requires that start
// has run.
MetricsChannel::MetricsChannel(std::shared_ptr<Metrics> metrics)
    : metrics_(std::move(metrics)),
      in_(metrics_->Bus()->Subscribe()),
      add_(util::MakeChannel<EventSource>(0)),
      remove_(util::MakeChannel<EventSource>(0)),
      list_(util::MakeChannel<ListReply>(0)),
      out_(util::MakeChannel<EventPtr>(1000)),
      stop_(util::MakeChannel<bool>(0)) {}

void MetricsChannel::start() {
  // This cannot move into the constructor, where shared_from_this has no owner to share yet. The
  // thread keeps the view alive until listen ends, so dropping the last outside handle does not
  // end it.
  std::thread([self = shared_from_this()] { self->listen(); }).detach();
}

void MetricsChannel::listen() {
  std::set<EventSource> sources;
  while (true) {
    std::optional<bool> stop;
    std::optional<ListReply> reply;
    std::optional<EventSource> removed;
    std::optional<EventSource> added;
    std::optional<EventPtr> event;
    util::SelectResult r = util::Select({util::RecvCase(stop_, &stop), util::RecvCase(list_, &reply),
                                         util::RecvCase(remove_, &removed), util::RecvCase(add_, &added),
                                         util::RecvCase(in_, &event)});
    // The indexes follow the order of the cases above, so moving a case means changing these
    // tests. Index 0 ends the loop whether it brings a value or a closed channel; index 4 does so
    // only when the bus has closed the subscription.
    if (r.index == 0 || (r.index == 4 && r.status == util::RecvStatus::kClosed)) break;
    if (r.status != util::RecvStatus::kValue) continue;
    if (r.index == 1) {
      (*reply)->Send(std::vector<EventSource>(sources.begin(), sources.end()));
    } else if (r.index == 2) {
      sources.erase(*removed);
    } else if (r.index == 3) {
      const std::shared_ptr<events::Multiplexer>& bus = metrics_->Bus();
      // A new event is made from the cached state instead of passing the cached one on, which
      // gives the replay a fresh time stamp. Adding a source twice replays it again but keeps it
      // in the set once.
      if (auto m = bus->GetMonitorValue(*added)) {
        send(events::NewMonitorEvent(m->State, m->Source, m->Temporal));
      } else if (auto reset = bus->GetValue(*added)) {
        send(events::NewResetEvent(reset->GetState(), reset->SourceRef()));
      }
      sources.insert(*added);
    } else if (sources.contains((*event)->GetSource())) {
      send(std::move(*event));
    }
  }
  metrics_->Bus()->Unsubscribe(in_);
  out_->Close();
  // Orders given after the bus ended the view return at once.
  stop_->Close();
  add_->Close();
  remove_->Close();
  list_->Close();
}

void MetricsChannel::send(EventPtr event) {
  // TrySend does not wait, so a slow reader cannot keep the loop from reading the bus. With 1000
  // events queued, the next one finds no room, the queue is emptied, and that event is dropped as
  // well.
  if (out_->TrySend(std::move(event))) return;
  metrics_->Logger()->Infof("Outbound metrics event channel is saturated. Discarding pending events.");
  while (out_->TryReceive()) {
  }
}

void MetricsChannel::Add(const EventSource& source) { add_->Send(source); }

void MetricsChannel::Remove(const EventSource& source) { remove_->Send(source); }

std::vector<EventSource> MetricsChannel::List() {
  auto reply = util::MakeChannel<std::vector<EventSource>>(0);
  if (!list_->Send(reply)) return {};
  return reply->Receive().value_or(std::vector<EventSource>{});
}

void MetricsChannel::Stop() {
  // Empties the queue until listen closes it. This thread competes with the consumer, so a reader
  // that goes on after Stop may miss some of the remaining events.
  std::thread([out = out_] {
    while (out->Receive()) {
    }
  }).detach();
  stop_->Send(true);
}

}  // namespace halyard::metrics
