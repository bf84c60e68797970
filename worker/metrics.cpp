#include "worker/metrics.h"

#include <algorithm>

#include "util/fmt.h"
#include "util/thread_name.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::worker {
namespace {

// Requests count their connections on the way in and out; they must not
// wait for the bus's hand-offs, so the aggregate's own input is buffered.
constexpr size_t kEmitBuffer = 4096;
// A busy worker's changes fold into one net change per tick; each tick
// wakes the pump and the bus. At 5 ms the two took 2.2-2.7% of a proxying
// server's CPU, at 20 ms 0.9%, and no reader needs a count sooner.
constexpr Duration kPumpInterval{std::chrono::milliseconds(20)};

// RFC 3339 with as many fraction digits as the time needs, up to nine.
std::string stateTime(std::chrono::system_clock::time_point t) {
  return util::FormatTime(t, util::kRFC3339Nano, true);
}

double secondsSince(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::system_clock::now() - t).count();
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::system_clock::time_point fromNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// The counts' order of types. The queue keeps these, not the caller's
// view of the name, as the pump reads it later.
constexpr conntypes::ConnType kTypes[] = {conntypes::HTTP, conntypes::SockJS, conntypes::MuxedSockJS,
                                          conntypes::Pending, conntypes::Preload};
constexpr int kPreload = 4;

// The index of a type in the counts, -1 for an unknown one. Every level
// looks it up for each change: the length picks the one candidate, whose
// text of known length compares in a word or two.
int slotOf(conntypes::ConnType ct) {
  auto is = [&](int i) { return ct == kTypes[i] ? i : -1; };
  switch (ct.size()) {
    case conntypes::HTTP.size():
      return is(0);
    case conntypes::SockJS.size():
      return is(1);
    case conntypes::MuxedSockJS.size():
      return is(2);
    case conntypes::Pending.size():
      return ct == kTypes[3] ? 3 : is(kPreload);
    default:
      return -1;
  }
}
static_assert(kTypes[0] == conntypes::HTTP && kTypes[1] == conntypes::SockJS && kTypes[2] == conntypes::MuxedSockJS &&
              kTypes[3] == conntypes::Pending && kTypes[kPreload] == conntypes::Preload &&
              conntypes::Pending.size() == conntypes::Preload.size());

// The reset state of one connection change. Most of them are cached and
// replaced before anyone reads them, so the state's value, its time text
// included, is built on the first look, from the inputs kept here.
class connectionReset final : public events::ResetEvent {
 public:
  connectionReset(std::chrono::system_clock::time_point at, std::shared_ptr<const events::EventSource> source,
                  conntypes::Counter counts, std::shared_ptr<const std::vector<int>> procs,
                  std::shared_ptr<const std::string> created)
      : at_(at), source_(std::move(source)), counts_(counts), procs_(std::move(procs)), created_(std::move(created)) {}

  events::EventClass GetClass() const override { return events::ClassReset; }
  events::EventSource GetSource() const override { return *source_; }
  const events::EventSource& SourceRef() const override { return *source_; }
  events::Time GetTime() const override { return at_; }
  const Value& GetState() const override { return full().GetState(); }
  std::string JSON() const override { return full().JSON(); }
  std::string Fields() const override { return full().Fields(); }

 private:
  const events::BaseResetEvent& full() const {
    std::call_once(built_, [this] {
      // Built in place: a map from a list of pairs would copy every value.
      const conntypes::Counter& c = counts_;
      ValueMap counts;
      counts.emplace("http", c.HTTP);
      counts.emplace("sockJS", c.SockJS);
      counts.emplace("muxedSockJS", c.MuxedSockJS);
      counts.emplace("pending", c.Pending);
      counts.emplace("preload", c.Preload);
      ValueList procList;
      if (procs_) procList.assign(procs_->begin(), procs_->end());
      ValueMap state;
      state.emplace("typeCounts", std::move(counts));
      state.emplace("procIDs", std::move(procList));
      state.emplace("created", *created_);
      state.emplace("last_active", stateTime(at_));
      state.emplace("count", c.Count());
      auto e = std::make_unique<events::BaseResetEvent>(Value(std::move(state)), *source_);
      e->EventTime = at_;
      full_ = std::move(e);
    });
    return *full_;
  }

  std::chrono::system_clock::time_point at_;
  std::shared_ptr<const events::EventSource> source_;
  conntypes::Counter counts_;
  std::shared_ptr<const std::vector<int>> procs_;
  std::shared_ptr<const std::string> created_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<const events::BaseResetEvent> full_;
};

// A change's delta and reset state in one block, which either of them keeps.
template <class Delta>
struct connectionEvents {
  connectionEvents(std::chrono::system_clock::time_point at, const std::shared_ptr<const events::EventSource>& source,
                   conntypes::ConnType type, int64_t appId, apptypes::AppMode mode, conntypes::Counter counts,
                   const std::shared_ptr<const std::vector<int>>& procs,
                   const std::shared_ptr<const std::string>& created)
      : delta(source, type, appId, mode, at), reset(at, source, counts, procs, created) {}
  Delta delta;
  connectionReset reset;
};

}  // namespace

void balance::Add(int64_t n) {
  if (n_.fetch_add(n, std::memory_order_acq_rel) + n != 0) return;
  // Taking the lock orders this wake-up after a waiter's check of the count.
  { std::lock_guard lock(m_); }
  cv_.notify_all();
}

void balance::Wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return n_.load(std::memory_order_acquire) <= 0; });
}

metrics::metrics(std::shared_ptr<events::ChannelEmitterFactory> emitterf, events::EventSource source,
                 std::shared_ptr<zqlog::DebugLogger> debug)
    : created_(std::chrono::system_clock::now()),
      lastActive_(std::chrono::duration_cast<std::chrono::nanoseconds>(created_.time_since_epoch()).count()),
      source_(std::make_shared<const events::EventSource>(std::move(source))),
      debug_(std::move(debug)),
      in_(util::MakeChannel<events::EventPtr>(kEmitBuffer)),
      emitter_(emitterf->NewChannelEmitter(in_)),
      mux_(events::NewMultiplexer()) {
  createdText_ = std::make_shared<const std::string>(stateTime(created_));
  mux_->Add(in_);
  pump_ = std::thread([this] {
    util::NameThisThread("halyard-pump");
    pump();
  });
}

// Hands queued events to the emitter in batches, so that a connection
// change costs a request no wake-up of the bus's threads and a batch costs
// the bus's reader about one, and makes the events of connection changes
// here rather than on the request's path. A tick that finds nothing puts
// the pump to sleep until the next queued event, so an idle aggregate
// costs no wake-ups.
void metrics::pump() {
  std::vector<queued> batch;
  std::vector<events::EventPtr> out;
  // The last batch's events, let go here once the bus has long taken them:
  // memory freed on the thread that allocates it is reused at once, while
  // frees on the bus's thread alone would send every allocation here down
  // the allocator's slow path.
  std::vector<events::EventPtr> held;
  // The process list as of the change being turned into events.
  std::shared_ptr<const std::vector<int>> procs;
  while (true) {
    bool stopping = false;
    {
      std::unique_lock lock(pumpMu_);
      stopping = pumpCv_.wait_for(lock, kPumpInterval.chrono(), [&] { return pumpStopped_; });
    }
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
      queuedEvents_ = 0;
      if (batch.empty()) pumpIdle_ = idle = true;
    }
    held.clear();
    foldChanges(batch);
    for (auto& q : batch) {
      if (q.what == queued::kind::procs) {
        procs = std::make_shared<const std::vector<int>>(std::move(q.procs));
      } else {
        makeEvents(q, procs, out);
      }
    }
    batch.clear();
    if (!out.empty()) {
      held = out;
      emitter_->EmitAll(out);
    }
    out.clear();
    if (stopping) return;
    // Until the first queued event, or the stop.
    if (idle) {
      std::unique_lock lock(pumpMu_);
      pumpCv_.wait(lock, [&] { return pumpStopped_ || pumpWake_; });
      pumpWake_ = false;
    }
  }
}

// Changes that undo each other within one batch are left out: a
// connection that came and went, or one that went while another of its
// kind came. Two such changes cancel once every change queued between
// them has cancelled too, so each change still sent is followed by a state
// that its own and the earlier sent deltas add up to, and a busy worker's
// batch comes down to its net change. The last state of a run is sent even
// when its change cancelled, so subscribers end on the state as it is,
// stamped with its time. Events, process lists and changes that lost an
// event to a full queue bound the runs.
void metrics::foldChanges(std::vector<queued>& batch) {
  std::vector<size_t>& open = foldOpen_;
  open.clear();
  size_t last = batch.size();
  auto endRun = [&] {
    if (last < batch.size() && !batch[last].keepDelta) batch[last].keepReset = true;
    open.clear();
    last = batch.size();
  };
  for (size_t i = 0; i < batch.size(); i++) {
    queued& q = batch[i];
    if (q.what != queued::kind::connection || !q.keepDelta || !q.keepReset) {
      endRun();
      continue;
    }
    last = i;
    if (!open.empty()) {
      queued& a = batch[open.back()];
      if (a.acquired != q.acquired && a.type == q.type && a.appId == q.appId && a.mode == q.mode) {
        open.pop_back();
        a.keepDelta = a.keepReset = q.keepDelta = q.keepReset = false;
        continue;
      }
    }
    open.push_back(i);
  }
  endRun();
}

void metrics::makeEvents(queued& q, const std::shared_ptr<const std::vector<int>>& procs,
                         std::vector<events::EventPtr>& out) {
  if (q.what == queued::kind::event) {
    out.push_back(std::move(q.event));
    return;
  }
  auto emit = [&](events::EventPtr e) {
    if (debug_ && debug_->Enabled()) {
      debug_->Debugf("%s is emitting event %+v", source_->SESType + ":" + source_->SESId, e->Fields());
    }
    out.push_back(std::move(e));
  };
  if (q.keepDelta && q.keepReset) {
    auto pair = [&]<class Delta>() {
      auto both = std::make_shared<connectionEvents<Delta>>(q.at, source_, q.type, q.appId, q.mode, q.counts, procs,
                                                            createdText_);
      const events::Event* reset = &both->reset;
      emit(events::EventPtr(both, &both->delta));
      emit(events::EventPtr(std::move(both), reset));
    };
    if (q.acquired) {
      pair.template operator()<events::WorkerAcquireEvent>();
    } else {
      pair.template operator()<events::WorkerReleaseEvent>();
    }
    return;
  }
  if (q.keepDelta) {
    if (q.acquired) {
      emit(std::make_shared<events::WorkerAcquireEvent>(source_, q.type, q.appId, q.mode, q.at));
    } else {
      emit(std::make_shared<events::WorkerReleaseEvent>(source_, q.type, q.appId, q.mode, q.at));
    }
  }
  if (q.keepReset) {
    emit(std::make_shared<connectionReset>(q.at, source_, q.counts, procs, createdText_));
  }
}

metrics::~metrics() {
  stopPump();
  if (pump_.joinable()) pump_.join();
}

void metrics::stopPump() {
  {
    std::lock_guard lock(pumpMu_);
    pumpStopped_ = true;
  }
  pumpCv_.notify_one();
}

void metrics::wakePump() {
  {
    std::lock_guard lock(pumpMu_);
    pumpWake_ = true;
  }
  pumpCv_.notify_one();
}

std::shared_ptr<metrics> newMetrics(std::shared_ptr<events::ChannelEmitterFactory> emitterf,
                                    events::EventSource source, std::shared_ptr<zqlog::DebugLogger> debug) {
  return std::make_shared<metrics>(std::move(emitterf), std::move(source), std::move(debug));
}

bool metrics::roomForOne() {
  if (queuedEvents_ >= kEmitBuffer) {
    dropped_++;
    return false;
  }
  queuedEvents_++;
  return true;
}

bool metrics::Emit(events::EventPtr event) {
  if (debug_ && debug_->Enabled()) debug_->Debugf("%s is emitting event %+v", source_->SESType + ":" + source_->SESId, event->Fields());
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (!roomForOne()) return false;
    queued& q = queue_.emplace_back();
    q.event = std::move(event);
    wake = wakesPump();
  }
  if (wake) wakePump();
  return true;
}

bool metrics::wakesPump() {
  if (!pumpIdle_) return false;
  pumpIdle_ = false;
  return true;
}

connChange metrics::changeConnection(conntypes::ConnType ct, int64_t amount, int64_t appId, apptypes::AppMode mode) {
  const int i = slotOf(ct);
  if (i < 0) return connChange::unknownType;
  const int64_t now = nowNanos();
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    std::atomic<int64_t>& slot = counts_[i];
    int64_t v = slot.load(std::memory_order_relaxed);
    do {
      if (amount < 0 && v + amount < 0) return connChange::notAcquired;
    } while (!slot.compare_exchange_weak(v, v + amount, std::memory_order_relaxed));
    if (conntypes::IsPhysical(ct)) physical_.fetch_add(amount, std::memory_order_relaxed);
    // Queued states keep the order of time even when the clock was read
    // before a change that got the lock first.
    const int64_t at = std::max(now, lastActive_.load(std::memory_order_relaxed));
    lastActive_.store(at, std::memory_order_relaxed);
    const bool keepDelta = roomForOne();
    const bool keepReset = roomForOne();
    if (keepDelta || keepReset) {
      queued& q = queue_.emplace_back();
      q.what = queued::kind::connection;
      q.at = fromNanos(at);
      q.type = kTypes[i];
      q.acquired = amount > 0;
      q.keepDelta = keepDelta;
      q.keepReset = keepReset;
      q.counts = countsNow();
      q.appId = appId;
      q.mode = mode;
      wake = wakesPump();
    }
  }
  if (wake) wakePump();
  wg_.Add(amount);
  return connChange::counted;
}

void metrics::Stop() {
  std::call_once(stopped_, [this] {
    wg_.Wait();
    stopPump();
    pump_.join();
    emitter_->Close();
    mux_->Stop();
  });
}

int metrics::PhysicalCount() const { return static_cast<int>(physical_.load(std::memory_order_relaxed)); }

bool metrics::IsPreloading() const { return counts_[kPreload].load(std::memory_order_relaxed) > 0; }

double metrics::Age() const { return secondsSince(created_); }

double metrics::Idle() const {
  if (countsNow().Count() > 0) return 0;
  return secondsSince(fromNanos(lastActive_.load(std::memory_order_relaxed)));
}

std::vector<int> metrics::ProcIDs() const {
  std::lock_guard lock(mu_);
  return procs_;
}

conntypes::Counter metrics::countsNow() const {
  auto at = [&](int i) { return counts_[i].load(std::memory_order_relaxed); };
  return {at(0), at(1), at(2), at(3), at(kPreload)};
}

conntypes::Counter metrics::TypeCounts() const { return countsNow(); }

void metrics::countConnection(conntypes::ConnType ct, int64_t amount, int64_t atNanos) {
  if (const int i = slotOf(ct); i >= 0) {
    counts_[i].fetch_add(amount, std::memory_order_relaxed);
    if (conntypes::IsPhysical(ct)) physical_.fetch_add(amount, std::memory_order_relaxed);
  } else {
    conntypes::Counter{}.add(ct, amount);  // logs the unknown type
  }
  // The child's time of the change: one reading of the clock for the chain.
  lastActive_.store(atNanos, std::memory_order_relaxed);
  wg_.Add(amount);
  if (parent_) parent_->countConnection(ct, amount, atNanos);
}

void metrics::countProcess(int pid, bool launched) {
  bool known = true;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (launched) {
      procs_.push_back(pid);
    } else if (auto it = std::find(procs_.begin(), procs_.end(), pid); it != procs_.end()) {
      procs_.erase(it);
    } else {
      known = false;
    }
    // Never dropped: later resets must show the list as it is.
    if (known) {
      queued& q = queue_.emplace_back();
      q.what = queued::kind::procs;
      q.procs = procs_;
      // The change of the list is published as a state of its own.
      if (roomForOne()) {
        queued& r = queue_.emplace_back();
        r.what = queued::kind::connection;
        r.at = fromNanos(std::max(nowNanos(), lastActive_.load(std::memory_order_relaxed)));
        r.keepReset = true;
        r.counts = countsNow();
        wake = wakesPump();
      }
    }
  }
  if (wake) wakePump();
  if (known) {
    wg_.Add(launched ? 1 : -1);
  } else {
    // Nothing changed: no state to publish and no process to wait for.
    zqlog::Warnf("Could not find PID for stopped process: %d in %+v", pid,
                 Sprintf("{SESType:%s SESId:%s}", source_->SESType, source_->SESId));
  }
  if (parent_) parent_->countProcess(pid, launched);
}

}  // namespace halyard::worker
