/*
 * Builds four settings documents as JSON from the current configuration, the user store, the login
 * provider, branding and mail. A factory makes a new endpoint for each call, so what Setup learns
 * about the caller stays with that one instance until Handle reads it. The main document answers
 * everybody and blanks the members a caller may not see, the applications and scheduler documents
 * refuse anonymous callers, and the public one never looks at the caller. The small helpers at the
 * top hold the rules that decide individual members, several of them shared between documents.
 */
#include "api/serversettings/server_settings.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "auth/authroles/auth_role.h"
#include "config/accessors.h"
#include "config/scheduler.h"
#include "config/schema/key_table.h"
#include "project/project.h"
#include "store/users.h"
#include "users/usernames/usernames.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/snake_case.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::api::serversettings {

namespace {

using json = nlohmann::ordered_json;

// Integer division drops any fraction: 1.5 s, held as 1'500'000'000 ns, gives 1, and anything
// under a second gives 0.
int64_t wholeSeconds(const config::Duration& d) { return d.Get().ns / 1'000'000'000; }

// The user is tested first, so a caller who is not signed in fails here whatever Role holds.
bool atLeastPublisher(const apicontext::ContainsUser& caller) {
  return caller.User && caller.Role.MoreThanOrEqual(auth::authroles::AuthRolePublisher);
}

// Tests for equality where atLeastPublisher tests for a minimum, so only the administrator role
// itself passes.
bool administrator(const apicontext::ContainsUser& caller) {
  return caller.User && caller.Role == auth::authroles::AuthRoleAdministrator;
}

// The password provider lets anyone register while self registration is
// on, and the first account register itself while no user exists.
Result<bool> selfRegistration(const config::Configuration& cfg, store::Store& db) {
  // With another provider the password settings have no say and the answer is false. The store is
  // asked only when the switch is off, so a store failure can surface only in that case.
  if (!config::IsPassword(cfg.Authentication)) return false;
  if (cfg.Password.SelfRegistration) return true;
  return store::NoUsers(db);
}

// Returns the name as a string of its own, so callers need not hold on to the provider's
// validator. A provider error is passed on for the endpoint to report.
Result<std::string> usernameValidator(auth::authcontext::AuthProvider& provider) {
  HY_TRY_ASSIGN(const users::usernames::UsernameValidator* validator, provider.UsernameValidator());
  return std::string(validator->Name());
}

json prohibitedUsernames() {
  json names = json::array();
  for (std::string_view n : users::usernames::ProhibitedUsernames) names.push_back(n);
  return names;
}

// Creates a sender just to ask it. A factory that yields none counts as mail not being configured,
// not as an error of the request.
bool mailConfigured(const mailsender::MailSenderFactory& msf) {
  auto sender = msf.Create();
  return sender && sender->IsConfigured();
}

// The launcher's Kubernetes flag counts only while the launcher is enabled; Kubernetes.Enabled is
// enough by itself.
bool onKubernetes(const config::Configuration& cfg) {
  return (cfg.Launcher.Enabled && cfg.Launcher.Kubernetes) || cfg.Kubernetes.Enabled;
}

std::string executionType(const config::Configuration& cfg) {
  // Local is tested first and wins when both launcher flags are set. onKubernetes still answers
  // true in that case, so the diagnostics member, which asks it directly, does not follow this
  // choice.
  if (cfg.Launcher.Enabled && cfg.Launcher.Local) return "launcher-local";
  if (onKubernetes(cfg)) return "launcher-kubernetes";
  return "native";
}

// Both deprecated switches are documented as on when unset; RRD follows the
// main switch unless set itself.
bool metricsRRDEnabled(const config::MetricsConfig& m) {
  const bool enabled = m.EnabledDeprecated.value_or(true);
  // With the main switch off the result is false even if RRD is set to true. With it on, an unset
  // RRD gives true and an explicit false gives false.
  return enabled && m.RRDEnabledDeprecated.value_or(enabled);
}

json runtimes(const config::Configuration& cfg) {
  json list = json::array();
  if (cfg.R.Enabled) list.push_back("R");
  if (cfg.Python.Enabled) list.push_back("Python");
  if (cfg.Scrivel.Enabled) list.push_back("Scrivel");
  if (cfg.TensorFlow.Enabled) list.push_back("TensorFlow");
  return list;
}

json galleryFeeds(const config::Configuration& cfg) {
  json feeds = json::array();
  // The gallery switch and the address govern the default entry alone. The configured feeds below
  // are listed even while the gallery is off.
  if (cfg.Server.GalleryEnabled && !cfg.Server.GalleryDefaultFeedURL.empty()) {
    feeds.push_back({{"id", "default"},
                     {"name", "Orvane Halyard Gallery"},
                     {"description", "Official extensions for Halyard"},
                     {"url", cfg.Server.GalleryDefaultFeedURL},
                     {"repo", kDefaultGalleryFeedRepo}});
  }
  for (const auto& [name, feed] : cfg.GalleryFeed) {
    feeds.push_back(
        {{"id", name}, {"name", feed.Name}, {"description", feed.Description}, {"url", feed.URL}, {"repo", feed.Repo}});
  }
  return feeds;
}

// The section's boolean switches through the key table, so a switch added
// to the catalogue shows up here without code; keys sorted.
template <class Section>
json switches(const Section& section, std::string_view name, bool onlyTrue) {
  // This type keeps its keys sorted, whereas the file's json alias keeps insertion order.
  // Collecting here and copying across at the end gives an ordered document whose members happen
  // to be alphabetical, whatever order the key table has.
  nlohmann::json out = nlohmann::json::object();  // sorted keys
  const config::SectionInfo* info = config::FindSection(config::SectionTable(), name);
  // A section name the table does not know gives an empty object, so a misspelt name shows up as
  // missing switches and not as a failure.
  if (info == nullptr) return json::object();
  Section copy = section;  // the accessors hand out writable pointers
  for (const config::KeyInfo& key : info->Keys()) {
    // The cast below reads the field as a bool, so this kind check has to come first. A key
    // without ops has no kind to test and is passed over.
    if (key.ops == nullptr || key.ops->kindName != "bool") continue;
    const bool on = *static_cast<const bool*>(key.get(&copy));
    if (onlyTrue && !on) continue;
    // The member name is derived from the field name, so ShareLink becomes share_link; renaming a
    // field changes the reply.
    out[util::SnakeCase(key.field)] = on;
  }
  json ordered = json::object();
  for (const auto& [k, v] : out.items()) ordered[k] = v;
  return ordered;
}

// Turns the caller's widest permitted access type into the list of choices from that one down to
// "acl". Administrators have a limit of their own, which may be narrower than everybody else's: a
// limit of "logged_in" gives logged_in and acl.
json accessTypes(const config::Configuration& cfg, const apicontext::ContainsUser& caller) {
  const std::string& limit =
      config::GetMostPermissiveAccessType(cfg.Applications, administrator(caller) ? "administrator" : "").String();
  if (limit == "all") return {"all", "logged_in", "acl"};
  if (limit == "logged_in") return {"logged_in", "acl"};
  if (limit == "acl") return {"acl"};
  // An unrecognised limit gives JSON null, which a client can tell apart from a list.
  return nullptr;
}

ApiResult jsonReply(const json& j) {
  ApiResult r;
  r.Json = RawJSONValue(util::MarshalJSON(j));
  return r;
}

ApiResult errorReply(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// The provider's attributes as the settings document lists them.
json providerAttributes(auth::authcontext::AuthProvider& provider) {
  // Goes through the provider's own JSON text, so the member names are whatever it writes. The
  // parser throws on text that is not valid JSON.
  return json::parse(provider.Attributes().MarshalJSON());
}

// Open to every caller: Authorize lets all through, and Handle protects members by giving them
// neutral values instead. A withheld text is "", a number 0, a switch false and the runtimes list
// [], so the set of members does not change with the role. Handle depends on caller_ and scheme_,
// which Setup fills.
class serverSettingsEndpoint final : public router::invoker::Invoker {
 public:
  serverSettingsEndpoint(std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<store::Store> store,
                         std::shared_ptr<auth::authcontext::AuthProvider> provider,
                         std::shared_ptr<const mailsender::MailSenderFactory> msf)
      : branding_(std::move(brandingService)),
        store_(std::move(store)),
        provider_(std::move(provider)),
        msf_(std::move(msf)) {}

  Status Setup(const Context& ctx) override {
    caller_.Setup(ctx);
    HY_TRY_ASSIGN(locations::ServerAddress address, apicontext::ServerAddress(ctx));
    // Kept for http_warning, which depends on how this request reached the server.
    scheme_ = address.Scheme;
    return {};
  }
  Status Authorize() override { return {}; }

  ApiResult Handle() override {
    // Held for the whole of Handle: s and a below are references into this configuration, and one
    // reply should not mix values from two of them.
    auto cfg = config::Config();
    // The two lookups that can fail come before any member is written, so a failure replaces the
    // whole reply.
    auto self = selfRegistration(*cfg, *store_);
    if (!self) return errorReply(self.error());
    auto validator = usernameValidator(*provider_);
    if (!validator) return errorReply(validator.error());
    const bool signedIn = caller_.User.has_value();
    const bool publisher = atLeastPublisher(caller_);
    const bool admin = administrator(caller_);
    const bool showVersion = signedIn && !cfg->Server.HideVersion;
    const auto& s = cfg->Server;
    const auto& a = cfg->Applications;

    json auth = providerAttributes(*provider_);
    // Written after the provider's attributes were loaded, so these values win if the provider
    // uses the same names.
    auth["name"] = cfg->Authentication.Name;
    auth["notice"] = cfg->Authentication.Notice;
    auth["warning_delay"] = wholeSeconds(cfg->Authentication.WarningDelay);
    auth["API_key_auth"] = cfg->Authentication.APIKeyAuth;

    json j;
    j["hostname"] = showVersion ? s.NodeName : "";
    j["version"] = showVersion ? project::Version() : "";
    j["build"] = showVersion ? project::Build() : "";
    j["about"] = showVersion ? project::ServerFullDisplayName() : "";
    j["authentication"] = std::move(auth);
    j["deprecated_settings"] = admin && cfg->UsesDeprecatedSettings();
    j["deprecated_settings_ui_warning"] = admin && s.DeprecatedSettingsUIWarning;
    j["viewers_can_request_privileges"] = cfg->Authorization.ViewersCanRequestPrivileges;
    j["mail_all"] = s.MailAll;
    j["mail_configured"] = mailConfigured(*msf_);
    j["public_warning"] = s.PublicWarning;
    j["logged_in_warning"] = s.LoggedInWarning;
    j["logout_url"] = provider_->LogoutUrl();
    j["metrics_rrd_enabled"] = metricsRRDEnabled(cfg->Metrics);
    j["metrics_dashboard_url"] = publisher ? cfg->Metrics.DashboardURL : "";
    j["metrics_instrumentation"] = cfg->Metrics.Instrumentation;
    j["customized_landing"] = !s.LandingDir.empty();
    j["self_registration"] = *self;
    j["prohibited_usernames"] = prohibitedUsernames();
    j["username_validator"] = *validator;
    j["viewers_can_only_see_themselves"] = cfg->Authorization.ViewersCanOnlySeeThemselves;
    j["http_warning"] = scheme_ == "http" && !cfg->HTTP.NoWarning;
    j["runtimes"] = publisher ? runtimes(*cfg) : json::array();
    // A constant: it stays empty even when Server.DefaultContentListView is configured, and a test
    // holds it to that.
    j["default_content_list_view"] = "";
    j["maximum_app_image_size"] = a.MaxAppImageSize.Get();
    j["server_settings_toggler"] = s.ServerSettingsToggler;
    j["git_enabled"] = cfg->Git.Enabled;
    j["git_available"] = cfg->Git.Available;
    j["git_polling_frequency"] = wholeSeconds(cfg->Git.PollingFrequency);
    j["dashboard_path"] = s.DashboardPath;
    j["system_display_name"] = branding_->SystemName();
    j["hide_viewer_documentation"] = s.HideViewerDocumentation;
    j["jump_start_enabled"] = false;
    j["permission_request"] = a.PermissionRequest;
    j["tableau_integration_enabled"] = cfg->TableauIntegration.Enabled;
    j["execution_type"] = publisher ? executionType(*cfg) : "";
    j["enable_runtime_cache_management"] = s.AllowRuntimeCacheManagement;
    j["default_environment_selection_enabled"] = publisher && a.DefaultEnvironmentSelectionEnabled;
    j["default_environment_management_selection"] = publisher && a.DefaultEnvironmentManagementSelection;
    j["default_r_environment_management"] = publisher && cfg->R.EnvironmentManagement;
    j["default_py_environment_management"] = publisher && cfg->Python.EnvironmentManagement;
    j["new_parameterization_enabled"] = s.NewParameterizationEnabled;
    j["use_window_location"] = s.UseWindowLocation;
    j["oauth_integrations_enabled"] = a.OAuthIntegrationsEnabled;
    j["gallery_enabled"] = s.GalleryEnabled;
    // Anonymous callers get null, while a signed-in caller on a server without feeds gets an empty
    // array.
    j["gallery_feeds"] = signedIn ? galleryFeeds(*cfg) : json(nullptr);
    j["whats_new_enabled"] = s.WhatsNewEnabled;
    // The early-access section lists each of its switches with its value; the preview section
    // names only those that are on, so it can be an empty object.
    j["early_access"] = switches(cfg->EarlyAccess, "EarlyAccess", false);
    j["user_preview"] = switches(cfg->UserPreview, "UserPreview", true);
    j["deploy_external_content"] = s.DeployExternalContent;
    j["new_scheduled_content_enabled"] = s.NewScheduledContentEnabled;
    // An unset value counts as 10 for publishers. The 0 given to others means the member is
    // withheld, not that concurrency is zero.
    j["schedule_concurrency"] = publisher ? a.ScheduleConcurrency.value_or(10) : 0;
    // False has two sources here: the setting being off, or a caller below publisher. Unset counts
    // as on.
    j["prevent_duplicate_tasks"] = publisher && s.PreventDuplicateTasks.value_or(true);
    j["jobs_max_completed"] = publisher ? cfg->Jobs.MaxCompleted : 0;
    j["jobs_oldest_completed"] = publisher ? config::DurationToConfigString(cfg->Jobs.OldestCompleted.Get()) : "";
    j["app_trace_collection_allowed"] = a.AllowTraceCollection;
    // On Kubernetes this is false whatever the setting says.
    j["diagnostics_download_enabled"] = s.DiagnosticsDownloadEnabled && !onKubernetes(*cfg);
    return jsonReply(j);
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
  apicontext::ContainsUser caller_;
  std::string scheme_;
};

// The applications and scheduler documents refuse anonymous callers with
// 22, not the authentication error.
Status signedIn(const apicontext::ContainsUser& caller) {
  if (!caller.User) return std::unexpected(NewApiUserError(22));
  return {};
}

// Open to any signed-in role, viewers included. The run-as account and group are blanked below
// publisher, while the access types depend on whether the caller is an administrator.
class applicationSettingsEndpoint final : public router::invoker::Invoker {
 public:
  Status Setup(const Context& ctx) override {
    caller_.Setup(ctx);
    return {};
  }
  Status Authorize() override { return signedIn(caller_); }

  ApiResult Handle() override {
    auto cfg = config::Config();
    const auto& a = cfg->Applications;
    const bool publisher = atLeastPublisher(caller_);
    json j;
    j["viewer_on_demand_reports"] = a.ViewerOnDemandReports;
    j["viewer_customized_reports"] = a.ViewerCustomizedReports;
    j["access_types"] = accessTypes(*cfg, caller_);
    j["run_as"] = publisher ? a.RunAs : "";
    j["run_as_group"] = publisher ? a.SharedRunAsUnixGroup : "";
    j["run_as_current_user"] = a.RunAsCurrentUser;
    j["run_as_enabled"] = a.RunAsEnabled;
    j["bundle_retention_limit"] = a.BundleRetentionLimit;
    j["metrics_collection_enabled"] = a.MetricsCollectionEnabled;
    return jsonReply(j);
  }

 private:
  apicontext::ContainsUser caller_;
};

// Serves the scheduler settings both with and without a mode. Setup checks the mode and keeps its
// text in mode_; an empty mode_ asks for the default settings.
class schedulerSettingsEndpoint final : public router::invoker::Invoker {
 public:
  Status Setup(const Context& ctx) override {
    caller_.Setup(ctx);
    auto mode = apicontext::StringPathVal(ctx, "mode");
    // A missing path value and an empty one are treated alike, and both skip the checks below.
    mode_ = mode ? *mode : "";
    if (mode_.empty()) return {};
    auto parsed = worker::apptypes::AppModeFromString(mode_);
    // The name must parse before its kind can be asked for, hence 148 before 147: "nosuchmode"
    // stops here, while "static" parses and is refused on the next line.
    if (!parsed) return std::unexpected(NewApiUserError(148));
    if (parsed->IsStaticContent() || parsed->IsProxiedContent()) return std::unexpected(NewApiUserError(147));
    return {};
  }
  Status Authorize() override { return signedIn(caller_); }

  ApiResult Handle() override {
    // Takes a copy, because the configuration pointer obtained here lasts only for this statement.
    // The lookup uses the mode's text as given in the path, not the parsed value.
    const config::SchedulerConfig s = config::GetSchedulerSettingsForAppMode(*config::Config(), mode_);
    json j;
    j["min_processes"] = s.MinProcesses;
    j["max_processes"] = s.MaxProcesses;
    j["max_conns_per_process"] = s.MaxConnsPerProcess;
    j["load_factor"] = s.LoadFactor;
    // The timeouts in this document go out in nanoseconds, unlike the whole seconds of the
    // settings document: 5 s is 5000000000.
    j["init_timeout"] = s.InitTimeout.Get().ns;
    j["idle_timeout"] = s.IdleTimeout.Get().ns;
    j["min_processes_limit"] = s.MinProcessesLimit;
    j["max_processes_limit"] = s.MaxProcessesLimit;
    j["connection_timeout"] = s.ConnectionTimeout.Get().ns;
    j["read_timeout"] = s.ReadTimeout.Get().ns;
    j["cpu_request"] = s.CPURequest;
    j["max_cpu_request"] = s.MaxCPURequest;
    j["cpu_limit"] = s.CPULimit;
    j["max_cpu_limit"] = s.MaxCPULimit;
    j["memory_request"] = s.MemoryRequest.Get();
    j["max_memory_request"] = s.MaxMemoryRequest.Get();
    j["memory_limit"] = s.MemoryLimit.Get();
    j["max_memory_limit"] = s.MaxMemoryLimit.Get();
    j["amd_gpu_limit"] = s.AMDGPULimit;
    j["max_amd_gpu_limit"] = s.MaxAMDGPULimit;
    j["nvidia_gpu_limit"] = s.NvidiaGPULimit;
    j["max_nvidia_gpu_limit"] = s.MaxNvidiaGPULimit;
    return jsonReply(j);
  }

 private:
  apicontext::ContainsUser caller_;
  std::string mode_;
};

// Keeps no caller, so nothing in the reply can depend on who asks. Anything added here becomes
// readable without signing in.
class publicSettingsEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  publicSettingsEndpoint(std::shared_ptr<const branding::Service> brandingService,
                         std::shared_ptr<auth::authcontext::AuthProvider> provider, std::shared_ptr<store::Store> store,
                         std::shared_ptr<const mailsender::MailSenderFactory> msf)
      : branding_(std::move(brandingService)),
        provider_(std::move(provider)),
        store_(std::move(store)),
        msf_(std::move(msf)) {}

  ApiResult Handle() override {
    auto cfg = config::Config();
    auto self = selfRegistration(*cfg, *store_);
    if (!self) return errorReply(self.error());
    const json attrs = providerAttributes(*provider_);
    json auth;
    auth["name"] = cfg->Authentication.Name;
    auth["notice"] = cfg->Authentication.Notice;
    auth["warning_delay"] = wholeSeconds(cfg->Authentication.WarningDelay);
    // Picks attributes by name instead of passing them all on, so a new provider attribute stays
    // out of the public document until it is listed here. at() throws if the provider lacks one of
    // the four.
    for (const char* key :
         {"external_user_data", "challenge_response_enabled", "handles_credentials", "handles_login"}) {
      auth[key] = attrs.at(key);
    }
    // The members keep the order in which they are assigned, and a test compares that order
    // exactly.
    json j;
    j["authentication"] = std::move(auth);
    j["self_registration"] = *self;
    j["system_display_name"] = branding_->SystemName();
    j["public_warning"] = cfg->Server.PublicWarning;
    j["customized_landing"] = !cfg->Server.LandingDir.empty();
    j["mail_configured"] = mailConfigured(*msf_);
    j["prohibited_usernames"] = prohibitedUsernames();
    auto validator = usernameValidator(*provider_);
    // Everything built so far is dropped when the validator fails; the caller gets the error
    // alone.
    if (!validator) return errorReply(validator.error());
    j["username_validator"] = *validator;
    return jsonReply(j);
  }

 private:
  std::shared_ptr<const branding::Service> branding_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const mailsender::MailSenderFactory> msf_;
};

}  // namespace

router::invoker::InvokerFactory NewServerSettingsFactory(std::shared_ptr<const branding::Service> brandingService,
                                                         std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                                         std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  // The captured shared pointers keep the services alive as long as the factory exists. The
  // endpoints share them, but each gets its own caller and scheme.
  return [brandingService, store, provider, msf]() -> std::unique_ptr<router::invoker::Invoker> {
    return std::make_unique<serverSettingsEndpoint>(brandingService, store, provider, msf);
  };
}

// Needs no services, since the endpoint reads everything from the current configuration and its
// caller.
router::invoker::InvokerFactory NewApplicationSettingsFactory() {
  return []() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<applicationSettingsEndpoint>(); };
}

router::invoker::InvokerFactory NewSchedulerSettingsFactory() {
  return []() -> std::unique_ptr<router::invoker::Invoker> { return std::make_unique<schedulerSettingsEndpoint>(); };
}

// Takes the provider before the store, the reverse of NewServerSettingsFactory.
router::invoker::LayeredEndpointFactory NewPublicSettingsFactory(
    std::shared_ptr<const branding::Service> brandingService, std::shared_ptr<auth::authcontext::AuthProvider> provider,
    std::shared_ptr<store::Store> store, std::shared_ptr<const mailsender::MailSenderFactory> msf) {
  return [brandingService, provider, store, msf]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<publicSettingsEndpoint>(brandingService, provider, store, msf);
  };
}

}  // namespace halyard::api::serversettings
