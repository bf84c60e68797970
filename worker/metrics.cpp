#include "worker/metrics.h"

#include <algorithm>

#include "util/timefmt.h"

namespace halyard::worker {
namespace {

// Requests count their connections on the way in and out; they must not
// wait for the bus's hand-offs, so the aggregate's own input is buffered.
constexpr size_t kEmitBuffer = 4096;
constexpr Duration kPumpInterval{std::chrono::milliseconds(5)};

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

// The index of a type in the counts, -1 for an unknown one.
int slotOf(conntypes::ConnType ct) {
  for (int i = 0; i < static_cast<int>(std::size(kTypes)); i++) {
    if (ct == kTypes[i]) return i;
  }
  return -1;
}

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
      source_(std::move(source)),
      debug_(std::move(debug)),
      in_(util::MakeChannel<events::EventPtr>(kEmitBuffer)),
      emitter_(emitterf->NewChannelEmitter(in_)),
      mux_(events::NewMultiplexer()),
      pumpStop_(util::MakeChannel<bool>()) {
  mux_->Add(in_);
  pump_ = std::thread([this] { pump(); });
}

// Hands queued events to the emitter in batches, so that a connection
// change costs a request no wake-up of the bus's threads, and makes the
// events of connection changes here rather than on the request's path.
void metrics::pump() {
  std::vector<queued> batch;
  // The process list as of the change being turned into events.
  std::vector<int> procs;
  while (true) {
    const bool stopping = pumpStop_->ReceiveFor(kPumpInterval).status != util::RecvStatus::kTimeout;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
      queuedEvents_ = 0;
    }
    for (auto& q : batch) {
      if (q.what == queued::kind::procs) {
        procs = std::move(q.procs);
      } else {
        emitQueued(q, procs);
      }
    }
    batch.clear();
    if (stopping) return;
  }
}

void metrics::emitQueued(queued& q, const std::vector<int>& procs) {
  if (q.what == queued::kind::event) {
    emitter_->Emit(std::move(q.event));
    return;
  }
  auto emit = [&](events::EventPtr e) {
    if (debug_ && debug_->Enabled()) {
      debug_->Debugf("%s is emitting event %+v", source_.SESType + ":" + source_.SESId, e->Fields());
    }
    emitter_->Emit(std::move(e));
  };
  if (q.keepDelta) {
    std::shared_ptr<events::WorkerConnEvent> delta;
    if (q.acquired) {
      delta = std::make_shared<events::WorkerAcquireEvent>(source_, std::string(q.type), q.appId, q.mode);
    } else {
      delta = std::make_shared<events::WorkerReleaseEvent>(source_, std::string(q.type), q.appId, q.mode);
    }
    delta->EventTime = q.at;
    emit(std::move(delta));
  }
  if (q.keepReset) {
    const conntypes::Counter& c = q.counts;
    ValueMap counts{{"http", Value(c.HTTP)},       {"sockJS", Value(c.SockJS)},   {"muxedSockJS", Value(c.MuxedSockJS)},
                    {"pending", Value(c.Pending)}, {"preload", Value(c.Preload)}};
    ValueList procList;
    for (int p : procs) procList.emplace_back(p);
    ValueMap state{{"typeCounts", Value(std::move(counts))},
                   {"procIDs", Value(std::move(procList))},
                   {"created", Value(util::FormatRFC3339Millis(created_))},
                   {"last_active", Value(util::FormatRFC3339Millis(q.at))},
                   {"count", Value(c.Total())}};
    auto reset = std::make_shared<events::BaseResetEvent>(Value(std::move(state)), source_);
    reset->EventTime = q.at;
    emit(std::move(reset));
  }
}

metrics::~metrics() {
  pumpStop_->Close();
  if (pump_.joinable()) pump_.join();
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
  if (debug_ && debug_->Enabled()) debug_->Debugf("%s is emitting event %+v", source_.SESType + ":" + source_.SESId, event->Fields());
  std::lock_guard lock(mu_);
  if (!roomForOne()) return false;
  queued& q = queue_.emplace_back();
  q.event = std::move(event);
  return true;
}

connChange metrics::changeConnection(conntypes::ConnType ct, int64_t amount, int64_t appId, apptypes::AppMode mode) {
  const int i = slotOf(ct);
  if (i < 0) return connChange::unknownType;
  const int64_t now = nowNanos();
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
    }
  }
  wg_.Add(amount);
  return connChange::counted;
}

void metrics::Stop() {
  std::call_once(stopped_, [this] {
    wg_.Wait();
    pumpStop_->Close();
    pump_.join();
    emitter_->Close();
    mux_->Stop();
  });
}

int metrics::PhysicalCount() const { return static_cast<int>(physical_.load(std::memory_order_relaxed)); }

bool metrics::IsPreloading() const { return counts_[kPreload].load(std::memory_order_relaxed) > 0; }

double metrics::Age() const { return secondsSince(created_); }

double metrics::Idle() const {
  if (countsNow().Total() > 0) return 0;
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

void metrics::countConnection(conntypes::ConnType ct, int64_t amount) {
  if (const int i = slotOf(ct); i >= 0) {
    counts_[i].fetch_add(amount, std::memory_order_relaxed);
    if (conntypes::IsPhysical(ct)) physical_.fetch_add(amount, std::memory_order_relaxed);
  } else {
    conntypes::Counter{}.add(ct, amount);  // logs the unknown type
  }
  lastActive_.store(nowNanos(), std::memory_order_relaxed);
  wg_.Add(amount);
  if (parent_) parent_->countConnection(ct, amount);
}

void metrics::countProcess(int pid, bool launched) {
  {
    std::lock_guard lock(mu_);
    if (launched) {
      procs_.push_back(pid);
    } else if (auto it = std::find(procs_.begin(), procs_.end(), pid); it != procs_.end()) {
      procs_.erase(it);
    }
    // Never dropped: later resets must show the list as it is.
    queued& q = queue_.emplace_back();
    q.what = queued::kind::procs;
    q.procs = procs_;
  }
  wg_.Add(launched ? 1 : -1);
  if (parent_) parent_->countProcess(pid, launched);
}

}  // namespace halyard::worker
