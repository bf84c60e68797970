#include "instrumentation/hub.h"

#include <chrono>
#include <utility>

#include "store/errors.h"

namespace halyard::instrumentation {
namespace {

class nopHitStore final : public HitStore {
 public:
  Status InsertContentHits(std::vector<store::ContentHitRecord>) override { return {}; }
  Status InsertResourceHits(std::vector<store::ResourceHitRecord>) override { return {}; }
  bool TryInsertContentHit(store::ContentHitRecord&) override { return true; }
  bool TryInsertResourceHit(store::ResourceHitRecord&) override { return true; }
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
  bool Counts() const override { return false; }
};

}  // namespace

std::shared_ptr<HitStore> NewNopHitStore() { return std::make_shared<nopHitStore>(); }

std::shared_ptr<Metrics> NewNopMetrics() { return std::make_shared<nopMetrics>(); }

std::string UserGuidString(const store::NullGUID& user) { return user.Valid ? user.GUID.String() : std::string(); }

std::optional<zqlog::Fields> Hub::stampVisit(store::ContentHitRecord& record) const {
  record.Timestamp = std::chrono::system_clock::now();
  // The fields cost a logger per visit: made only when the line is written.
  std::optional<zqlog::Fields> fields;
  if (logger_->Admits(zqlog::Level::Debug)) {
    const store::ContentHitRecord& r = record;
    fields = zqlog::Fields{{"event.name", "content.hit"}, {"content.guid", r.ContentGuid.String()}};
    if (r.UserGuid.Valid) (*fields)["user.guid"] = r.UserGuid.GUID.String();
    if (r.Data.Path.Valid) (*fields)["url.path"] = r.Data.Path.String;
    if (r.Data.UserAgent.Valid) (*fields)["user_agent.original"] = r.Data.UserAgent.String;
  }
  return fields;
}

Status Hub::insertContentUsageHit(store::ContentHitRecord record) {
  std::optional<zqlog::Fields> fields = stampVisit(record);
  std::vector<store::ContentHitRecord> one;
  one.push_back(std::move(record));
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

void Hub::storeResourceHit(store::ResourceHitRecord record) {
  std::vector<store::ResourceHitRecord> one;
  one.push_back(std::move(record));
  if (Status st = store_->InsertResourceHits(std::move(one)); !st) {
    logger_->Errorf("Error writing instrumentation hits: %s", st.error());
  }
}

namespace {

// The hit's query moves to the visit: the hit's row has no column for it.
store::ContentHitRecord visitOf(store::ResourceHitRecord& record, const store::NullString& secFetchDest,
                                const store::NullString& secFetchSite) {
  store::ContentHitRecord visit;
  visit.UserGuid = record.UserGuid;
  visit.ContentGuid = record.AppGuid;
  visit.Data.Path = record.Path;
  visit.Data.Query = std::exchange(record.Query, {});
  visit.Data.UserAgent = record.UserAgent;
  visit.Data.SecFetchDest = secFetchDest;
  visit.Data.SecFetchSite = secFetchSite;
  return visit;
}

}  // namespace

void Hub::ResourceHit(store::ResourceHitRecord record, const store::NullString& secFetchDest,
                      const store::NullString& secFetchSite) {
  store::ContentHitRecord visit = visitOf(record, secFetchDest, secFetchSite);
  const bool counts = metrics_->Counts();
  const std::string guid = counts ? record.AppGuid.String() : std::string();
  const std::string user = counts ? UserGuidString(record.UserGuid) : std::string();
  // Each record goes straight into its queue while that has room (one lock,
  // no list made for it); only a full queue takes the waiting form.
  if (!store_->TryInsertResourceHit(record)) storeResourceHit(std::move(record));
  std::optional<zqlog::Fields> fields = stampVisit(visit);
  if (store_->TryInsertContentHit(visit)) {
    if (fields) logger_->WithFields(*fields)->Debugf("Recording content visit");
  } else {
    recordVisit(std::move(visit));
  }
  metrics_->ContentHit(guid, user);
}

void Hub::ResourceHit(store::ResourceHitRecord&& record, const store::NullString& secFetchDest,
                      const store::NullString& secFetchSite, const RunBlocking& blocking) {
  store::ContentHitRecord visit = visitOf(record, secFetchDest, secFetchSite);
  const bool counts = metrics_->Counts();
  const std::string guid = counts ? record.AppGuid.String() : std::string();
  const std::string user = counts ? UserGuidString(record.UserGuid) : std::string();
  if (!store_->TryInsertResourceHit(record)) {
    // The visit queues behind its hit, as on the waiting path.
    blocking([self = shared_from_this(), record = std::move(record), visit = std::move(visit), guid, user]() mutable {
      self->storeResourceHit(std::move(record));
      self->recordVisit(std::move(visit));
      self->metrics_->ContentHit(guid, user);
    });
    return;
  }
  std::optional<zqlog::Fields> fields = stampVisit(visit);
  if (!store_->TryInsertContentHit(visit)) {
    blocking([self = shared_from_this(), visit = std::move(visit), guid, user]() mutable {
      self->recordVisit(std::move(visit));
      self->metrics_->ContentHit(guid, user);
    });
    return;
  }
  if (fields) logger_->WithFields(*fields)->Debugf("Recording content visit");
  metrics_->ContentHit(guid, user);
}

store::BriscaAppUsage Hub::AppSessionStarted(const store::NullGUID& user, int64_t appId, const store::GUID& appGuid,
                                             const RequestFacts& facts) {
  store::BriscaAppUsage usage;
  if (auto started = store_->BriscaSessionStarted(user, appId, appGuid)) {
    usage = std::move(*started);
  } else {
    logger_->Errorf("Cannot write out brisca app usage start, continuing (error: %s)", started.error());
    usage = store::NewBriscaAppUsage(user, appId, appGuid, 0);
  }
  store::ContentHitRecord visit;
  visit.UserGuid = user;
  visit.ContentGuid = appGuid;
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
