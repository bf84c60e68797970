#include "util/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/internal/max_wait.h"
#include "util/request_context.h"
#include "util/thread_name.h"

namespace halyard {

const Error ErrCanceled = errors::New("context canceled");
const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace internal {

using SysTime = std::chrono::system_clock::time_point;

using util::internal::kMaxWait;

// The cancellation part of a context, shared by every value context below
// it. Callbacks receive the error so that children take their parent's.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Why it is done. The two sentinels are kept by address: a copy of one
  // changes its count, which the requests of every thread share.
  const Error* sentinel = nullptr;
  std::optional<Error> err;
  std::optional<SysTime> deadline;
  std::map<uint64_t, std::function<void(const Error&)>> callbacks;
  uint64_t nextID = 1;

  std::shared_ptr<CancelState> parent;
  uint64_t parentCallback = 0;
  uint64_t timerID = 0;

  void cancel(const Error& why);
  // Why it is done; call with m held, once done.
  Error reason() const { return sentinel ? *sentinel : *err; }
  uint64_t onDone(std::function<void(const Error&)> f);
  void removeOnDone(uint64_t id);
  // Done, also when the deadline passed and the timer has not fired yet.
  bool isDone();
};

namespace {

// One thread fires every deadline; entries are removed when their context
// ends early so that long timeouts do not pile up.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: contexts may outlive static destruction.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  uint64_t Add(SysTime deadline, std::weak_ptr<CancelState> cs) {
    // Waiting on the steady clock keeps deadlines right across clock steps.
    auto when = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    deadline - std::chrono::system_clock::now());
    std::lock_guard lock(m_);
    if (!started_) {
      std::thread([this] {
        util::NameThisThread("halyard-deadline");
        run();
      }).detach();
      started_ = true;
    }
    uint64_t id = nextID_++;
    byID_[id] = entries_.emplace(when, Entry{id, std::move(cs)});
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(m_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return;
    entries_.erase(it->second);
    byID_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<CancelState> cs;
  };
  using Entries = std::multimap<std::chrono::steady_clock::time_point, Entry>;

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while we wait.
      const auto when = first->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<CancelState> cs = std::move(first->second.cs);
      byID_.erase(first->second.id);
      entries_.erase(first);
      lock.unlock();
      if (auto s = cs.lock()) s->cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  Entries entries_;
  std::map<uint64_t, Entries::iterator> byID_;
  uint64_t nextID_ = 1;
  bool started_ = false;
};

}  // namespace

void CancelState::cancel(const Error& why) {
  std::map<uint64_t, std::function<void(const Error&)>> fs;
  std::shared_ptr<CancelState> p;
  uint64_t pcb = 0;
  uint64_t tid = 0;
  {
    std::lock_guard lock(m);
    if (done) return;
    done = true;
    if (why.SameAs(ErrCanceled)) {
      sentinel = &ErrCanceled;
    } else if (why.SameAs(ErrDeadlineExceeded)) {
      sentinel = &ErrDeadlineExceeded;
    } else {
      err = why;
    }
    fs.swap(callbacks);
    p = std::move(parent);
    pcb = parentCallback;
    tid = timerID;
  }
  cv.notify_all();
  if (p) p->removeOnDone(pcb);
  if (tid != 0) DeadlineTimer::Get().Remove(tid);
  for (auto& [id, f] : fs) f(why);
}

uint64_t CancelState::onDone(std::function<void(const Error&)> f) {
  std::unique_lock lock(m);
  if (!done) {
    uint64_t id = nextID++;
    callbacks.emplace(id, std::move(f));
    return id;
  }
  Error e = reason();
  lock.unlock();
  f(e);
  return 0;
}

void CancelState::removeOnDone(uint64_t id) {
  std::lock_guard lock(m);
  callbacks.erase(id);
}

bool CancelState::isDone() {
  std::optional<SysTime> d;
  {
    std::lock_guard lock(m);
    if (done) return true;
    d = deadline;
  }
  if (d && std::chrono::system_clock::now() >= *d) {
    cancel(ErrDeadlineExceeded);
    return true;
  }
  return false;
}

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

namespace {

CancelState* cancelStateOf(const std::shared_ptr<const ContextNode>& node) {
  return node ? node->cs.get() : nullptr;
}

}  // namespace

Context::Context() = default;

Context::Context(std::shared_ptr<const ContextNode> node) : node_(std::move(node)) {}

Context Context::Background() { return Context(); }

bool Context::Done() const {
  CancelState* cs = cancelStateOf(node_);
  return cs && cs->isDone();
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(node_->cs->m);
  return node_->cs->reason();
}

std::optional<std::chrono::system_clock::time_point> Context::Deadline() const {
  CancelState* cs = cancelStateOf(node_);
  if (!cs) return std::nullopt;
  std::lock_guard lock(cs->m);
  return cs->deadline;
}

bool Context::Wait(std::optional<Duration> timeout) const {
  const bool timed = timeout.has_value() && timeout->ns <= internal::kMaxWait;
  const auto wait = std::chrono::nanoseconds(timed ? timeout->ns : 0);
  CancelState* cs = cancelStateOf(node_);
  if (!cs) {
    if (!timed) {
      // Never done: block for good, as a receive on a nil channel would.
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lock(m);
      cv.wait(lock, [] { return false; });
    }
    std::this_thread::sleep_for(wait);
    return false;
  }
  if (cs->isDone()) return true;
  std::unique_lock lock(cs->m);
  if (!timed) {
    cs->cv.wait(lock, [cs] { return cs->done; });
    return true;
  }
  cs->cv.wait_for(lock, wait, [cs] { return cs->done; });
  if (cs->done) return true;
  lock.unlock();
  return cs->isDone();
}

uint64_t Context::OnDone(std::function<void()> f) const {
  CancelState* cs = cancelStateOf(node_);
  if (!cs) return 0;
  Done();  // fire a passed deadline before registering
  return cs->onDone([f = std::move(f)](const Error&) { f(); });
}

void Context::RemoveOnDone(uint64_t id) const {
  if (CancelState* cs = cancelStateOf(node_); cs && id != 0) cs->removeOnDone(id);
}

const void* Context::lookup(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Context Context::withValue(const Context& parent, const void* key, std::shared_ptr<ContextNode> n) {
  n->parent = parent.node_;
  n->key = key;
  if (parent.node_) n->cs = parent.node_->cs;
  return Context(std::move(n));
}

namespace internal {

struct ContextAccess {
  static const std::shared_ptr<const ContextNode>& node(const Context& c) { return c.node_; }
  static Context make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
  static CancelHandle handle(std::shared_ptr<CancelState> cs) { return CancelHandle(std::move(cs)); }
};

}  // namespace internal

namespace {

struct cancelContext {
  Context ctx;
  std::shared_ptr<CancelState> cs;
};

cancelContext newCancelContext(const Context& parent,
                               std::optional<std::chrono::system_clock::time_point> deadline) {
  const auto& parentNode = internal::ContextAccess::node(parent);
  auto cs = std::make_shared<CancelState>();
  cs->deadline = deadline;
  auto n = std::make_shared<ContextNode>();
  n->parent = parentNode;
  n->cs = cs;
  static const std::shared_ptr<CancelState> kNeverDone;
  if (const std::shared_ptr<CancelState>& pcs = parentNode ? parentNode->cs : kNeverDone) {
    std::weak_ptr<CancelState> weak = cs;
    // Link first: a parent already done runs the callback at once.
    cs->parent = pcs;
    uint64_t id = pcs->onDone([weak](const Error& e) {
      if (auto c = weak.lock()) c->cancel(e);
    });
    std::lock_guard lock(cs->m);
    if (!cs->done) cs->parentCallback = id;
  }
  return cancelContext{internal::ContextAccess::make(std::move(n)), std::move(cs)};
}

}  // namespace

void CancelHandle::operator()() const {
  if (cs_) cs_->cancel(ErrCanceled);
}

std::pair<Context, CancelHandle> WithCancelHandle(const Context& parent) {
  cancelContext c = newCancelContext(parent, parent.Deadline());
  return {std::move(c.ctx), internal::ContextAccess::handle(std::move(c.cs))};
}

std::pair<Context, CancelHandle> RequestCancelContexts::Next() {
  // Held here alone (the node, and the state by the node and here), no
  // context can see the state: it is emptied for the next request. The
  // fence orders the last holders' doings before, so no lock is needed: no
  // other thread can reach the state until the new context is handed out.
  if (node_ && node_.use_count() == 1 && cs_.use_count() == 2) {
    std::atomic_thread_fence(std::memory_order_acquire);
    cs_->done = false;
    cs_->sentinel = nullptr;
    cs_->err.reset();
    cs_->callbacks.clear();
  } else {
    cancelContext c = newCancelContext(Context::Background(), std::nullopt);
    cs_ = std::move(c.cs);
    node_ = std::const_pointer_cast<ContextNode>(internal::ContextAccess::node(c.ctx));
  }
  return {internal::ContextAccess::make(node_), internal::ContextAccess::handle(cs_)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelHandle(parent);
  return {std::move(ctx), [cancel = std::move(cancel)] { cancel(); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  cancelContext c = newCancelContext(parent, deadline);
  if (std::chrono::system_clock::now() >= deadline) {
    c.cs->cancel(ErrDeadlineExceeded);
  } else {
    auto& timer = internal::DeadlineTimer::Get();
    uint64_t tid = timer.Add(deadline, c.cs);
    std::unique_lock lock(c.cs->m);
    if (!c.cs->done) {
      c.cs->timerID = tid;
    } else {
      lock.unlock();
      timer.Remove(tid);
    }
  }
  return {std::move(c.ctx), [cancel = internal::ContextAccess::handle(std::move(c.cs))] { cancel(); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  using internal::kMaxWait;
  // Beyond a century the deadline is as good as none, and adding it to the
  // clock must not overflow.
  if (timeout.ns > kMaxWait) return WithCancel(parent);
  return WithDeadline(parent, std::chrono::system_clock::now() +
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      timeout.chrono()));
}

}  // namespace halyard
