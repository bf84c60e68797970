// The span exporter that adds who acted before spans leave the process: a
// span naming "user.guid" gains that user's username and e-mail, one naming
// "content.guid" its owner's username, e-mail and GUID. Answers are cached
// (failures for a fifth as long), one lookup per key runs at a time, and a
// sweep drops expired entries. Spans pass untouched until a lookup is set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "otel/sdk/span_data.h"
#include "zqlog/logger.h"

namespace halyard::otel::userenrich {

struct UserInfo {
  std::string Username;
  std::string Email;
};
// From a user GUID to the user's names; an error for an unknown user.
using UserLookupFunc = std::function<Result<UserInfo>(const std::string& userGuid)>;

struct OwnerInfo {
  std::string Guid;
  std::string Username;
  std::string Email;
};
// From a content GUID to its owner.
using ContentOwnerLookupFunc = std::function<Result<OwnerInfo>(const std::string& contentGuid)>;

class EnrichingExporter final : public sdk::SpanExporter {
 public:
  // Starts the sweep, every sweepInterval; failures are kept cacheTTL / 5.
  EnrichingExporter(std::shared_ptr<sdk::SpanExporter> downstream, std::shared_ptr<zqlog::Logger> logger,
                    std::chrono::milliseconds cacheTTL, std::chrono::milliseconds sweepInterval);
  ~EnrichingExporter() override;
  EnrichingExporter(const EnrichingExporter&) = delete;
  EnrichingExporter& operator=(const EnrichingExporter&) = delete;

  void SetUserLookup(UserLookupFunc f);
  void SetContentOwnerLookup(ContentOwnerLookupFunc f);

  // Passes the spans downstream in order, enriched where a lookup answers;
  // returns the downstream error unchanged.
  Status ExportSpans(const Context& ctx, std::vector<std::shared_ptr<const sdk::SpanData>> spans) override;
  Status ForceFlush(const Context& ctx) override { return downstream_->ForceFlush(ctx); }
  // Ends the sweep, then shuts the downstream exporter down.
  Status Shutdown(const Context& ctx) override;

  // Entries in the cache, expired ones included until swept.
  size_t CacheSize() const;
  // Whether the sweep task still runs.
  bool Sweeping() const;

 private:
  struct cachedUser {
    std::string guid;
    std::string username;
    std::string email;
    bool isNegative = false;
    std::chrono::steady_clock::time_point expiration;
  };
  using lookupFn = std::function<Result<cachedUser>()>;

  std::shared_ptr<const sdk::SpanData> maybeEnrich(const std::shared_ptr<const sdk::SpanData>& span,
                                                   const UserLookupFunc& users, const ContentOwnerLookupFunc& owners);
  std::optional<cachedUser> cachedLookup(const std::string& key, const lookupFn& lookup);
  std::optional<cachedUser> fresh(const std::string& key) const;
  void sweepLoop();
  void stopSweep();

  std::shared_ptr<sdk::SpanExporter> downstream_;
  std::shared_ptr<zqlog::Logger> logger_;
  mutable std::shared_mutex lookupMu_;
  UserLookupFunc userLookup_;
  ContentOwnerLookupFunc ownerLookup_;
  mutable std::shared_mutex cacheMu_;
  std::map<std::string, cachedUser> cache_;
  const std::chrono::milliseconds cacheTTL_;
  const std::chrono::milliseconds negTTL_;
  const std::chrono::milliseconds sweepInterval_;
  std::mutex inflightMu_;
  std::map<std::string, std::shared_future<void>> inflight_;
  mutable std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  bool stopped_ = false;
  bool sweeping_ = false;
  std::thread sweep_;
};

}  // namespace halyard::otel::userenrich
