/*
 * Hands hits, visits and session events to a `HitStore` and their counts to a `Metrics`, turning
 * store failures into log lines. Resource hits go through `offer`, which first tries to queue
 * without waiting and falls back to `storeVisitedHit` where waiting is allowed. Session starts
 * store their visit separately through `recordVisit`. Debug fields and count texts are made before
 * a record is moved away, since its strings may be gone afterwards. The no-op store and metrics at
 * the top let the same paths run with nothing stored or counted.
 */
#include "instrumentation/hub.h"

#include <chrono>
#include <utility>

#include "store/errors.h"
#include "util/blocking.h"

namespace halyard::instrumentation {
namespace {

class nopHitStore final : public HitStore {
 public:
  Status InsertContentHits(std::vector<store::ContentHitRecord>) override { return {}; }
  Status InsertVisitedHit(VisitedHit) override { return {}; }
  // Answering true counts as taken, so `offer` never reaches its waiting form or `ErrWouldBlock`
  // with this store.
  bool TryInsertVisitedHit(VisitedHit&) override { return true; }
  Status BriscaSessionEnded(store::BriscaAppUsage&) override { return {}; }
  Result<store::BriscaAppUsage> BriscaSessionStarted(const store::NullGUID& user, int64_t appId,
                                                     const store::GUID& appGuid) override {
    return store::NewBriscaAppUsage(user, appId, appGuid, 0);
  }
};

class nopMetrics final : public Metrics {
 public:
  void AppSessionEnded(const std::string&, const std::string&) override {}
  void AppSessionStarted(const std::string&, const std::string&) override {}
  void ContentHit(const std::string&, const std::string&) override {}
  // `offer` then passes empty texts to `ContentHit`, which ignores them here.
  bool Counts() const override { return false; }
};

}  // namespace

std::shared_ptr<HitStore> NewNopHitStore() { return std::make_shared<nopHitStore>(); }

std::shared_ptr<Metrics> NewNopMetrics() { return std::make_shared<nopMetrics>(); }

std::string UserGuidString(const store::NullGUID& user) { return user.Valid ? user.GUID.String() : std::string(); }

// `out` may be a reused record, so every value is assigned, null ones included; a skipped one
// would carry over from the previous visit.
void FillVisit(const VisitedHit& hit, store::ContentHitRecord& out) {
  const store::ResourceHitRecord& h = hit.Hit;
  out.Id = 0;
  out.UserGuid = h.UserGuid;
  out.ContentGuid = h.AppGuid;
  out.Timestamp = h.HitTime;
  out.Data.Path = h.Path;
  out.Data.Query = h.Query;
  out.Data.UserAgent = h.UserAgent;
  out.Data.SecFetchDest = hit.SecFetchDest;
  out.Data.SecFetchSite = hit.SecFetchSite;
}

std::optional<zqlog::Fields> Hub::visitFields(const store::GUID& content, const store::NullGUID& user,
                                              const store::NullString& path,
                                              const store::NullString& userAgent) const {
  // The fields cost a logger per visit: made only when the line is written.
  std::optional<zqlog::Fields> fields;
  if (logger_->Admits(zqlog::Level::Debug)) {
    fields = zqlog::Fields{{"event.name", "content.hit"}, {"content.guid", content.String()}};
    if (user.Valid) (*fields)["user.guid"] = user.GUID.String();
    if (path.Valid) (*fields)["url.path"] = path.String;
    if (userAgent.Valid) (*fields)["user_agent.original"] = userAgent.String;
  }
  return fields;
}

// Whatever timestamp the caller set is replaced by the current time, unlike a hit's visit, which
// keeps the hit's time.
Status Hub::insertContentUsageHit(store::ContentHitRecord record) {
  record.Timestamp = std::chrono::system_clock::now();
  std::optional<zqlog::Fields> fields =
      visitFields(record.ContentGuid, record.UserGuid, record.Data.Path, record.Data.UserAgent);
  std::vector<store::ContentHitRecord> one;
  one.push_back(std::move(record));
  // Returning here keeps the debug line from reporting a visit the store refused.
  if (Status st = store_->InsertContentHits(std::move(one)); !st) return st;
  if (fields) logger_->WithFields(*fields)->Debugf("Recording content visit");
  return {};
}

void Hub::recordVisit(store::ContentHitRecord record) {
  if (Status st = insertContentUsageHit(std::move(record)); !st) {
    logger_->Errorf("Failed to persist instrumentation content usage hit record in database (continuing): %s",
                    st.error());
  }
}

void Hub::storeVisitedHit(VisitedHit hit) {
  // Built anew because `offer` does not pass its own fields along, and before the move below
  // empties the hit.
  std::optional<zqlog::Fields> fields = visitFields(hit.Hit.AppGuid, hit.Hit.UserGuid, hit.Hit.Path, hit.Hit.UserAgent);
  if (Status st = store_->InsertVisitedHit(std::move(hit)); !st) {
    logger_->Errorf("Error writing instrumentation hits: %s", st.error());
    return;
  }
  if (fields) logger_->WithFields(*fields)->Debugf("Recording content visit");
}

// The hit and its visit go into their queue as one record while that has
// room (one lock, no list made for it); only a full queue takes the waiting
// form, here on this thread.
Status Hub::ResourceHit(VisitedHit hit) {
  if (util::InNonBlockingScope()) return offer(hit, nullptr);
  // Runs the wait on the calling thread, so `offer` has finished with this local by the time it
  // returns.
  const RunBlocking here = [](std::function<void()> wait) { wait(); };
  return offer(hit, &here);
}

// With a `blocking` given, `offer` has no failing return, so the dropped status carries nothing.
void Hub::ResourceHit(VisitedHit&& hit, const RunBlocking& blocking) { (void)offer(hit, &blocking); }

Status Hub::offer(VisitedHit& hit, const RunBlocking* blocking) {
  // The texts must exist before the try below: a store that takes the hit may move its contents
  // out, and the count comes after that.
  const bool counts = metrics_->Counts();
  std::string guid = counts ? hit.Hit.AppGuid.String() : std::string();
  std::string user = counts ? UserGuidString(hit.Hit.UserGuid) : std::string();
  std::optional<zqlog::Fields> fields = visitFields(hit.Hit.AppGuid, hit.Hit.UserGuid, hit.Hit.Path, hit.Hit.UserAgent);
  if (!store_->TryInsertVisitedHit(hit)) {
    // Leaves before `ContentHit`, so a caller that offers the hit again does not count it twice.
    if (blocking == nullptr) return Unexpected(util::ErrWouldBlock);
    (*blocking)([self = shared_from_this(), hit = std::move(hit), guid = std::move(guid), user = std::move(user)]() mutable {
      // The closure owns the hit and moves it out, so it is good for one run. A store failure is
      // logged inside and the count still follows.
      self->storeVisitedHit(std::move(hit));
      self->metrics_->ContentHit(guid, user);
    });
    return {};
  }
  if (fields) logger_->WithFields(*fields)->Debugf("Recording content visit");
  metrics_->ContentHit(guid, user);
  return {};
}

store::BriscaAppUsage Hub::AppSessionStarted(const store::NullGUID& user, int64_t appId, const store::GUID& appGuid,
                                             const RequestFacts& facts) {
  store::BriscaAppUsage usage;
  if (auto started = store_->BriscaSessionStarted(user, appId, appGuid)) {
    // From here on a stored and an unsaved usage are treated alike: the visit is recorded and both
    // counts go up.
    usage = std::move(*started);
  } else {
    logger_->Errorf("Cannot write out brisca app usage start, continuing (error: %s)", started.error());
    usage = store::NewBriscaAppUsage(user, appId, appGuid, 0);
  }
  store::ContentHitRecord visit;
  visit.UserGuid = user;
  visit.ContentGuid = appGuid;
  // Filled by position, so the order must match the members of `Data`.
  visit.Data = {facts.Path, facts.Query, facts.UserAgent, facts.SecFetchDest, facts.SecFetchSite};
  recordVisit(std::move(visit));
  const std::string guid = usage.AppGuid.String();
  const std::string userText = UserGuidString(usage.UserGuid);
  metrics_->ContentHit(guid, userText);
  metrics_->AppSessionStarted(guid, userText);
  return usage;
}

void Hub::AppSessionEnded(store::BriscaAppUsage usage) {
  if (Status st = store_->BriscaSessionEnded(usage); !st) {
    // A missing row is logged as information, other failures as errors; the end is counted in
    // either case.
    if (errors::Is(st.error(), store::ErrorNoRowsAffected)) {
      logger_->Infof("Integrity problem; no rows were updated for usage: %+v", usage.String());
    } else {
      logger_->Errorf("Cannot write out brisca app usage end, continuing (usage: %+v, error: %s)", usage.String(),
                      st.error());
    }
  }
  metrics_->AppSessionEnded(usage.AppGuid.String(), UserGuidString(usage.UserGuid));
}

}  // namespace halyard::instrumentation
