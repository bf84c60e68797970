#include "api/apps/v1/content_dto.h"

#include <cmath>

#include "apps/paths.h"
#include "config/configuration.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace halyard::api::apps::v1 {
namespace {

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
  void time(std::string_view key, store::TimePoint t) {
    raw(key, util::JSONQuote(util::FormatTime(t, util::kRFC3339, true)));
  }
  std::string done() { return out_.empty() ? "{}" : out_ + "}"; }

 private:
  std::string out_;
};

}  // namespace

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

std::string NewContentOutputDTO(const store::AppRecord& a, const store::GUID& ownerGUID,
                                auth::authroles::AppRole appRole, const locations::ServerAddress& serverAddress) {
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
  o.raw("bundle_id", a.BundleId.Valid ? util::JSONQuote(std::to_string(a.BundleId.Int64)) : "null");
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
  o.text("app_role", auth::authroles::AppRoleAsString(appRole));
  o.text("id", std::to_string(a.Id));
  return o.done();
}

}  // namespace halyard::api::apps::v1
