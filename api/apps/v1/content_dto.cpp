#include "api/apps/v1/content_dto.h"

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "apps/paths.h"
#include "config/configuration.h"
#include "store/jobs.h"
#include "store/schedules.h"
#include "store/subscriptions.h"
#include "store/vanities.h"
#include "store/variants.h"
#include "util/json.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::api::apps::v1 {
namespace {

std::string timeText(store::TimePoint t) { return util::JSONQuote(util::FormatTime(t, util::kRFC3339, true)); }

// Members written in order as "key":value.
class object {
 public:
  void raw(std::string_view key, const std::string& json) {
    out_ += out_.empty() ? "{" : ",";
    out_ += util::JSONQuote(key) + ":" + json;
  }
  void text(std::string_view key, const std::string& s) { raw(key, util::JSONQuote(s)); }
  void text(std::string_view key, const store::NullString& s) { raw(key, s.Valid ? util::JSONQuote(s.String) : "null"); }
  void boolean(std::string_view key, bool b) { raw(key, b ? "true" : "false"); }
  void boolean(std::string_view key, const store::NullBool& b) { raw(key, b.Valid ? (b.Bool ? "true" : "false") : "null"); }
  void integer(std::string_view key, const store::NullInt64& n) { raw(key, n.Valid ? std::to_string(n.Int64) : "null"); }
  void int32(std::string_view key, const store::NullInt64& n) {
    raw(key, n.Valid ? std::to_string(static_cast<int32_t>(n.Int64)) : "null");
  }
  void seconds(std::string_view key, const store::NullInt64& ns) {
    raw(key, ns.Valid ? std::to_string(static_cast<int32_t>(ns.Int64 / 1'000'000'000)) : "null");
  }
  void number(std::string_view key, const store::NullFloat64& f) {
    raw(key, f.Valid && std::isfinite(f.Float64) ? util::FormatJSONFloat(f.Float64) : "null");
  }
  void guid(std::string_view key, const store::NullGUID& g) {
    raw(key, g.Valid && !g.GUID.IsNil() ? util::JSONQuote(g.GUID.String()) : "null");
  }
  void time(std::string_view key, store::TimePoint t) { raw(key, timeText(t)); }
  void time(std::string_view key, const store::NullTime& t) { raw(key, t.Valid ? timeText(t.Time) : "null"); }
  void decimal(std::string_view key, int64_t n) { raw(key, util::JSONQuote(std::to_string(n))); }
  void decimal(std::string_view key, const store::NullInt64& n) {
    raw(key, n.Valid ? util::JSONQuote(std::to_string(n.Int64)) : "null");
  }
  // The members written so far, without the braces.
  std::string inner() const { return out_.empty() ? std::string() : out_.substr(1); }
  std::string done() const { return out_.empty() ? "{}" : out_ + "}"; }

 private:
  std::string out_;
};

template <class T, class F>
std::string array(const std::vector<T>& items, F&& write) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ",";
    out += write(item);
  }
  return out + "]";
}

void scheduleMembers(object& o, const scheduleOutputDTO& s) {
  o.text("type", s.Type);
  o.raw("schedule", s.Schedule.MarshalJSON());
  o.time("next_run", s.NextRun);
  o.boolean("email", s.Email);
  o.text("timezone", s.Timezone);
  o.time("start_time", s.StartTime);
  o.time("end_time", s.EndTime);
  if (s.LastRun) {
    const scheduleLastRunOutputDTO& r = *s.LastRun;
    object run;
    run.text("job_key", r.JobKey);
    run.text("status", r.Status);
    run.time("scheduled_time", r.ScheduledTime);
    run.time("queued_time", r.QueuedTime);
    // Like the job record: a job that never started shows the zero time.
    run.raw("start_time", r.StartTime.Valid ? timeText(r.StartTime.Time) : "\"0001-01-01T00:00:00Z\"");
    run.time("end_time", r.EndTime);
    run.integer("run_duration_ms", r.RunDurationMs);
    run.integer("exit_code", r.ExitCode);
    o.raw("last_run", run.done());
  }
}

std::string scheduleJson(const contentScheduleOutputDTO& s) {
  object o;
  scheduleMembers(o, s);
  if (s.Variant) {
    object v;
    v.text("key", s.Variant->Key);
    v.text("name", s.Variant->Name);
    v.boolean("is_default", s.Variant->IsDefault);
    o.raw("variant", v.done());
  }
  return o.done();
}

std::string tagJson(const tagOutputDTO& t) {
  object o;
  o.decimal("id", t.Id);
  o.text("name", t.Name);
  o.decimal("parent_id", t.ParentId);
  o.time("created_time", t.CreatedTime);
  o.time("updated_time", t.UpdatedTime);
  return o.done();
}

std::vector<int64_t> idsOf(const std::vector<ContentOutputDTO>& dtos) {
  std::vector<int64_t> ids;
  ids.reserve(dtos.size());
  for (const auto& d : dtos) ids.push_back(d.Id);
  return ids;
}

}  // namespace

std::string ContentOutputDTO::Json() const {
  std::string out = "{" + Leading;
  auto add = [&out](std::string_view key, const std::string& json) {
    out += "," + util::JSONQuote(key) + ":" + json;
  };
  if (!VanityURL.empty()) add("vanity_url", util::JSONQuote(VanityURL));
  add("app_role", util::JSONQuote(Role));
  if (Bookmarked) add("bookmarked", *Bookmarked ? "true" : "false");
  if (Schedules) add("schedules", array(*Schedules, scheduleJson));
  add("id", util::JSONQuote(std::to_string(Id)));
  if (Tags) add("tags", array(*Tags, tagJson));
  if (Owner) {
    object o;
    o.text("guid", Owner->GUID.String());
    o.text("username", Owner->Username);
    o.text("first_name", Owner->FirstName);
    o.text("last_name", Owner->LastName);
    add("owner", o.done());
  }
  if (LastFailedJob) add("last_failed_job", LastFailedJob->Json());
  return out + "}";
}

std::string ScheduleOutputJson(const scheduleOutputDTO& schedule) {
  object o;
  scheduleMembers(o, schedule);
  return o.done();
}

std::string ContentListJson(const std::vector<ContentOutputDTO>& dtos) {
  return array(dtos, [](const ContentOutputDTO& d) { return d.Json(); });
}

void ClearRuntimeFields(store::AppRecord& app) {
  app.ServiceAccountName = {};
  app.DefaultImageName = {};
  app.DefaultEnvironmentGuid = {};
  app.EnvironmentGuid = {};
  app.ClusterName = {};
  app.ImageName = {};
  app.IsContainer = {};
  app.RVersion = {};
  app.PyVersion = {};
  app.ScrivelVersion = {};
  app.REnvironmentManagement = {};
  app.DefaultREnvironmentManagement = {};
  app.PyEnvironmentManagement = {};
  app.DefaultPyEnvironmentManagement = {};
}

ContentOutputDTO NewContentOutputDTO(const store::AppRecord& a, const store::GUID& ownerGUID,
                                     auth::authroles::AppRole appRole,
                                     const locations::ServerAddress& serverAddress) {
  auto cfg = config::Config();
  object o;
  o.text("guid", a.Guid.String());
  o.text("name", a.Name);
  o.text("title", a.Title);
  o.text("description", a.Description);
  o.text("access_type", a.AccessType);
  o.boolean("locked", a.Locked);
  o.text("locked_message", a.LockedMessage);
  o.seconds("connection_timeout", a.ConnectionTimeout);
  o.seconds("read_timeout", a.ReadTimeout);
  o.seconds("init_timeout", a.InitTimeout);
  o.seconds("idle_timeout", a.IdleTimeout);
  o.int32("max_processes", a.MaxProcesses);
  o.int32("min_processes", a.MinProcesses);
  o.int32("max_conns_per_process", a.MaxConnsPerProcess);
  o.number("load_factor", a.LoadFactor);
  o.integer("memory_request", a.MemoryRequest);
  o.integer("memory_limit", a.MemoryLimit);
  o.number("cpu_request", a.CPURequest);
  o.number("cpu_limit", a.CPULimit);
  o.integer("amd_gpu_limit", a.AMDGPULimit);
  o.integer("nvidia_gpu_limit", a.NvidiaGPULimit);
  o.text("service_account_name", a.ServiceAccountName);
  o.text("default_image_name", a.DefaultImageName);
  o.guid("default_environment_guid", a.DefaultEnvironmentGuid);
  o.time("created_time", a.Created);
  o.time("last_deployed_time", a.LastDeployed);
  o.decimal("bundle_id", a.BundleId);
  o.text("app_mode", worker::apptypes::AppModeToString(a.AppMode));
  o.text("content_category", a.ContentCategory);
  o.boolean("parameterized", a.HasParameters);
  o.guid("environment_guid", a.EnvironmentGuid);
  o.text("cluster_name", a.ClusterName);
  o.text("image_name", a.ImageName);
  if (cfg && cfg->EarlyAccess.Containerization) o.boolean("is_container", a.IsContainer);
  o.text("r_version", a.RVersion);
  o.text("py_version", a.PyVersion);
  o.text("scrivel_version", a.ScrivelVersion);
  o.boolean("r_environment_management", a.REnvironmentManagement);
  o.boolean("default_r_environment_management", a.DefaultREnvironmentManagement);
  o.boolean("py_environment_management", a.PyEnvironmentManagement);
  o.boolean("default_py_environment_management", a.DefaultPyEnvironmentManagement);
  o.text("run_as", a.RunAs);
  o.boolean("run_as_current_user", a.RunAsCurrentUser);
  o.boolean("metrics_collection_enabled", a.MetricsCollectionEnabled);
  o.boolean("trace_collection_enabled", a.TraceCollectionEnabled);
  o.text("owner_guid", ownerGUID.String());
  o.text("content_url", ::halyard::apps::ContentURL(a, serverAddress));
  o.text("dashboard_url", ::halyard::apps::DashboardURL(a, serverAddress));

  ContentOutputDTO d;
  d.Id = a.Id;
  d.Guid = a.Guid;
  d.Leading = o.inner();
  d.Role = auth::authroles::AppRoleAsString(appRole);
  return d;
}

std::string TagJson(const store::TagRecord& t) {
  return tagJson({t.Id, t.Name, t.ParentId, t.CreatedTime, t.UpdatedTime});
}

std::string TagListJson(const std::vector<store::TagRecord>& tags) {
  std::vector<tagOutputDTO> dtos;
  for (const store::TagRecord& t : tags) dtos.push_back({t.Id, t.Name, t.ParentId, t.CreatedTime, t.UpdatedTime});
  return array(dtos, tagJson);
}

Result<std::vector<ContentOutputDTO>> NewContentListOutputDTO(const std::vector<store::AuthAppRecord>& apps,
                                                              const auth::authroles::AuthRole& role,
                                                              const locations::ServerAddress& serverAddress) {
  const bool viewer = role == auth::authroles::AuthRoleViewer;
  std::vector<ContentOutputDTO> out;
  out.reserve(apps.size());
  for (const store::AuthAppRecord& item : apps) {
    store::AppRecord app = item.App;
    if (viewer) ClearRuntimeFields(app);
    auto appRole = item.Role.Role.empty() ? std::optional(auth::authroles::AppRole::None)
                                          : auth::authroles::AppRoleFromString(item.Role.Role);
    if (!appRole) return Unexpected(errors::New("Unrecognized app role."));
    out.push_back(NewContentOutputDTO(app, item.OwnerGuid, *appRole, serverAddress));
  }
  return out;
}

bool OwnerExpansionHidden(const auth::authroles::AuthRole& role) {
  auto cfg = config::Config();
  return cfg && cfg->Authorization.ViewersCanOnlySeeThemselves && role.Equal(auth::authroles::AuthRoleViewer);
}

Status fillTags(store::StatementRunner& db, std::vector<ContentOutputDTO>& dtos) {
  HY_TRY_ASSIGN(auto tags, store::TagsByAppIds(db, idsOf(dtos)));
  for (ContentOutputDTO& d : dtos) {
    std::vector<tagOutputDTO> list;
    if (auto it = tags.find(d.Id); it != tags.end()) {
      for (const store::TagRecord& t : it->second) {
        list.push_back({t.Id, t.Name, t.ParentId, t.CreatedTime, t.UpdatedTime});
      }
    }
    d.Tags = std::move(list);
  }
  return Ok();
}

void fillOwner(const std::vector<store::AuthAppRecord>& apps, std::vector<ContentOutputDTO>& dtos) {
  std::unordered_map<int64_t, ownerOutputDTO> owners;
  for (const store::AuthAppRecord& a : apps) {
    owners[a.App.Id] = {a.OwnerGuid, a.OwnerUsername, a.OwnerFirstName, a.OwnerLastName};
  }
  for (ContentOutputDTO& d : dtos) {
    if (auto it = owners.find(d.Id); it != owners.end()) d.Owner = it->second;
  }
}

Status fillVanityURLs(store::StatementRunner& db, const locations::ServerAddress& serverAddress,
                      std::vector<ContentOutputDTO>& dtos) {
  HY_TRY_ASSIGN(auto vanities, store::ListVanities(db));
  std::map<store::GUID, std::string> paths;
  for (const store::VanityRecord& v : vanities) paths[v.AppGuid] = v.PathPrefix;
  for (ContentOutputDTO& d : dtos) {
    if (auto it = paths.find(d.Guid); it != paths.end()) d.VanityURL = serverAddress.AddPathArgs(it->second, {});
  }
  return Ok();
}

Status fillBookmarkedFromStore(store::StatementRunner& db, int64_t userId, std::vector<ContentOutputDTO>& dtos) {
  if (dtos.empty()) return Ok();
  std::vector<store::GUID> guids;
  guids.reserve(dtos.size());
  for (const auto& d : dtos) guids.push_back(d.Guid);
  HY_TRY_ASSIGN(auto marked, store::GetBookmarkedGuids(db, userId, guids));
  const std::set<store::GUID> set(marked.begin(), marked.end());
  for (ContentOutputDTO& d : dtos) d.Bookmarked = set.contains(d.Guid);
  return Ok();
}

Status fillSchedules(store::StatementRunner& db, int64_t userId, std::vector<ContentOutputDTO>& dtos) {
  if (dtos.empty()) return Ok();
  HY_TRY_ASSIGN(auto schedules, store::ListSchedulesByAppIds(db, idsOf(dtos)));
  std::unordered_map<int64_t, std::vector<const store::ScheduleRecord*>> byApp;
  std::vector<store::VariantId> variantIds;
  std::set<store::VariantId> seen;
  for (const store::ScheduleRecord& s : schedules) {
    byApp[s.AppId].push_back(&s);
    if (seen.insert(s.VariantId).second) variantIds.push_back(s.VariantId);
  }
  HY_TRY_ASSIGN(auto variants, store::ListVariantsByIds(db, variantIds));
  std::map<store::VariantId, const store::Variant*> kept;
  for (const store::Variant& v : variants) {
    if (v.Visibility == store::VisibilityAdhoc) continue;
    if (v.Visibility == store::VisibilityPrivate && v.OwnerId != userId) continue;
    kept[v.Id] = &v;
  }
  HY_TRY_ASSIGN(auto jobs, store::GetLastScheduledJobsByVariantIds(db, variantIds));
  std::map<store::VariantId, const store::JobRecord*> lastJob;
  for (const store::JobRecord& j : jobs) lastJob[j.VariantId] = &j;

  // Built aside so that a failing schedule leaves every record as it was.
  std::vector<std::vector<contentScheduleOutputDTO>> lists(dtos.size());
  for (std::size_t i = 0; i < dtos.size(); ++i) {
    auto it = byApp.find(dtos[i].Id);
    if (it == byApp.end()) continue;
    for (const store::ScheduleRecord* s : it->second) {
      HY_TRY_ASSIGN(scheduleOutputDTO base, newScheduleOutputDTO(*s));
      auto v = kept.find(s->VariantId);
      if (v == kept.end()) continue;
      contentScheduleOutputDTO out;
      static_cast<scheduleOutputDTO&>(out) = std::move(base);
      out.Variant = scheduleVariantOutputDTO{v->second->Key.String(), v->second->Name, v->second->IsDefault};
      if (auto j = lastJob.find(s->VariantId); j != lastJob.end()) out.LastRun = newLastRunOutputDTO(*j->second);
      lists[i].push_back(std::move(out));
    }
  }
  for (std::size_t i = 0; i < dtos.size(); ++i) dtos[i].Schedules = std::move(lists[i]);
  return Ok();
}

Status fillFailingJobs(store::StatementRunner& db, const std::vector<store::JobRecord>& failingJobs,
                       const std::vector<store::AuthAppRecord>& apps, std::vector<ContentOutputDTO>& dtos) {
  std::unordered_map<int64_t, const store::JobRecord*> byApp;
  std::vector<store::VariantId> variantIds;
  std::set<store::VariantId> seen;
  for (const store::JobRecord& j : failingJobs) {
    byApp[j.AppId] = &j;
    if (j.VariantId.Int64() != 0 && seen.insert(j.VariantId).second) variantIds.push_back(j.VariantId);
  }
  std::map<store::VariantId, std::string> keys;
  if (!variantIds.empty()) {
    HY_TRY_ASSIGN(auto variants, store::ListVariantsByIds(db, variantIds));
    for (const store::Variant& v : variants) keys[v.Id] = v.Key.String();
  }
  for (std::size_t i = 0; i < dtos.size() && i < apps.size(); ++i) {
    auto it = byApp.find(dtos[i].Id);
    if (it == byApp.end()) continue;
    auto key = keys.find(it->second->VariantId);
    dtos[i].LastFailedJob = jobs::v1::NewJobDTO(*it->second, apps[i].App, key == keys.end() ? "" : key->second);
  }
  return Ok();
}

Result<scheduleOutputDTO> newScheduleOutputDTO(const store::ScheduleRecord& schedule) {
  HY_TRY_ASSIGN(auto rules, schedule::schedutil::ToRFC5545(zqlog::DefaultLogger(), &schedule));
  scheduleOutputDTO out;
  out.Type = schedule.Type;
  out.Schedule = std::move(rules);
  out.NextRun = schedule.NextRun;
  if (schedule.EndTime.Valid && schedule.EndTime.Time < std::chrono::system_clock::now()) out.NextRun = {};
  out.Email = schedule.Email;
  out.Timezone = schedule.Timezone;
  out.StartTime = schedule.StartTime;
  out.EndTime = schedule.EndTime;
  return out;
}

scheduleLastRunOutputDTO newLastRunOutputDTO(const store::JobRecord& job) {
  scheduleLastRunOutputDTO r;
  r.JobKey = job.Key.String();
  if (job.Status == store::JobStatus::JobStatusActive) {
    r.Status = job.PPid.Valid || job.RemoteId.Valid ? "running" : "queued";
  } else {
    r.Status = job.ExitCode.Valid && job.ExitCode.Int64 == 0 ? "success" : "failure";
  }
  r.ScheduledTime = job.ScheduledTime;
  r.QueuedTime = job.QueuedTime;
  r.StartTime = job.StartTime;
  r.EndTime = job.EndTime;
  if (job.EndTime.Valid) {
    const auto start = job.StartTime.Valid ? job.StartTime.Time : store::TimePoint{};
    r.RunDurationMs = {
        std::chrono::duration_cast<std::chrono::milliseconds>(job.EndTime.Time - start).count(), true};
  }
  r.ExitCode = job.ExitCode;
  return r;
}

}  // namespace halyard::api::apps::v1
