#include "worker/metrics.h"

#include <algorithm>

namespace halyard::worker {
namespace {

// Requests count their connections on the way in and out; they must not
// wait for the bus's hand-offs, so the aggregate's own input is buffered.
constexpr size_t kEmitBuffer = 4096;
constexpr Duration kPumpInterval{std::chrono::milliseconds(5)};

double secondsSince(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::system_clock::now() - t).count();
}

}  // namespace

void balance::Add(int64_t n) {
  std::lock_guard lock(m_);
  n_ += n;
  if (n_ == 0) cv_.notify_all();
}

void balance::Wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return n_ <= 0; });
}

int64_t balance::Value() const {
  std::lock_guard lock(m_);
  return n_;
}

metrics::metrics(std::shared_ptr<events::ChannelEmitterFactory> emitterf, events::EventSource source,
                 std::shared_ptr<zqlog::DebugLogger> debug)
    : created_(std::chrono::system_clock::now()),
      lastActive_(created_),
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
// change costs a request no wake-up of the bus's threads.
void metrics::pump() {
  std::deque<events::EventPtr> batch;
  while (true) {
    const bool stopping = pumpStop_->ReceiveFor(kPumpInterval).status != util::RecvStatus::kTimeout;
    {
      std::lock_guard lock(queueMu_);
      batch.swap(queue_);
    }
    for (auto& e : batch) emitter_->Emit(std::move(e));
    batch.clear();
    if (stopping) return;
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

bool metrics::Emit(events::EventPtr event) {
  if (debug_ && debug_->Enabled()) debug_->Debugf("%s is emitting event %+v", source_.SESType + ":" + source_.SESId, event->Fields());
  std::lock_guard lock(queueMu_);
  if (queue_.size() >= kEmitBuffer) {
    dropped_++;
    return false;
  }
  queue_.push_back(std::move(event));
  return true;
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

int metrics::PhysicalCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(counts_.Physical());
}

bool metrics::IsPreloading() const {
  std::shared_lock lock(mu_);
  return counts_.Preload > 0;
}

double metrics::Age() const { return secondsSince(created_); }

double metrics::Idle() const {
  std::shared_lock lock(mu_);
  if (counts_.Total() > 0) return 0;
  return secondsSince(lastActive_);
}

std::vector<int> metrics::ProcIDs() const {
  std::shared_lock lock(mu_);
  return procs_;
}

conntypes::Counter metrics::TypeCounts() const {
  std::shared_lock lock(mu_);
  return counts_;
}

void metrics::countConnection(conntypes::ConnType ct, int64_t amount) {
  {
    std::unique_lock lock(mu_);
    counts_.add(ct, amount);
    lastActive_ = std::chrono::system_clock::now();
  }
  wg_.Add(amount);
  if (parent_) parent_->countConnection(ct, amount);
}

void metrics::countProcess(int pid, bool launched) {
  {
    std::unique_lock lock(mu_);
    if (launched) {
      procs_.push_back(pid);
    } else if (auto it = std::find(procs_.begin(), procs_.end(), pid); it != procs_.end()) {
      procs_.erase(it);
    }
  }
  wg_.Add(launched ? 1 : -1);
  if (parent_) parent_->countProcess(pid, launched);
}

}  // namespace halyard::worker
