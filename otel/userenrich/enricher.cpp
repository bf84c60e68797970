/*
 * Adds user names to spans on their way to the downstream exporter. An export copies the current
 * lookups, and each span naming a GUID then asks the cache; a miss runs the lookup once while
 * other threads asking for that key wait for its cache entry. Separate locks guard the lookups,
 * the cache, the running lookups and the sweep, and none is held during a lookup or the downstream
 * export. A background thread removes expired entries until shutdown or destruction.
 */
#include "otel/userenrich/enricher.h"

namespace halyard::otel::userenrich {

EnrichingExporter::EnrichingExporter(std::shared_ptr<sdk::SpanExporter> downstream,
                                     std::shared_ptr<zqlog::Logger> logger, std::chrono::milliseconds cacheTTL,
                                     std::chrono::milliseconds sweepInterval)
    : downstream_(std::move(downstream)), logger_(std::move(logger)), cacheTTL_(cacheTTL), negTTL_(cacheTTL / 5),
      sweepInterval_(sweepInterval) {
  // Set before the thread starts, so the write cannot race with the loop's own and Sweeping() is
  // true from construction on.
  sweeping_ = true;
  sweep_ = std::thread([this] { sweepLoop(); });
}

// The thread uses this object, so it is joined before any member goes; after a completed Shutdown
// this does nothing.
EnrichingExporter::~EnrichingExporter() { stopSweep(); }

void EnrichingExporter::SetUserLookup(UserLookupFunc f) {
  std::unique_lock lock(lookupMu_);
  userLookup_ = std::move(f);
}

void EnrichingExporter::SetContentOwnerLookup(ContentOwnerLookupFunc f) {
  std::unique_lock lock(lookupMu_);
  ownerLookup_ = std::move(f);
}

Status EnrichingExporter::ExportSpans(const Context& ctx, std::vector<std::shared_ptr<const sdk::SpanData>> spans) {
  UserLookupFunc users;
  ContentOwnerLookupFunc owners;
  {
    // The functions are copied so that a slow lookup does not hold up the setters, and the whole
    // batch uses the same pair.
    std::shared_lock lock(lookupMu_);
    users = userLookup_;
    owners = ownerLookup_;
  }
  if (users || owners) {
    for (auto& s : spans) s = maybeEnrich(s, users, owners);
  }
  return downstream_->ExportSpans(ctx, std::move(spans));
}

namespace {

std::string lastText(const sdk::SpanData& s, std::string_view key) {
  std::string v;
  for (const auto& kv : s.Attributes) {
    if (kv.Key != key) continue;
    // A later value that is not text clears an earlier one: "u-1" and then the number 7 give an
    // empty string, which counts as no GUID.
    v = kv.Value.kind() == api::AttrValue::Kind::String ? kv.Value.AsString() : "";
  }
  return v;
}

// The span's own attributes, then the extra ones; same-named ones stay.
std::shared_ptr<const sdk::SpanData> enrichSpan(const sdk::SpanData& s, const std::string& username,
                                                const std::string& email, const std::string& guid) {
  auto out = std::make_shared<sdk::SpanData>(s);
  out->Attributes.push_back(api::StringAttr("user.username", username));
  out->Attributes.push_back(api::StringAttr("user.email", email));
  if (!guid.empty()) out->Attributes.push_back(api::StringAttr("user.guid", guid));
  return out;
}

}  // namespace

// The user is tried first, and the owner only if the user gives no answer. A failed lookup is
// logged for each span, even when the failure comes from the cache, and does not fail the export;
// the span passes on unchanged if nothing answers.
std::shared_ptr<const sdk::SpanData> EnrichingExporter::maybeEnrich(const std::shared_ptr<const sdk::SpanData>& span,
                                                                    const UserLookupFunc& users,
                                                                    const ContentOwnerLookupFunc& owners) {
  const std::string userGuid = lastText(*span, "user.guid");
  const std::string contentGuid = lastText(*span, "content.guid");
  if (!userGuid.empty() && users) {
    auto got = cachedLookup("user:" + userGuid, [&]() -> Result<cachedUser> {
      HY_TRY_ASSIGN(UserInfo u, users(userGuid));
      return cachedUser{userGuid, u.Username, u.Email, false, {}};
    });
    if (got) return enrichSpan(*span, got->username, got->email, "");
    logger_->Warnf("user enrichment lookup failed for user.guid %s", userGuid);
  }
  if (!contentGuid.empty() && owners) {
    auto got = cachedLookup("content:" + contentGuid, [&]() -> Result<cachedUser> {
      HY_TRY_ASSIGN(OwnerInfo o, owners(contentGuid));
      return cachedUser{o.Guid, o.Username, o.Email, false, {}};
    });
    if (got) return enrichSpan(*span, got->username, got->email, got->guid);
    logger_->Warnf("user enrichment lookup failed for content.guid %s", contentGuid);
  }
  return span;
}

// A live entry of key; nullopt for none or an expired one, and an entry
// with isNegative for a remembered failure.
std::optional<EnrichingExporter::cachedUser> EnrichingExporter::fresh(const std::string& key) const {
  std::shared_lock lock(cacheMu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || std::chrono::steady_clock::now() >= it->second.expiration) return std::nullopt;
  return it->second;
}

std::optional<EnrichingExporter::cachedUser> EnrichingExporter::cachedLookup(const std::string& key,
                                                                             const lookupFn& lookup) {
  if (auto c = fresh(key)) return c->isNegative ? std::nullopt : c;
  std::promise<void> done;
  {
    std::unique_lock lock(inflightMu_);
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      std::shared_future<void> wait = it->second;
      lock.unlock();
      wait.wait();
      // The running lookup writes the cache before it signals, so its answer is read from there; a
      // failure, or an answer already expired, gives nullopt.
      auto c = fresh(key);
      return c && !c->isNegative ? c : std::nullopt;
    }
    inflight_.emplace(key, done.get_future().share());
  }
  // No lock is held while the store is asked.
  auto got = lookup();
  std::optional<cachedUser> answer;
  {
    std::unique_lock lock(cacheMu_);
    const auto now = std::chrono::steady_clock::now();
    if (got) {
      got->expiration = now + cacheTTL_;
      cache_[key] = *got;
      answer = *got;
    } else {
      cache_[key] = cachedUser{"", "", "", true, now + negTTL_};
    }
  }
  {
    std::lock_guard lock(inflightMu_);
    // Comes after the cache write: a thread arriving between the two would otherwise find neither
    // an entry nor a running lookup and start a second one.
    inflight_.erase(key);
  }
  done.set_value();
  return answer;
}

void EnrichingExporter::sweepLoop() {
  std::unique_lock lock(sweepMu_);
  while (!sweepCv_.wait_for(lock, sweepInterval_, [this] { return stopped_; })) {
    const auto tick = std::chrono::steady_clock::now();
    // Taken while sweepMu_ is held; no other method holds cacheMu_ and then asks for sweepMu_, so
    // the two cannot deadlock.
    std::unique_lock cache(cacheMu_);
    std::erase_if(cache_, [&](const auto& e) { return e.second.expiration < tick; });
  }
  sweeping_ = false;
}

void EnrichingExporter::stopSweep() {
  {
    std::lock_guard lock(sweepMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  sweepCv_.notify_all();
  // Joined with sweepMu_ released, because the loop needs it to wake up and finish.
  if (sweep_.joinable()) sweep_.join();
}

Status EnrichingExporter::Shutdown(const Context& ctx) {
  stopSweep();
  return downstream_->Shutdown(ctx);
}

size_t EnrichingExporter::CacheSize() const {
  std::shared_lock lock(cacheMu_);
  return cache_.size();
}

bool EnrichingExporter::Sweeping() const {
  std::lock_guard lock(sweepMu_);
  return sweeping_;
}

}  // namespace halyard::otel::userenrich
