#include "kubernetes/informer.h"

#include <set>

#include "kubernetes/errors.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/jitter_ticker.h"
#include "zqlog/debug_logger.h"

namespace halyard::kubernetes {

namespace {

// Waits before listing again after a failure, so that a refusing or absent
// server is not hammered.
constexpr std::chrono::milliseconds kRetryWait{800};
constexpr std::chrono::milliseconds kRetryJitter{400};

bool refusedOutright(const Error& err) {
  const auto* s = errors::As<APIStatus>(err);
  return s != nullptr && (s->Code() == 401 || s->Code() == 403);
}

}  // namespace

Informer::Informer(std::shared_ptr<const Clientset> clientset, ResourceType type, std::string ns, Duration resync,
                   std::shared_ptr<const zqlog::DebugLogger> logger)
    : clientset_(std::move(clientset)),
      type_(type),
      namespace_(std::move(ns)),
      resync_(resync),
      logger_(std::move(logger)) {}

Informer::~Informer() { Stop(); }

void Informer::Stop() {
  std::lock_guard lock(stopMu_);
  if (stop_) stop_();
  if (thread_.joinable()) thread_.join();
}

void Informer::Start(const halyard::Context& ctx) {
  std::call_once(started_, [&] {
    auto [child, cancel] = WithCancel(ctx);
    stop_ = cancel;
    {
      std::lock_guard lock(lifetimeMu_);
      lifetime_ = child;
    }
    thread_ = std::thread([this, c = child] { run(c); });
  });
}

halyard::Context Informer::Lifetime() const {
  std::lock_guard lock(lifetimeMu_);
  return lifetime_;
}

bool Informer::HasSynced() const {
  std::lock_guard lock(syncMu_);
  return synced_;
}

bool Informer::WaitForSync(const halyard::Context& ctx) const {
  const uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(syncMu_);
    syncCv_.notify_all();
  });
  std::unique_lock lock(syncMu_);
  syncCv_.wait(lock, [&] { return synced_ || refused_ || ctx.Done(); });
  const bool synced = synced_;
  lock.unlock();
  ctx.RemoveOnDone(id);
  return synced;
}

uint64_t Informer::AddEventHandler(EventHandler handler) {
  std::lock_guard lock(handlersMu_);
  const uint64_t id = nextHandler_++;
  handlers_.emplace(id, std::make_shared<const EventHandler>(std::move(handler)));
  return id;
}

Status Informer::RemoveEventHandler(uint64_t id) {
  std::lock_guard lock(handlersMu_);
  if (handlers_.erase(id) == 0) return Unexpected(errors::New(Sprintf("handler %d is not registered", id)));
  return Ok();
}

std::vector<std::shared_ptr<const Object>> Informer::List(const LabelSelector& selector) const {
  std::shared_lock lock(cacheMu_);
  std::vector<std::shared_ptr<const Object>> out;
  for (const auto& [name, obj] : cache_) {
    if (selector.Matches(Labels(*obj))) out.push_back(obj);
  }
  return out;
}

std::shared_ptr<const Object> Informer::Get(const std::string& name) const {
  std::shared_lock lock(cacheMu_);
  auto it = cache_.find(name);
  return it == cache_.end() ? nullptr : it->second;
}

void Informer::notify(EventKind kind, const Object& obj) {
  std::vector<std::shared_ptr<const EventHandler>> handlers;
  {
    std::lock_guard lock(handlersMu_);
    for (const auto& [id, h] : handlers_) handlers.push_back(h);
  }
  for (const auto& h : handlers) (*h)(kind, obj);
}

void Informer::store(EventKind kind, Object obj) {
  const std::string name = Name(obj);
  auto shared = std::make_shared<const Object>(std::move(obj));
  {
    std::unique_lock lock(cacheMu_);
    if (kind == EventKind::kDeleted) {
      cache_.erase(name);
    } else {
      cache_[name] = shared;
    }
  }
  notify(kind, *shared);
}

Status Informer::listOnce(const halyard::Context& ctx, std::string& resourceVersion) {
  auto list = clientset_->List(ctx, type_, namespace_, {});
  if (!list) return Unexpected(list.error());
  std::map<std::string, Object> fresh;
  if (list->contains("items") && (*list)["items"].is_array()) {
    for (Object& item : (*list)["items"]) {
      std::string name = Name(item);
      fresh.emplace(std::move(name), std::move(item));
    }
  }
  resourceVersion = StringAt(*list, {"metadata", "resourceVersion"});
  // What vanished while we were not watching is a deletion; the rest is
  // an addition or an update, as the cache had it.
  std::vector<Object> gone;
  {
    std::shared_lock lock(cacheMu_);
    for (const auto& [name, obj] : cache_) {
      if (!fresh.contains(name)) gone.push_back(*obj);
    }
  }
  for (Object& obj : gone) store(EventKind::kDeleted, std::move(obj));
  for (auto& [name, obj] : fresh) store(Get(name) ? EventKind::kUpdated : EventKind::kAdded, std::move(obj));
  {
    std::lock_guard lock(syncMu_);
    synced_ = true;
  }
  syncCv_.notify_all();
  return Ok();
}

bool Informer::watchOnce(const halyard::Context& ctx, std::string& resourceVersion, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return true;
  auto w = clientset_->Watch(ctx, type_, namespace_, {}, resourceVersion, static_cast<int>(left.count()));
  if (!w) {
    if (logger_ && !ctx.Done()) logger_->Debugf("Watch of %s failed: %s", type_.Plural, w.error().Message());
    ctx.Wait(util::AddJitter(kRetryWait, kRetryJitter));
    return true;
  }
  for (;;) {
    auto ev = (*w)->Next();
    if (!ev) {
      // A watch the server ended in good order goes on from where it was;
      // an expired version or a broken stream needs a fresh list.
      if (errors::Is(ev.error(), io::ErrEOF)) return std::chrono::steady_clock::now() >= until;
      if (logger_ && !ctx.Done() && !IsGone(ev.error())) {
        logger_->Debugf("Watch of %s ended: %s", type_.Plural, ev.error().Message());
      }
      return true;
    }
    if (const std::string rv = ResourceVersion(ev->Item); !rv.empty()) resourceVersion = rv;
    if (ev->Type == "ADDED" || ev->Type == "MODIFIED") {
      const bool known = Get(Name(ev->Item)) != nullptr;
      store(known ? EventKind::kUpdated : EventKind::kAdded, std::move(ev->Item));
    } else if (ev->Type == "DELETED") {
      store(EventKind::kDeleted, std::move(ev->Item));
    }
  }
}

void Informer::run(const halyard::Context& ctx) {
  while (!ctx.Done()) {
    std::string rv;
    if (auto s = listOnce(ctx, rv); !s) {
      if (refusedOutright(s.error())) {
        std::lock_guard lock(syncMu_);
        refused_ = true;
      }
      syncCv_.notify_all();
      if (logger_ && !ctx.Done()) logger_->Debugf("Listing %s failed: %s", type_.Plural, s.error().Message());
      ctx.Wait(util::AddJitter(kRetryWait, kRetryJitter));
      continue;
    }
    // A period of zero never lists again on its own.
    const auto period = resync_.ns > 0 ? resync_.chrono() : std::chrono::nanoseconds(std::chrono::hours(24 * 365));
    const auto until = std::chrono::steady_clock::now() + period;
    while (!ctx.Done() && !watchOnce(ctx, rv, until)) {
    }
  }
}

Informer& SharedInformerFactory::For(const ResourceType& type) {
  if (Informer* i = Lookup(type)) return *i;
  informers_.push_back(std::make_unique<Informer>(clientset_, type, namespace_, resync_, logger_));
  return *informers_.back();
}

Informer* SharedInformerFactory::Lookup(const ResourceType& type) const {
  for (const auto& i : informers_) {
    if (i->Type().Path == type.Path && i->Type().Plural == type.Plural) return i.get();
  }
  return nullptr;
}

void SharedInformerFactory::Start(const halyard::Context& ctx) {
  for (const auto& i : informers_) i->Start(ctx);
}

void SharedInformerFactory::Stop() {
  for (auto& i : informers_) i->Stop();
}

std::vector<std::pair<ResourceType, bool>> SharedInformerFactory::WaitForCacheSync(const halyard::Context& ctx) {
  std::vector<std::pair<ResourceType, bool>> out;
  for (const auto& i : informers_) out.emplace_back(i->Type(), i->WaitForSync(ctx));
  return out;
}

}  // namespace halyard::kubernetes
