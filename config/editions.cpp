#include "config/editions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "config/configuration.h"
#include "config/defaults.h"
#include "config/git_settings.h"
#include "config/schema/key_table.h"
#include "project/project.h"
#include "util/fmt.h"
#include "util/hostname.h"
#include "zqlog/logger.h"

namespace halyard::config {
namespace {

// Sets one key from its text form, as a file line would. An unknown key is a
// defect of this table, not of the input.
Status set(void* root, std::string_view section, std::string_view field, std::string_view text,
           const std::string& entry = "") {
  const SectionInfo* s = FindSection(SectionTable(), section);
  const KeyInfo* k = s ? FindKey(*s, field) : nullptr;
  if (k == nullptr) throw std::logic_error(Sprintf("edition default names no setting %s.%s", section, field));
  void* sec = s->kind == SectionKind::kNamed ? s->entry(root, entry, true) : s->plain(root);
  Status st = k->ops->fromFile(k->get(sec), text, false);
  if (!st) return Unexpected(Errorf("edition default %s.%s: %w", section, field, st.error()));
  return Ok();
}

// The engine's server-wide scheduler entry; every other field is zero.
SchedulerConfig engineScheduler() {
  SchedulerConfig c{};
  c.MaxProcesses = 3;
  c.MinProcesses = 0;
  c.MaxConnsPerProcess = 20;
  c.LoadFactor = 0.5;
  c.InitTimeout = Duration(halyard::Duration(std::chrono::seconds(60)));
  c.IdleTimeout = Duration(halyard::Duration(std::chrono::seconds(5)));
  c.MinProcessesLimit = 10;
  c.MaxProcessesLimit = 20;
  c.ConnectionTimeout = Duration(halyard::Duration(std::chrono::hours(1)));
  c.ReadTimeout = Duration(halyard::Duration(std::chrono::hours(1)));
  return c;
}

}  // namespace

Result<std::shared_ptr<Configuration>> NewDefaultOnPremisesConfiguration() {
  // The catalogue's computed defaults take the node name, the Kubernetes and
  // haste variables (removing them) and the temporary directory.
  auto cfg = std::make_shared<Configuration>();
  Sections& r = *cfg;
  HY_TRY(ApplyCatalogueDefaults(r));
  SetSchedulerUnset(r.Default_Scheduler);
  HY_TRY(SeedServerSchedulers(r.Scheduler));
  cfg->SetLogger(zqlog::DefaultLogger());
  cfg->SetExecer(NewSysExecer());
  return cfg;
}

Result<std::shared_ptr<Configuration>> NewDefaultEngineConfiguration() {
  HY_TRY_ASSIGN(std::string host, util::Hostname());
  auto cfg = std::make_shared<Configuration>();
  Sections& r = *cfg;
  HY_TRY(set(&r, "Server", "NodeName", host));
  const char* rConfig = std::getenv("R_CONFIG_ACTIVE");
  HY_TRY(set(&r, "R", "ConfigActive", rConfig ? rConfig : "briscaapps"));
  const char* profile = std::getenv("SCRIVEL_PROFILE");
  HY_TRY(set(&r, "Scrivel", "Profile", profile ? profile : "briscaapps"));
  HY_TRY(set(&r, "Server", "TempDir", TempDirDefault()));
  struct Value {
    const char* section;
    const char* field;
    const char* text;
  };
  static const Value kEngine[] = {
      {"Server", "PreloadApps", "true"},
      {"Server", "CompilationConcurrency", "1"},
      {"Server", "ForwardWorkers", "true"},
      {"Server", "EmailProvider", "none"},
      {"Server", "FrameOptionsContent", "NONE"},
      {"Server", "DashboardPath", "/halyard"},
      {"Server", "AppURIType", "ID_AND_GUID"},
      {"Server", "VariantURIType", "ID_AND_KEY"},
      {"Server", "SenderEmailDisplayName", "Orvane Halyard"},
      {"Server", "RemoveHalyardEnvVars", "true"},
      {"R", "Enabled", "true"},
      {"R", "PackageManager", "none"},
      {"Client", "ReconnectTimeout", "15s"},
      {"Client", "MimeTypePrefixes", "text/"},
      {"Client", "MimeTypePrefixes", "image/"},
      {"Client", "MimeTypePrefixes", "application/pdf"},
      {"Database", "Provider", "SQLite"},
      {"Postgres", "AdvisoryLockId", "18374646469317"},
      {"Password", "WebSudoMode", "true"},
      {"Password", "WebSudoModeDuration", "5m"},
      {"Default_LDAP", "RegisterOnFirstLogin", "true"},
      {"PAM", "RegisterOnFirstLogin", "true"},
      {"ProxyAuth", "RegisterOnFirstLogin", "true"},
      {"OAuth2", "RegisterOnFirstLogin", "true"},
      {"SAML", "RegisterOnFirstLogin", "true"},
      {"PAM", "Service", "halyard-engine"},
      {"ProxyAuth", "UsernameHeader", "X-Auth-Username"},
      {"OAuth2", "EmailClaim", "email"},
      {"SAML", "IdPAttributeProfileGroups", "true"},
      {"Authentication", "PassthroughCredsHeader", "true"},
      {"Authorization", "UserInfoEditableBy", "AdminAndSelf"},
      {"Authorization", "UserGroups", "true"},
      {"Authorization", "MaxIncrementalUsername", "100"},
      {"Applications", "BriscaErrorSanitization", "true"},
      {"Applications", "BriscaIsolation", "true"},
      {"Applications", "BriscaSessionsProxyHeaders", "true"},
      {"Applications", "InitializationErrorMessage", "Contact the author for more information."},
      {"Applications", "AdHocVariantSweepFrequency", "24h"},
      {"Applications", "AdHocVariantSweepAge", "7d"},
      {"Applications", "DisconnectDelay", "45s"},
      {"Applications", "HeartbeatDelay", "25s"},
      {"Applications", "TokenLifetime", "30s"},
      {"Applications", "DeferSessionCreation", "true"},
      {"Applications", "MinimumPandoc2ProsedownVersion", "1.9"},
      {"Applications", "MinimumPandoc211ProsedownVersion", "2.5"},
      {"Applications", "MaxAppImageSize", "10000000"},
      {"Applications", "DisabledProtocols", "htmlfile"},
      {"Applications", "DisabledProtocols", "xdr-streaming"},
      {"Applications", "DisabledProtocols", "xdr-polling"},
      {"Applications", "InheritSystemEnvVars", "true"},
      {"Applications", "RuntimePortExpiration", "0s"},
      {"Applications", "RuntimePortAttempts", "1"},
      {"HTTP", "NoWarning", "true"},
      {"HTTPS", "StrictTransportSecurityMaxAge", "30d"},
      {"Debug", "Stacks", "true"},
      {"Debug", "EnforceXSRF", "true"},
      {"Debug", "DetectStalls", "true"},
      {"Debug", "ShutdownOnStall", "true"},
      {"Debug", "StallCheckFrequency", "1m"},
      {"Debug", "StallThreshold", "10m"},
      {"CORS", "Enabled", "false"},
      {"CORS", "EnforceWebsocketOrigin", "true"},
      {"Logging", "ServiceLog", "STDERR"},
      {"Logging", "ServiceLogLevel", "INFO"},
      {"Logging", "ServiceLogFormat", "JSON"},
      {"Default_OTLPEndpoint", "Logs", "true"},
      {"Default_OTLPEndpoint", "Traces", "true"},
      {"Default_OTLPEndpoint", "Metrics", "true"},
  };
  for (const Value& v : kEngine) HY_TRY(set(&r, v.section, v.field, v.text));
  SetSchedulerUnset(r.Default_Scheduler);
  r.Scheduler.clear();
  r.Scheduler.emplace("", engineScheduler());
  cfg->SetLogger(zqlog::DefaultLogger());
  return cfg;
}

}  // namespace halyard::config
