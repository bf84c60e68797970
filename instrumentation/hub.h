// The usage hub: where content hits, interactive sessions and their counts
// go. Request handlers and session proxies reach it through the
// instruments (instruments.h); when instrumentation is off the hub's store
// and metrics are no-op forms, so callers never ask whether it is on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/instrumentation.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::instrumentation {

// A resource hit with what its content visit adds: the visit is the hit's
// user, content, path, query and user agent with these two values, at the
// hit's time. A request hands both over as this one record; the visit is
// made where it is stored.
struct VisitedHit {
  store::ResourceHitRecord Hit;
  store::NullString SecFetchDest;
  store::NullString SecFetchSite;
};

// The content visit of a hit, into out (its strings keep their storage).
void FillVisit(const VisitedHit& hit, store::ContentHitRecord& out);

// The store the hub writes hits and sessions through: the batcher, or
// nothing at all.
class HitStore {
 public:
  virtual ~HitStore() = default;
  [[nodiscard]] virtual Status InsertContentHits(std::vector<store::ContentHitRecord> records) = 0;
  // A hit and its visit, waiting while the queue is full.
  [[nodiscard]] virtual Status InsertVisitedHit(VisitedHit hit) = 0;
  // The same only if that needs no wait: false, with the hit left as it
  // was, when the queue is full (or closed), so that a caller that must
  // not block can hand it to the waiting form elsewhere.
  [[nodiscard]] virtual bool TryInsertVisitedHit(VisitedHit& hit) = 0;
  // store::ErrorNoRowsAffected when the session has no row.
  [[nodiscard]] virtual Status BriscaSessionEnded(store::BriscaAppUsage& usage) = 0;
  [[nodiscard]] virtual Result<store::BriscaAppUsage> BriscaSessionStarted(const store::NullGUID& user, int64_t appId,
                                                                           const store::GUID& appGuid) = 0;
};

// Stores nothing; a session start answers an unsaved record of run 0.
std::shared_ptr<HitStore> NewNopHitStore();

// The usage counts: content GUID and user GUID as text ("" without a user).
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void AppSessionEnded(const std::string& guid, const std::string& user) = 0;
  virtual void AppSessionStarted(const std::string& guid, const std::string& user) = 0;
  virtual void ContentHit(const std::string& guid, const std::string& user) = 0;
  // False when the counts go nowhere: the hub then makes no texts for them.
  virtual bool Counts() const { return true; }
};

std::shared_ptr<Metrics> NewNopMetrics();

// "" for a null GUID.
std::string UserGuidString(const store::NullGUID& user);

// The facts of a request that a hit or session records, each null when
// absent (hits.h gathers them).
struct RequestFacts {
  store::NullString Path;
  store::NullString Query;
  store::NullString UserAgent;
  store::NullString SecFetchDest;
  store::NullString SecFetchSite;
};

// Runs work where it may block (the blocking pool).
using RunBlocking = std::function<void(std::function<void()>)>;

// Shared by every instrument; holds no state that changes. Made by
// std::make_shared: a hit that must wait keeps the hub alive.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<HitStore> store, std::shared_ptr<Metrics> metrics)
      : logger_(std::move(logger)), store_(std::move(store)), metrics_(std::move(metrics)) {}

  // Stores the hit and the content visit derived from it, and counts it.
  // Failures are logged, never returned; inside a util::NonBlockingScope a
  // hit whose queue is full is neither taken nor counted:
  // util::ErrWouldBlock.
  [[nodiscard]] Status ResourceHit(VisitedHit hit);
  // The same from a thread that must not block: the hit is queued at once
  // while its queue has room, and what would wait for a full queue runs
  // through blocking. The hit is taken, not copied: it moves on into the
  // queue.
  void ResourceHit(VisitedHit&& hit, const RunBlocking& blocking);
  // Records a session start and its visit; a record of run 0 that is not
  // stored when the store fails.
  store::BriscaAppUsage AppSessionStarted(const store::NullGUID& user, int64_t appId, const store::GUID& appGuid,
                                          const RequestFacts& facts);
  void AppSessionEnded(store::BriscaAppUsage usage);

 private:
  // The fields of a visit's debug line when that line is written.
  std::optional<zqlog::Fields> visitFields(const store::GUID& content, const store::NullGUID& user,
                                           const store::NullString& path, const store::NullString& userAgent) const;
  [[nodiscard]] Status insertContentUsageHit(store::ContentHitRecord record);
  // The hit queued while its queue has room, else handed to blocking's
  // waiting form or, without one, left as it was: util::ErrWouldBlock.
  [[nodiscard]] Status offer(VisitedHit& hit, const RunBlocking* blocking);
  // The hit and its visit stored, or the failure logged.
  void storeVisitedHit(VisitedHit hit);
  // The visit stored, or its failure logged.
  void recordVisit(store::ContentHitRecord record);

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<HitStore> store_;
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace halyard::instrumentation
