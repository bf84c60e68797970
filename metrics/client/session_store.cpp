#include "metrics/client/session_store.h"

namespace halyard::metrics::client {

std::shared_ptr<SessionInfo> SessionStore::GetOrAdd(const std::string& id, const proxy::extractor::Parameters& params,
                                                    bool* added) {
  std::lock_guard lock(mu_);
  auto it = store_.find(id);
  if (it != store_.end()) {
    if (added) *added = false;
    return it->second;
  }
  auto info = std::make_shared<SessionInfo>();
  info->Parameters = params;
  std::weak_ptr<SessionStore> weak = weak_from_this();
  const SessionInfo* self = info.get();
  info->Counter = std::make_unique<util::DelayRefCounter>(lifetime_, [weak, id, self] {
    if (auto store = weak.lock()) store->Delete(id, self);
  });
  store_.emplace(id, info);
  if (added) *added = true;
  return info;
}

std::shared_ptr<SessionInfo> SessionStore::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = store_.find(id);
  return it == store_.end() ? nullptr : it->second;
}

void SessionStore::Delete(const std::string& id, const SessionInfo* entry) {
  std::shared_ptr<SessionInfo> gone;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = store_.find(id);
  if (it == store_.end() || it->second.get() != entry) return;
  gone = std::move(it->second);
  store_.erase(it);
}

std::shared_ptr<SessionStore> NewSessionStore(Duration lifetime) { return std::make_shared<SessionStore>(lifetime); }

}  // namespace halyard::metrics::client
