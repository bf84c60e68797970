// The usage records of the instrumentation database: server runs with
// their heartbeats, interactive-application sessions, hits on rendered and
// static content, visits to content, user logins and bundle build timings.
// The operations take the InstrumentationStore, which remembers the id of
// this process's run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/guid.h"
#include "store/null_types.h"
#include "store/paging/paging.h"
#include "store/store.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "util/value.h"

namespace halyard::store {

// One server run on one host (a row of server_uptime, without its active
// flag).
struct ServerUptimeInfo {
  int64_t Id = 0;
  std::string HostKey;
  TimePoint Start{};
  TimePoint LastHeartbeat{};  // the exit time after a clean exit
  bool ExitedNormally = false;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &ServerUptimeInfo::Id, "id", "id"),
                      util::Column("HostKey", &ServerUptimeInfo::HostKey, "host_key", "host_key"),
                      util::Column("Start", &ServerUptimeInfo::Start, "start", "start"),
                      util::Column("LastHeartbeat", &ServerUptimeInfo::LastHeartbeat, "last_heartbeat", "last_heartbeat"),
                      util::Column("ExitedNormally", &ServerUptimeInfo::ExitedNormally, "exited_normally",
                                   "exited_normally")};
  }
};

// One interactive-application session; Ended is NULL while it runs.
struct BriscaAppUsage {
  int64_t Id = 0;
  NullGUID UserGuid;
  int64_t AppId = 0;
  TimePoint Started{};
  NullTime Ended;
  NullInt64 ServerUptimeId;
  GUID AppGuid;
  int64_t DataVersion = 0;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &BriscaAppUsage::Id, "id", "id"),
                      util::Column("UserGuid", &BriscaAppUsage::UserGuid, "user_guid", "user_guid"),
                      util::Column("AppId", &BriscaAppUsage::AppId, "app_id", "-"),
                      util::Column("Started", &BriscaAppUsage::Started, "started", "started"),
                      util::Column("Ended", &BriscaAppUsage::Ended, "ended", "ended"),
                      util::Column("ServerUptimeId", &BriscaAppUsage::ServerUptimeId, "server_uptime_id", "-"),
                      util::Column("AppGuid", &BriscaAppUsage::AppGuid, "app_guid", "app_guid"),
                      util::Column("DataVersion", &BriscaAppUsage::DataVersion, "data_version", "data_version")};
  }
  // "{id: 1, userGuid: <nil>, appGuid: ..., started: ..., ended: <nil>,
  // uptimeId: 3}" for logs, times in RFC 3339 to the second.
  std::string String() const;
};

// A hit on a rendered document or static content. Query is not stored:
// records read back carry it null.
struct ResourceHitRecord {
  int64_t Id = 0;
  NullGUID UserGuid;
  int64_t AppId = 0;
  NullVariantId VariantId;
  TimePoint HitTime{};
  GUID AppGuid;
  NullVariantKey VariantKey;
  NullInt64 RenderingId;
  NullInt64 BundleId;
  NullString Path;
  NullString Query;
  int64_t DataVersion = 0;
  NullString UserAgent;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &ResourceHitRecord::Id, "id", "id"),
                      util::Column("UserGuid", &ResourceHitRecord::UserGuid, "user_guid", "user_guid"),
                      util::Column("AppId", &ResourceHitRecord::AppId, "app_id", "-"),
                      util::Column("VariantId", &ResourceHitRecord::VariantId, "variant_id", "-"),
                      util::Column("HitTime", &ResourceHitRecord::HitTime, "hit_time", "hit_time"),
                      util::Column("AppGuid", &ResourceHitRecord::AppGuid, "app_guid", "app_guid"),
                      util::Column("VariantKey", &ResourceHitRecord::VariantKey, "variant_key", "variant_key"),
                      util::Column("RenderingId", &ResourceHitRecord::RenderingId, "rendering_id", "rendering_id"),
                      util::Column("BundleId", &ResourceHitRecord::BundleId, "bundle_id", "bundle_id"),
                      util::Column("Path", &ResourceHitRecord::Path, "path", "path"),
                      util::Field("Query", &ResourceHitRecord::Query, "query"),
                      util::Column("DataVersion", &ResourceHitRecord::DataVersion, "data_version", "data_version"),
                      util::Column("UserAgent", &ResourceHitRecord::UserAgent, "user_agent", "user_agent")};
  }
};

// The request facts of a content visit. Stored as a JSON object with the
// five keys in this order, each a string or null.
struct ContentHitData {
  NullString Path;
  NullString Query;
  NullString UserAgent;
  NullString SecFetchDest;
  NullString SecFetchSite;

  [[nodiscard]] Result<SqlValue> Value() const;
  // Bytes or text are read as JSON (what does not decode stays null); any
  // other value, NULL too, fails with "Could not scan new content hit
  // data; Unsupported type: %T".
  [[nodiscard]] Status Scan(const SqlValue& v);
  std::string MarshalJSON() const;
  // The text of MarshalJSON, appended to out.
  void AppendJSON(std::string& out) const;
};

struct ContentHitRecord {
  int64_t Id = 0;
  NullGUID UserGuid;
  GUID ContentGuid;
  TimePoint Timestamp{};
  ContentHitData Data;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &ContentHitRecord::Id, "id", "id"),
                      util::Column("UserGuid", &ContentHitRecord::UserGuid, "user_guid", "user_guid"),
                      util::Column("ContentGuid", &ContentHitRecord::ContentGuid, "content_guid", "content_guid"),
                      util::Column("Timestamp", &ContentHitRecord::Timestamp, "timestamp", "timestamp"),
                      util::Column("Data", &ContentHitRecord::Data, "raw_data", "data")};
  }
};

struct UserLoginInfo {
  int64_t Id = 0;
  GUID UserGuid;
  TimePoint LoginTime{};

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &UserLoginInfo::Id, "id", "id"),
                      util::Column("UserGuid", &UserLoginInfo::UserGuid, "user_guid", "user_guid"),
                      util::Column("LoginTime", &UserLoginInfo::LoginTime, "login_time", "login_time")};
  }
};

// How long one bundle build took.
struct BundleBuildMetric {
  int64_t Id = 0;
  int64_t BundleId = 0;
  int64_t AppId = 0;
  GUID AppGuid;
  int32_t AppMode = 0;
  TimePoint BundleCreatedTime{};
  TimePoint BuildStartedAt{};
  int64_t BuildDurationRaw = 0;  // nanoseconds

  static constexpr auto Fields() {
    return std::tuple{
        util::Column("Id", &BundleBuildMetric::Id, "id", "id"),
        util::Column("BundleId", &BundleBuildMetric::BundleId, "bundle_id", "bundle_id"),
        util::Column("AppId", &BundleBuildMetric::AppId, "app_id", "app_id"),
        util::Column("AppGuid", &BundleBuildMetric::AppGuid, "app_guid", "app_guid"),
        util::Column("AppMode", &BundleBuildMetric::AppMode, "app_mode", "app_mode"),
        util::Column("BundleCreatedTime", &BundleBuildMetric::BundleCreatedTime, "bundle_created_time",
                     "bundle_created_time"),
        util::Column("BuildStartedAt", &BundleBuildMetric::BuildStartedAt, "build_started_at", "build_started_at"),
        util::Column("BuildDurationRaw", &BundleBuildMetric::BuildDurationRaw, "build_duration", "build_duration")};
  }
  Duration BuildDuration() const { return Duration(BuildDurationRaw); }
};

// Page requests of the cursor-paged readers.
struct GetBriscaAppUsageParams {
  std::vector<GUID> AppGuids{};
  int32_t MinDataVersion = 0;
  NullTime From{};
  NullTime To{};
  int32_t Limit = 0;
  bool First = false;
  NullInt64 Previous{};
  NullInt64 Next{};
  bool Last = false;
  bool AscOrder = false;
};

struct GetResourceHitsParams {
  std::vector<GUID> AppGuids{};
  int32_t MinDataVersion = 0;
  NullString UserAgent{};
  NullTime From{};
  NullTime To{};
  int32_t Limit = 0;
  bool First = false;
  NullInt64 Previous{};
  NullInt64 Next{};
  bool Last = false;
  bool AscOrder = false;
};

struct ContentHitsFilters {
  NullTime From{};
  NullTime To{};
};

// One page and the cursors around it.
template <class T>
struct UsagePage {
  std::vector<T> Records;
  paging::Cursors Cursors;
};

// A session record started now for the run serverUptimeId, not stored.
BriscaAppUsage NewBriscaAppUsage(const NullGUID& user, int64_t appId, const GUID& appGuid, int64_t serverUptimeId);
// Stores a new session of this store's run and returns it with its id.
[[nodiscard]] Result<BriscaAppUsage> BriscaSessionStarted(InstrumentationStore& db, const NullGUID& user,
                                                          int64_t appId, const GUID& appGuid);
// Ends the session now (record.Ended is set either way);
// ErrorNoRowsAffected when its row is gone.
[[nodiscard]] Status BriscaSessionEnded(InstrumentationStore& db, BriscaAppUsage& record);
[[nodiscard]] Result<BriscaAppUsage> GetBriscaAppUsage(InstrumentationStore& db, int64_t id);
// Ends every still open session of the run at end; the number ended.
[[nodiscard]] Result<int64_t> BriscaAppUsageForceEndedByServer(InstrumentationStore& db, int64_t serverUptimeId,
                                                               TimePoint end);
// A page of sessions. With From, sessions that started before it are kept
// while they run or when they ended after it; with To, a running session
// is not kept.
[[nodiscard]] Result<UsagePage<BriscaAppUsage>> GetPageOfBriscaAppUsage(InstrumentationStore& db,
                                                                        const GetBriscaAppUsageParams& params);

// A negative duration is stored as 0.
[[nodiscard]] Status RecordBundleBuildMetric(InstrumentationStore& db, storetypes::BundleId bundleId, int64_t appId,
                                             const GUID& appGuid, int32_t appMode, TimePoint bundleCreated,
                                             TimePoint buildStarted, Duration duration);
// Builds that started between start and end, both included, oldest first.
[[nodiscard]] Result<std::vector<BundleBuildMetric>> ListBundleBuildMetrics(InstrumentationStore& db,
                                                                            TimePoint start, TimePoint end);

// Stores the hits all or none; an empty list is an error. batchRows: the
// usual size of the caller's batches (at most 512 counts), which then each
// take one statement.
[[nodiscard]] Status InsertResourceHits(InstrumentationStore& db, const std::vector<ResourceHitRecord>& hits,
                                        size_t batchRows = 0);
// The same for n hits held in other records: hit(i) is the i-th.
[[nodiscard]] Status InsertResourceHits(InstrumentationStore& db, size_t n,
                                        const std::function<const ResourceHitRecord&(size_t)>& hit,
                                        size_t batchRows = 0);
[[nodiscard]] Result<UsagePage<ResourceHitRecord>> GetPageOfResourceHits(InstrumentationStore& db,
                                                                         const GetResourceHitsParams& params);
// Stores the visits all or none, as InsertResourceHits does.
[[nodiscard]] Status InsertContentHits(InstrumentationStore& db, const std::vector<ContentHitRecord>& hits,
                                       size_t batchRows = 0);
// The visits of the content (any content when the list is empty) within
// the bounds that are set; unordered.
[[nodiscard]] Result<std::vector<ContentHitRecord>> GetContentHits(InstrumentationStore& db,
                                                                   const std::vector<GUID>& contentGuids,
                                                                   const ContentHitsFilters& filters);

// Records this run's start on hostKey and remembers its id in the store
// (0 when the insert failed).
[[nodiscard]] Result<int64_t> ServerStarted(InstrumentationStore& db, std::string_view hostKey);
[[nodiscard]] Status ServerHeartbeat(InstrumentationStore& db, int64_t id, TimePoint t);
// A clean exit at t: no longer active.
[[nodiscard]] Status ServerExited(InstrumentationStore& db, int64_t id, TimePoint t);
// Deactivates every run of the host (after an unclean stop).
[[nodiscard]] Status ServerForceExited(InstrumentationStore& db, std::string_view hostKey);
[[nodiscard]] Result<ServerUptimeInfo> GetServerUptimeForId(InstrumentationStore& db, int64_t id);
// The host's active run, if any; more than one is an error.
[[nodiscard]] Result<std::optional<ServerUptimeInfo>> GetServerUptimeActive(InstrumentationStore& db,
                                                                            std::string_view hostKey);
int64_t GetCurrentServerUptimeId(const InstrumentationStore& db);

[[nodiscard]] Result<int64_t> UserLoggedIn(InstrumentationStore& db, const GUID& user);
[[nodiscard]] Result<UserLoginInfo> GetUserLoginForId(InstrumentationStore& db, int64_t id);

}  // namespace halyard::store
