#include "metrics/events/multiplexer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "util/thread_name.h"

namespace halyard::metrics::events {
namespace {

// The bus's tasks are detached threads: a bus lives until it has unwound,
// and the process-long buses never end, so nothing could join them.
template <class F>
void spawn(F&& f) {
  std::thread(std::forward<F>(f)).detach();
}

// Events an input's reader takes in one go at most.
constexpr size_t kBatch = 64;

// One reading thread per input, which reduces and delivers each event itself
// under the bus's lock. The lock gives every subscriber one order of events
// and makes a blocked subscriber hold up every input, as a chain of
// hand-offs would, without waking a thread per stage for each event.
class multiplexer final : public Multiplexer, public std::enable_shared_from_this<multiplexer> {
 public:
  void Add(EventChannelPtr ch) override {
    {
      std::lock_guard lock(holdsMu_);
      if (holds_ == 0) return;  // the bus has ended
      holds_++;
    }
    spawn([self = shared_from_this(), ch = std::move(ch)] {
      util::NameThisThread("halyard-bus");
      // What a buffered input holds already goes through with the event
      // that woke the reader: one hold of each level's lock for the lot, not
      // one per event. An unbuffered input is read one event at a time, so
      // that a stuck subscriber holds back its producer at once.
      const bool buffered = ch->Cap() > 0;
      std::vector<EventPtr> batch;
      while (auto e = ch->Receive()) {
        batch.push_back(std::move(*e));
        while (buffered && batch.size() < kBatch) {
          auto more = ch->TryReceive();
          if (!more) break;
          batch.push_back(std::move(*more));
        }
        self->process(batch);
        batch.clear();
      }
      self->release();
    });
  }

  void AddReducer(ReducerPtr reducer) override {
    std::lock_guard lock(mu_);
    if (!ended_) reducers_.push_back(std::move(reducer));
  }

  void RemoveReducer(const ReducerPtr& reducer) override {
    std::lock_guard lock(mu_);
    std::erase(reducers_, reducer);
  }

  void Stop() override {
    {
      std::lock_guard lock(holdsMu_);
      if (stopped_) return;
      stopped_ = true;
    }
    release();
  }

  EventChannelPtr Subscribe() override {
    auto ch = NewEventChannel();
    if (!join({ch, nullptr, {}})) ch->Close();
    return ch;
  }

  void Feed(const std::shared_ptr<Multiplexer>& parent) override {
    auto p = std::dynamic_pointer_cast<multiplexer>(parent);
    if (!p) {
      parent->Add(Subscribe());
      return;
    }
    if (!p->hold()) return;  // the parent has ended
    if (!join({nullptr, p, {}})) p->release();
  }

  void Unsubscribe(const EventChannelPtr& ch) override {
    // Drains what the bus is handing to it, so the lock comes free.
    spawn([ch] {
      while (ch->Receive()) {
      }
    });
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [&](const subscriber& s) { return s.ch && s.ch == ch; });
    ch->Close();
  }

  // An input more, unless the bus has ended.
  bool hold() {
    std::lock_guard lock(holdsMu_);
    if (holds_ == 0) return false;
    holds_++;
    return true;
  }

  std::shared_ptr<const MonitorEvent> GetMonitorValue(const EventSource& source) override {
    std::shared_lock lock(cacheMu_);
    auto it = monitorCache_.find(source);
    return it == monitorCache_.end() ? nullptr : it->second;
  }

  std::shared_ptr<const ResetEvent> GetValue(const EventSource& source) override {
    std::shared_lock lock(cacheMu_);
    auto it = resetCache_.find(source);
    return it == resetCache_.end() ? nullptr : it->second;
  }

 private:
  // A channel, or a bus fed directly.
  struct subscriber {
    EventChannelPtr ch;
    std::shared_ptr<multiplexer> bus;
    std::vector<EventPtr> replay;  // the cached state it has yet to get
    uint64_t id = 0;
    void send(EventPtr e) {
      if (bus) {
        bus->process(std::span<const EventPtr>(&e, 1));
      } else {
        ch->Send(std::move(e));
      }
    }
    void end() {
      if (bus) {
        bus->release();
      } else {
        ch->Close();
      }
    }
  };

  // False once the bus has ended.
  bool join(subscriber s) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    s.replay = copyState();
    s.id = ++lastId_;
    const bool replay = !s.replay.empty();
    subscribers_.push_back(std::move(s));
    if (!replay) return true;
    // The replay blocks until it is taken, so it is not the caller's to
    // send; an event delivered first sends it before itself.
    spawn([self = shared_from_this(), id = lastId_] {
      std::lock_guard lock(self->mu_);
      for (subscriber& s : self->subscribers_) {
        if (s.id == id) flush(s);
      }
    });
    return true;
  }

  // Each reducer sees the input and what the reducers before it made of it,
  // never its own results; derived events follow their cause. A bus fed by
  // this one gets the events in the same order, as one batch after the
  // channels have had them.
  void process(std::span<const EventPtr> events) {
    std::lock_guard lock(mu_);
    bool feeds = false;
    bool channels = false;
    for (const subscriber& s : subscribers_) (s.bus ? feeds : channels) = true;
    // Without reducers the fed buses get the input itself, with no copy.
    feeds_ = feeds && !reducers_.empty();
    if (reducers_.empty() && !channels) {
      // Most levels of a chain of buses only pass events on.
      cacheRun(events);
    } else {
      // The cache's lock is taken once for a run of events and let go
      // before any send to a channel, whose reader may be asking the cache.
      std::unique_lock cacheLock(cacheMu_, std::defer_lock);
      for (const EventPtr& event : events) {
        deliver(event, cacheLock);
        if (reducers_.empty()) continue;
        produced_.push_back(event);
        for (const ReducerPtr& reducer : reducers_) {
          const size_t n = produced_.size();
          for (size_t i = 0; i < n; i++) {
            EventPtr derived = reducer->Reduce(produced_[i]);
            if (!derived) continue;
            deliver(derived, cacheLock);
            produced_.push_back(std::move(derived));
          }
        }
        produced_.clear();
      }
    }
    if (!feeds) return;
    const std::span<const EventPtr> fed = feeds_ ? std::span<const EventPtr>(fed_) : events;
    for (subscriber& s : subscribers_) {
      if (!s.bus) continue;
      flush(s);
      s.bus->process(fed);
    }
    fed_.clear();
  }

  // Under mu_: to the channels now, to the fed buses when process ends.
  void deliver(const EventPtr& event, std::unique_lock<std::shared_mutex>& cacheLock) {
    for (subscriber& s : subscribers_) {
      if (s.bus) continue;
      if (cacheLock.owns_lock()) cacheLock.unlock();
      flush(s);
      s.send(event);
    }
    if (feeds_) fed_.push_back(event);
    cache(event, cacheLock);
  }

  // Under mu_.
  static void flush(subscriber& s) {
    if (s.replay.empty()) return;
    for (EventPtr& e : s.replay) s.send(std::move(e));
    s.replay.clear();
  }

  // Under mu_, for a run of events that no channel sees one by one: the
  // cache's lock is held across the run, so only the state it ends with can
  // be read, and a reset that a later one of the same source record
  // replaces within the run is not stored at all.
  void cacheRun(std::span<const EventPtr> events) {
    runKinds_.resize(events.size());
    const EventSource* later = nullptr;  // the source record of the next stored reset
    bool any = false;
    for (size_t i = events.size(); i-- > 0;) {
      const Event& e = *events[i];
      runKind k = runKind::none;
      if (const ResetEvent* r = e.AsReset()) {
        const EventSource* source = &r->SourceRef();
        if (source != later && e.GetClass() == ClassReset) {
          k = runKind::reset;
          later = source;
        }
      } else if (const EventClass cls = e.GetClass(); cls == ClassClose || cls == ClassMonitor) {
        k = runKind::other;
      }
      runKinds_[i] = k;
      any = any || k != runKind::none;
    }
    if (!any) return;
    std::unique_lock cacheLock(cacheMu_);
    for (size_t i = 0; i < events.size(); i++) {
      if (runKinds_[i] == runKind::reset) {
        cacheReset(events[i], *events[i]->AsReset());
      } else if (runKinds_[i] == runKind::other) {
        cache(events[i], cacheLock);
      }
    }
  }

  // Under the cache's lock.
  void cacheReset(const EventPtr& event, const ResetEvent& r) {
    std::shared_ptr<const ResetEvent> held(event, &r);
    const EventSource& source = r.SourceRef();
    // A busy worker resets the same source over and over: one comparison
    // instead of a walk down the tree, and none of the text when its resets
    // share one source record (the one held is alive).
    if (lastReset_ == resetCache_.end() ||
        (&lastReset_->second->SourceRef() != &source && lastReset_->first != source)) {
      lastReset_ = resetCache_.try_emplace(source).first;
    }
    lastReset_->second = std::move(held);
  }

  // After delivery, so that a close reaches subscribers before the state
  // of its source is forgotten. Takes the cache's lock if it is not held.
  void cache(const EventPtr& event, std::unique_lock<std::shared_mutex>& cacheLock) {
    const EventClass cls = event->GetClass();
    // Looked up by the event's own source: a copy per bus would cost each
    // connection change an allocation per level of aggregates.
    if (cls == ClassClose) {
      const EventSource source = event->GetSource();
      if (!cacheLock.owns_lock()) cacheLock.lock();
      if (lastReset_ != resetCache_.end() && lastReset_->first == source) lastReset_ = resetCache_.end();
      resetCache_.erase(source);
      monitorCache_.erase(source);
    } else if (cls == ClassMonitor) {
      if (auto m = std::dynamic_pointer_cast<const MonitorEvent>(event)) {
        if (!cacheLock.owns_lock()) cacheLock.lock();
        monitorCache_[m->Source] = m;
      }
    } else if (cls == ClassReset) {
      if (const ResetEvent* r = event->AsReset()) {
        if (!cacheLock.owns_lock()) cacheLock.lock();
        cacheReset(event, *r);
      }
    }
  }

  // Reset states first, then snapshots, all stamped now.
  std::vector<EventPtr> copyState() {
    std::vector<EventPtr> out;
    std::shared_lock lock(cacheMu_);
    for (const auto& [source, e] : resetCache_) out.push_back(NewResetEvent(e->GetState(), source));
    for (const auto& [source, e] : monitorCache_) out.push_back(NewMonitorEvent(e->State, source, e->Temporal));
    return out;
  }

  // Gives back one hold (Stop's or an input's); the last ends the bus.
  void release() {
    {
      std::lock_guard lock(holdsMu_);
      if (--holds_ > 0) return;
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    for (subscriber& s : subscribers_) s.end();
    subscribers_.clear();
    reducers_.clear();
  }

  // Apart from mu_, so that adding an input never waits for a blocked bus.
  std::mutex holdsMu_;
  int64_t holds_ = 1;  // Stop's, plus one per open input
  bool stopped_ = false;

  std::mutex mu_;  // everything below up to the caches; one event at a time
  std::vector<ReducerPtr> reducers_;
  std::vector<subscriber> subscribers_;
  std::vector<EventPtr> produced_;  // kept for its room
  std::vector<EventPtr> fed_;       // for the fed buses; kept for its room
  bool feeds_ = false;              // fed_ is being filled for the fed buses
  // What cacheRun does with each event of a run; kept for its room.
  enum class runKind : uint8_t { none, reset, other };
  std::vector<runKind> runKinds_;
  bool ended_ = false;
  uint64_t lastId_ = 0;

  std::shared_mutex cacheMu_;
  std::map<EventSource, std::shared_ptr<const ResetEvent>> resetCache_;
  // The entry the last reset went to; end() when none.
  std::map<EventSource, std::shared_ptr<const ResetEvent>>::iterator lastReset_ = resetCache_.end();
  std::map<EventSource, std::shared_ptr<const MonitorEvent>> monitorCache_;
};

}  // namespace

EventChannelPtr NewEventChannel() { return util::MakeChannel<EventPtr>(0); }

std::shared_ptr<Multiplexer> NewMultiplexer() { return std::make_shared<multiplexer>(); }

}  // namespace halyard::metrics::events
