/*
 * Keeps one worker's connection counts and response latencies. Acquire and Release change the
 * counts through handleConnection, and countedAbove passes each change on; a page request of an
 * app that tracks pending connections also counts as Pending until a SockJS connection, the
 * sweeper or the stop takes that back. Latency is the time from incomingMsg to the timing line on
 * the process's stdout, paired first in, first out per session. Two detached threads sweep pending
 * entries and emit latencies until Stop closes stop_.
 */
#include "worker/worker_metrics.h"

#include <cstdlib>
#include <regex>
#include <thread>

#include "util/fmt.h"

namespace halyard::worker {
namespace {

const std::regex& flushReact() {
  static const std::regex re(R"(_n_flushReact ([\w\-_]+) @ ([\d\.]+)\s*$)");
  return re;
}

bool isXdmPath(std::string_view path) {
  if (path.size() < 4) return false;
  std::string_view tail = path.substr(path.size() - 4);
  // Setting bit 0x20 folds case: 'X' is 0x58 and becomes 0x78, 'x', so "/a.XDM" matches. The
  // length test above keeps size() - 4 from wrapping round, which would make substr throw.
  return tail[0] == '.' && (tail[1] | 0x20) == 'x' && (tail[2] | 0x20) == 'd' && (tail[3] | 0x20) == 'm';
}

bool tracksPending(const AppSpec& spec) {
  using apptypes::AppMode;
  const AppMode m = spec.Mode;
  if (m == AppMode::Brisca || m == AppMode::XdmBrisca || m == AppMode::ScrivelBrisca || m == AppMode::PythonBrisca) {
    return true;
  }
  return m == AppMode::XdmStatic && spec.HasParameters && spec.ConfigureParameters;
}

std::string sourceText(const events::EventSource& es) { return es.SESType + ":" + es.SESId; }

}  // namespace

void pendingConnectionTracker::Add(Clock::time_point expiry) {
  std::lock_guard lock(mutex_);
  queue_.push_back(expiry);
}

bool pendingConnectionTracker::Remove() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  queue_.pop_front();
  return true;
}

// Stops at the first entry not yet expired, which relies on entries being queued in order of
// expiry; acquireHere gives each the same lifetime. The caller lowers the Pending count by the
// number returned.
int pendingConnectionTracker::RemoveExpired(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  int n = 0;
  while (!queue_.empty() && queue_.front() < now) {
    queue_.pop_front();
    n++;
  }
  return n;
}

int pendingConnectionTracker::RemoveAll() {
  std::lock_guard lock(mutex_);
  int n = static_cast<int>(queue_.size());
  queue_.clear();
  return n;
}

void latencyMetrics::Logv(zqlog::Level, std::string_view format, std::span<const Value> args) {
  (void)processLine(VSprintf(format, args));
}

void latencyMetrics::LogvCtx(const Context&, zqlog::Level, std::string_view format, std::span<const Value> args) {
  (void)processLine(VSprintf(format, args));
}

void latencyMetrics::incomingMsg(const std::string& sessionId, Clock::time_point t) {
  std::unique_lock lock(lock_);
  // The cap covers all sessions together. At the cap, with 3 arrivals queued for one session and 5
  // for another, the second loses its oldest, so the total is the same after the push and quiet
  // sessions keep theirs.
  if (queued_ >= maxQueuedArrivals) {
    // Drop the oldest arrival of the session with the most queued.
    auto longest = msgs_.begin();
    for (auto it = msgs_.begin(); it != msgs_.end(); ++it) {
      if (it->second.size() > longest->second.size()) longest = it;
    }
    if (longest != msgs_.end()) {
      longest->second.pop_front();
      queued_--;
      // Empty queues are not left in the map, and queued_ stays the sum of the queue sizes;
      // getTimestampForSession and latency keep both rules too.
      if (longest->second.empty()) msgs_.erase(longest);
    }
  }
  msgs_[sessionId].push_back(t);
  queued_++;
}

Status latencyMetrics::processLine(std::string_view line) {
  if (line.find("_n_flushReact ") == std::string_view::npos) return Ok();
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, flushReact())) return Ok();
  const std::string session = m[1].str();
  const std::string number = m[2].str();
  char* end = nullptr;
  const double secs = std::strtod(number.c_str(), &end);
  // The pattern lets digits and dots mix freely: for "1.2.3" strtod stops at the second dot and
  // end falls short. The arrival is taken only after this test, so a malformed number uses none
  // up.
  if (number.empty() || end != number.c_str() + number.size()) {
    return Unexpected(halyard::Errorf("unexpected, non-numeric flushReact timing line: %s", number));
  }
  HY_TRY_ASSIGN(auto arrival, getTimestampForSession(session));
  // Whole seconds and fraction are converted apart: 12.5 gives 12 s and 500000000 ns. With an
  // arrival at 12.25 the stored latency is 250000000 ns.
  const double whole = static_cast<double>(static_cast<int64_t>(secs));
  const auto reacted = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(static_cast<int64_t>(whole)) +
      std::chrono::nanoseconds(static_cast<int64_t>((secs - whole) * 1e9))));
  storeLatency(reacted, std::chrono::duration_cast<std::chrono::nanoseconds>(reacted - arrival).count());
  return Ok();
}

Result<Clock::time_point> latencyMetrics::getTimestampForSession(const std::string& sessionId) {
  std::unique_lock lock(lock_);
  auto it = msgs_.find(sessionId);
  if (it == msgs_.end() || it->second.empty()) {
    return Unexpected(halyard::Errorf("expected associated message entry for session '%s', but none found", sessionId));
  }
  Clock::time_point t = it->second.front();
  it->second.pop_front();
  queued_--;
  if (it->second.empty()) msgs_.erase(it);
  return t;
}

void latencyMetrics::storeLatency(Clock::time_point ts, int64_t latency) {
  std::unique_lock lock(lock_);
  latencies_.push_back({ts, latency});
  while (latencies_.size() > maxLatencyLength) latencies_.pop_front();
}

std::vector<int64_t> latencyMetrics::latency() {
  std::unique_lock lock(lock_);
  const auto now = Clock::now();
  const auto cutoff = now - latencyExpiration.chrono();
  // Entries are stored oldest first; drop through the last one before the cut-off.
  auto last = latencies_.end();
  for (auto it = latencies_.begin(); it != latencies_.end(); ++it) {
    if (it->ts < cutoff) last = it;
  }
  if (last != latencies_.end()) latencies_.erase(latencies_.begin(), last + 1);
  std::vector<int64_t> out;
  out.reserve(latencies_.size() + queued_);
  for (const auto& l : latencies_) out.push_back(l.lat);
  for (auto it = msgs_.begin(); it != msgs_.end();) {
    // Messages still without a reaction count with their wait so far, so a stalled worker shows
    // rising latencies. An arrival past the cut-off is reported once more here and then dropped by
    // the loop below.
    for (const auto& t : it->second) out.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count());
    while (!it->second.empty() && it->second.front() < cutoff) {
      it->second.pop_front();
      queued_--;
    }
    it = it->second.empty() ? msgs_.erase(it) : std::next(it);
  }
  return out;
}

size_t latencyMetrics::queuedArrivals() const {
  std::shared_lock lock(lock_);
  return queued_;
}

// Fields are initialised in the order the class declares them, not the order written here.
// newMetrics reads debugLogger_ and es, so debugLogger_ has to be declared before metrics_, and
// es_, which moves es away, after it. The worker is held weakly because it owns this object.
WorkerMetrics::WorkerMetrics(std::shared_ptr<job::jogger::SimpleLogger> logger,
                             std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<latencyMetrics> latency,
                             std::weak_ptr<metricsWorker> worker, const AppSpec& spec, events::EventSource es,
                             std::shared_ptr<events::ChannelEmitterFactory> emitterf)
    : logger_(std::move(logger)),
      debugLogger_(std::move(debugLogger)),
      metrics_(newMetrics(std::move(emitterf), es, debugLogger_)),
      appId_(spec.Id),
      appMode_(spec.Mode),
      isBriscaApp_(tracksPending(spec)),
      worker_(std::move(worker)),
      es_(std::move(es)),
      stop_(util::MakeChannel<bool>()),
      latencyMetrics_(std::move(latency)) {}

std::shared_ptr<WorkerMetrics> newWorkerMetrics(std::shared_ptr<job::jogger::SimpleLogger> logger,
                                                std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                std::shared_ptr<latencyMetrics> latency,
                                                const std::shared_ptr<metricsWorker>& worker,
                                                std::shared_ptr<events::ChannelEmitterFactory> emitterf) {
  auto m = std::make_shared<WorkerMetrics>(std::move(logger), std::move(debugLogger), std::move(latency), worker,
                                           worker->getAppSpec(), worker->EventSource(), std::move(emitterf));
  // Kept out of the constructor: shared_from_this works only once a shared_ptr owns the object.
  m->start();
  return m;
}

// Each thread holds self, so the object stays until both have seen stop_ closed; without Stop
// neither ends.
void WorkerMetrics::start() {
  std::thread([self = shared_from_this()] { self->runSweeper(); }).detach();
  // Counted before the thread starts, so that a Stop straight after start already finds the
  // emitter counted; DonePendingEmit in emitLatencies is the other half.
  metrics_->AddPendingEmit();
  std::thread([self = shared_from_this()] { self->emitLatencies(); }).detach();
}

void WorkerMetrics::Acquire(ConnType ct, std::string_view path) {
  acquireTail tail;
  acquireHere(ct, path, tail);
  finishAcquire(tail);
}

void WorkerMetrics::acquireHere(ConnType ct, std::string_view path, acquireTail& tail) {
  handleConnection(ct, 1, &tail);
  // From zero counts, a request for "/" makes HTTP 1 and Pending 1; the SockJS connection that
  // follows makes SockJS 1 and Pending 0. If none comes, the entry expires after pendingLifetime
  // and a sweep takes the count back.
  if (ct == conntypes::HTTP && isBriscaApp_ && (path == "/" || isXdmPath(path))) {
    pending_.Add(Clock::now() + pendingLifetime.chrono());
    handleConnection(conntypes::Pending, 1, &tail);
  } else if (ct == conntypes::SockJS) {
    if (pending_.Remove()) {
      handleConnection(conntypes::Pending, -1, &tail);
    } else {
      tail.sockJSWithoutPending = true;
    }
  }
}

// Meant to run once per tail: a second call would hand the same changes up again.
void WorkerMetrics::finishAcquire(const acquireTail& tail) {
  for (int i = 0; i < tail.n; i++) countedAbove(tail.counted[i].first, tail.counted[i].second);
  if (tail.sockJSWithoutPending) logger_->Infof("Acquired a SockJS connection without any pending for app %d.", appId_);
}

void WorkerMetrics::Release(ConnType ct) {
  if (!handleConnection(ct, -1)) return;
  notifyIfEmpty();
}

void WorkerMetrics::notifyIfEmpty() {
  if (metrics_->PhysicalCount() != 0) return;
  if (auto w = worker_.lock()) w->onEmpty();
}

bool WorkerMetrics::handleConnection(ConnType ct, int64_t amount, acquireTail* tail) {
  switch (metrics_->changeConnection(ct, amount, appId_, appMode_)) {
    case connChange::unknownType:
      conntypes::Counter{}.add(ct, amount);  // logs the unknown type
      return false;
    case connChange::notAcquired:
      logger_->Errorf("Release of a %s connection that was never acquired; counts unchanged", ct);
      return false;
    case connChange::counted:
      break;
  }
  if (tail) {
    tail->counted[tail->n++] = {ct, amount};
  } else {
    countedAbove(ct, amount);
  }
  return true;
}

void WorkerMetrics::countedAbove(ConnType ct, int64_t amount) {
  metrics_->handUp(ct, amount);
  if (debugLogger_ && debugLogger_->Enabled()) {
    events::EventPtr connEvent = amount > 0 ? events::NewWorkerAcquireEvent(es_, std::string(ct), appId_, appMode_)
                                            : events::NewWorkerReleaseEvent(es_, std::string(ct), appId_, appMode_);
    debugLogger_->Debugf("%s processed connection event %+v to produce state %+v", sourceText(es_),
                         connEvent->Fields(), metrics_->TypeCounts().JSON());
  }
}

void WorkerMetrics::sweepPending() {
  for (int n = pending_.RemoveExpired(Clock::now()); n > 0; n--) handleConnection(conntypes::Pending, -1);
  // Runs on each sweep, even when nothing expired, so an idle worker is reported again every time.
  notifyIfEmpty();
}

void WorkerMetrics::clearPending() {
  for (int n = pending_.RemoveAll(); n > 0; n--) handleConnection(conntypes::Pending, -1);
  notifyIfEmpty();
}

void WorkerMetrics::runSweeper() {
  while (stop_->ReceiveFor(pendingSweepFrequency).status == util::RecvStatus::kTimeout) sweepPending();
  clearPending();
}

void WorkerMetrics::emitLatencies() {
  // The timed receive doubles as the sleep: a timeout means another round, and closing stop_ ends
  // the wait at once.
  while (stop_->ReceiveFor(latencyEmitFrequency).status == util::RecvStatus::kTimeout) {
    metrics_->Emit(events::NewWorkerLatencyEvent(es_, latencyMetrics_->latency(), appId_, appMode_));
  }
  // Both threads clear on their way out; RemoveAll empties the queue under its lock, so each entry
  // is taken back once, whichever thread comes first.
  clearPending();
  metrics_->DonePendingEmit();
}

void WorkerMetrics::Stop() {
  // Closed first: emitLatencies reaches DonePendingEmit only after its loop has seen the close.
  stop_->Close();
  metrics_->Stop();
}

}  // namespace halyard::worker
