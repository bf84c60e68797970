#include "metrics/events/multiplexer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace halyard::metrics::events {
namespace {

using util::MakeChannel;
using util::RecvCase;
using util::RecvStatus;

// The bus's tasks are detached threads: a bus lives until it has unwound,
// and the process-long buses never end, so nothing could join them.
template <class F>
void spawn(F&& f) {
  std::thread(std::forward<F>(f)).detach();
}

// Fan-in: one forwarding thread per input; the counting thread closes out
// once Stop has given back the first hold and every input is closed.
struct aggregator : std::enable_shared_from_this<aggregator> {
  EventChannelPtr out = NewEventChannel();
  std::shared_ptr<util::Channel<bool>> inc = MakeChannel<bool>();
  std::shared_ptr<util::Channel<bool>> dec = MakeChannel<bool>();
  std::atomic<bool> stopped{false};

  void start() {
    spawn([self = shared_from_this()] { self->count(); });
    inc->Send(true);
  }

  void count() {
    int64_t n = 0;
    while (true) {
      auto r = util::Select({RecvCase(inc), RecvCase(dec)});
      if (r.status != RecvStatus::kValue) continue;
      n += r.index == 0 ? 1 : -1;
      if (n == 0) {
        // Closing the request channels first lets late callers return at once.
        inc->Close();
        dec->Close();
        out->Close();
        return;
      }
    }
  }

  void add(EventChannelPtr ch) {
    if (!inc->Send(true)) return;  // the bus has ended
    spawn([self = shared_from_this(), ch = std::move(ch)] {
      while (auto e = ch->Receive()) self->out->Send(std::move(*e));
      self->dec->Send(true);
    });
  }

  void stop() {
    if (!stopped.exchange(true)) dec->Send(true);
  }
};

struct reducerRunner : std::enable_shared_from_this<reducerRunner> {
  EventChannelPtr in;
  EventChannelPtr out = NewEventChannel();
  std::shared_ptr<util::Channel<ReducerPtr>> addCh = MakeChannel<ReducerPtr>();
  std::shared_ptr<util::Channel<ReducerPtr>> removeCh = MakeChannel<ReducerPtr>();

  explicit reducerRunner(EventChannelPtr input) : in(std::move(input)) {}

  void start() {
    spawn([self = shared_from_this()] { self->run(); });
  }

  void run() {
    std::vector<ReducerPtr> reducers;
    while (true) {
      std::optional<ReducerPtr> removed, added;
      std::optional<EventPtr> event;
      auto r = util::Select({RecvCase(removeCh, &removed), RecvCase(addCh, &added), RecvCase(in, &event)});
      if (r.index == 0 && removed) {
        std::erase(reducers, *removed);
      } else if (r.index == 1 && added) {
        reducers.push_back(std::move(*added));
      } else if (r.index == 2 && r.status == RecvStatus::kValue) {
        doReduce(*event, reducers);
      } else if (r.index == 2 && r.status == RecvStatus::kClosed) {
        addCh->Close();
        removeCh->Close();
        out->Close();
        return;
      }
    }
  }

  // Each reducer sees the input and what the reducers before it made of it,
  // never its own results; derived events follow their cause.
  void doReduce(const EventPtr& event, const std::vector<ReducerPtr>& reducers) {
    out->Send(event);
    std::vector<EventPtr> produced{event};
    for (const ReducerPtr& reducer : reducers) {
      const size_t n = produced.size();
      for (size_t i = 0; i < n; i++) {
        EventPtr derived = reducer->Reduce(produced[i]);
        if (!derived) continue;
        out->Send(derived);
        produced.push_back(std::move(derived));
      }
    }
  }
};

struct broadcaster : std::enable_shared_from_this<broadcaster> {
  EventChannelPtr in;
  std::shared_ptr<util::Channel<EventChannelPtr>> subscribeCh = MakeChannel<EventChannelPtr>();
  std::shared_ptr<util::Channel<EventChannelPtr>> unsubscribeCh = MakeChannel<EventChannelPtr>();
  std::shared_mutex cacheMutex;
  std::map<EventSource, std::shared_ptr<const ResetEvent>> resetCache;
  std::map<EventSource, std::shared_ptr<const MonitorEvent>> monitorCache;

  explicit broadcaster(EventChannelPtr input) : in(std::move(input)) {}

  void start() {
    spawn([self = shared_from_this()] { self->broadcast(); });
  }

  void broadcast() {
    std::vector<EventChannelPtr> subscribers;
    while (true) {
      std::optional<EventChannelPtr> gone, joined;
      std::optional<EventPtr> event;
      auto r = util::Select({RecvCase(unsubscribeCh, &gone), RecvCase(subscribeCh, &joined), RecvCase(in, &event)});
      if (r.index == 0 && gone) {
        std::erase(subscribers, *gone);
        (*gone)->Close();
      } else if (r.index == 1 && joined) {
        subscribers.push_back(*joined);
        for (EventPtr& e : copyState()) (*joined)->Send(std::move(e));
      } else if (r.index == 2 && r.status == RecvStatus::kValue) {
        for (const EventChannelPtr& s : subscribers) s->Send(*event);
        cache(*event);
      } else if (r.index == 2 && r.status == RecvStatus::kClosed) {
        subscribeCh->Close();
        unsubscribeCh->Close();
        for (const EventChannelPtr& s : subscribers) s->Close();
        return;
      }
    }
  }

  // After delivery, so that a close reaches subscribers before the state
  // of its source is forgotten.
  void cache(const EventPtr& event) {
    const EventClass cls = event->GetClass();
    if (cls == ClassClose) {
      std::unique_lock lock(cacheMutex);
      resetCache.erase(event->GetSource());
      monitorCache.erase(event->GetSource());
    } else if (cls == ClassMonitor) {
      if (auto m = std::dynamic_pointer_cast<const MonitorEvent>(event)) {
        std::unique_lock lock(cacheMutex);
        monitorCache[m->GetSource()] = m;
      }
    } else if (cls == ClassReset) {
      if (auto r = std::dynamic_pointer_cast<const ResetEvent>(event)) {
        std::unique_lock lock(cacheMutex);
        resetCache[r->GetSource()] = r;
      }
    }
  }

  // Reset states first, then snapshots, all stamped now.
  std::vector<EventPtr> copyState() {
    std::vector<EventPtr> out;
    std::shared_lock lock(cacheMutex);
    for (const auto& [source, e] : resetCache) out.push_back(NewResetEvent(e->GetState(), source));
    for (const auto& [source, e] : monitorCache) out.push_back(NewMonitorEvent(e->State, source, e->Temporal));
    return out;
  }

  EventChannelPtr subscribe() {
    auto ch = NewEventChannel();
    if (!subscribeCh->Send(ch)) ch->Close();
    return ch;
  }

  void unsubscribe(const EventChannelPtr& ch) {
    spawn([ch] {
      while (ch->Receive()) {
      }
    });
    // After the end every subscription is closed already; one that never
    // was is closed here so that its drainer ends.
    if (!unsubscribeCh->Send(ch)) ch->Close();
  }
};

class multiplexer final : public Multiplexer {
 public:
  multiplexer() {
    agg_ = std::make_shared<aggregator>();
    agg_->start();
    runner_ = std::make_shared<reducerRunner>(agg_->out);
    runner_->start();
    bc_ = std::make_shared<broadcaster>(runner_->out);
    bc_->start();
  }

  void Add(EventChannelPtr ch) override { agg_->add(std::move(ch)); }
  void AddReducer(ReducerPtr reducer) override { runner_->addCh->Send(std::move(reducer)); }
  void RemoveReducer(const ReducerPtr& reducer) override { runner_->removeCh->Send(reducer); }
  void Stop() override { agg_->stop(); }
  EventChannelPtr Subscribe() override { return bc_->subscribe(); }
  void Unsubscribe(const EventChannelPtr& ch) override { bc_->unsubscribe(ch); }

  std::shared_ptr<const MonitorEvent> GetMonitorValue(const EventSource& source) override {
    std::unique_lock lock(bc_->cacheMutex);
    auto it = bc_->monitorCache.find(source);
    return it == bc_->monitorCache.end() ? nullptr : it->second;
  }

  std::shared_ptr<const ResetEvent> GetValue(const EventSource& source) override {
    std::unique_lock lock(bc_->cacheMutex);
    auto it = bc_->resetCache.find(source);
    return it == bc_->resetCache.end() ? nullptr : it->second;
  }

 private:
  std::shared_ptr<aggregator> agg_;
  std::shared_ptr<reducerRunner> runner_;
  std::shared_ptr<broadcaster> bc_;
};

}  // namespace

EventChannelPtr NewEventChannel() { return MakeChannel<EventPtr>(0); }

std::shared_ptr<Multiplexer> NewMultiplexer() { return std::make_shared<multiplexer>(); }

}  // namespace halyard::metrics::events
