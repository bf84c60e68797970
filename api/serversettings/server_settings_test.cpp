/*
 * Checks the settings documents over HTTP, as callers of different roles receive them. A test
 * changes the shared configuration, calls Serve to start a server on it, then fetches documents
 * through GetJSON, or through Get where a refusal is expected. Most tests run a table of cases,
 * and SCOPED_TRACE names the failing one. The expectations cover which members a role sees, how
 * members follow their settings, self registration, access types, and how a scheduler mode falls
 * back to the defaults.
 */
#include "api/serversettings/server_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "config/defaults.h"
#include "config/scheduler.h"
#include "project/project.h"
#include "util/nlohmann_json.h"

namespace halyard::api::serversettings {
namespace {

using json = nlohmann::ordered_json;

class ServerSettingsTest : public router::testing::EndpointTest {
 protected:
  // Without a user no header is sent at all, and that is what makes the request anonymous.
  router::testing::Reply Get(const std::string& path, const std::optional<store::UserRecord>& as) {
    std::vector<std::string> headers;
    if (as) headers.push_back("X-Test-User: " + std::to_string(as->Id));
    return server_->Do("GET", path, "", headers);
  }
  // Records a failure but does not stop the test: anything but a 200 comes back as JSON null,
  // which callers can test before looking at members.
  json GetJSON(const std::string& path, const std::optional<store::UserRecord>& as) {
    auto r = Get(path, as);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // The ordered JSON type keeps the order of the reply, so a test can compare the sequence of
  // members as well as the set.
  static std::vector<std::string> Keys(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
};

TEST_P(ServerSettingsTest, EachCallerSeesOnlyTheMembersMeantForIt) {
  store::UserRecord viewer = Confirmed("vic", "viewer");
  store::UserRecord publisher = Confirmed("pat", "publisher");
  store::UserRecord admin = Confirmed("ada", "administrator");
  // The settings changed here give the restricted members values worth hiding. Without a
  // deprecated setting, for example, deprecated_settings would be false for administrators too,
  // and the case would show nothing.
  cfg_->AddDeprecatedSetting("Server.Old", "");
  cfg_->Server.NodeName = "node-7";
  cfg_->Metrics.DashboardURL = "https://metrics.example/";
  // Python is switched on so that the runtimes list has two entries, R being on by default.
  cfg_->Python.Enabled = true;
  Serve();

  // The three flags name the groups of members a caller should see. Each row adds one group to the
  // row before it, starting from an anonymous caller who sees none.
  struct Case {
    std::string who;
    std::optional<store::UserRecord> as;
    bool version, publisherMembers, adminMembers;
  } cases[] = {
      {"anonymous", std::nullopt, false, false, false},
      {"viewer", viewer, true, false, false},
      {"publisher", publisher, true, true, false},
      {"administrator", admin, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    json j = GetJSON("/__api__/server_settings", c.as);
    // Looking up a member in a null document would quietly create it, so the checks below make
    // sense only on a real reply.
    ASSERT_FALSE(j.is_null());
    EXPECT_EQ(j["hostname"], c.version ? "node-7" : "");
    EXPECT_EQ(j["version"], c.version ? project::Version() : "");
    EXPECT_EQ(j["build"], c.version ? project::Build() : "");
    EXPECT_EQ(j["about"], c.version ? project::ServerFullDisplayName() : "");
    EXPECT_EQ(j["gallery_feeds"].is_null(), !c.as.has_value());
    EXPECT_EQ(j["runtimes"], c.publisherMembers ? json({"R", "Python"}) : json::array());
    EXPECT_EQ(j["execution_type"], c.publisherMembers ? "native" : "");
    EXPECT_EQ(j["metrics_dashboard_url"], c.publisherMembers ? "https://metrics.example/" : "");
    // ScheduleConcurrency is left unset, so the 10 is the fallback that the endpoint supplies.
    EXPECT_EQ(j["schedule_concurrency"], c.publisherMembers ? 10 : 0);
    EXPECT_EQ(j["jobs_max_completed"], c.publisherMembers ? 1000 : 0);
    EXPECT_EQ(j["jobs_oldest_completed"], c.publisherMembers ? "30d" : "");
    EXPECT_EQ(j["prevent_duplicate_tasks"], c.publisherMembers);
    EXPECT_EQ(j["default_r_environment_management"], c.publisherMembers);
    EXPECT_EQ(j["deprecated_settings"], c.adminMembers);
    EXPECT_EQ(j["deprecated_settings_ui_warning"], c.adminMembers);
    // The same for everybody.
    EXPECT_EQ(j["default_content_list_view"], "");
    EXPECT_EQ(j["jump_start_enabled"], false);
    // The fixture's requests count as plain http and NoWarning is off, so the warning is due.
    EXPECT_EQ(j["http_warning"], true);
    // Fifteen minutes in whole seconds: 15 * 60 = 900.
    EXPECT_EQ(j["git_polling_frequency"], 900);
    EXPECT_EQ(j["metrics_rrd_enabled"], true);
    EXPECT_EQ(j["username_validator"], "default");
    EXPECT_EQ(j["authentication"]["API_key_auth"], true);
    EXPECT_EQ(j["authentication"]["warning_delay"], 10);
    EXPECT_EQ(Keys(j["early_access"]).size(), 11u);
    // Only switches that are on are listed here, unlike the early_access member above, which
    // always has its full count.
    EXPECT_EQ(j["user_preview"], json({{"new_settings_enabled", true}}));
  }
}

TEST_P(ServerSettingsTest, MembersFollowTheirSettings) {
  store::UserRecord admin = Confirmed("ada", "administrator");
  // A case changes a default configuration in set and inspects the administrator's reply in check.
  // Reading as an administrator means no member is blank merely because of the caller's role.
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> set;
    std::function<void(const json&)> check;
  } cases[] = {
      {"hidden version", [](config::Configuration& c) { c.Server.HideVersion = true; },
       [](const json& j) {
         for (const char* k : {"hostname", "version", "build", "about"}) EXPECT_EQ(j[k], "") << k;
       }},
      {"no HTTP warning", [](config::Configuration& c) { c.HTTP.NoWarning = true; },
       [](const json& j) { EXPECT_EQ(j["http_warning"], false); }},
      {"RRD off",
       [](config::Configuration& c) {
         // Set explicitly although unset counts as on, so the false below can come only from the
         // RRD switch.
         c.Metrics.EnabledDeprecated = true;
         c.Metrics.RRDEnabledDeprecated = false;
       },
       [](const json& j) { EXPECT_EQ(j["metrics_rrd_enabled"], false); }},
      {"metrics off, RRD on",
       [](config::Configuration& c) {
         // The reverse pairing: an RRD switch that is on cannot outweigh the main switch being
         // off.
         c.Metrics.EnabledDeprecated = false;
         c.Metrics.RRDEnabledDeprecated = true;
       },
       [](const json& j) { EXPECT_EQ(j["metrics_rrd_enabled"], false); }},
      {"share link", [](config::Configuration& c) { c.EarlyAccess.ShareLink = true; },
       [](const json& j) {
         // Written in alphabetical order, since objects of this JSON type compare their members in
         // sequence. The whole section is spelled out, so a switch added to it must be added here
         // and to the count of 11 above.
         const json want = {{"containerization", false},
                            {"content_drafts", false},
                            {"content_preview", true},
                            {"execution_environments_access_control", true},
                            {"execution_environments_volume_mounts", true},
                            {"identity_federation", false},  // on once resolved
                            {"integration_acl", true},
                            {"persistent_data_directories", false},
                            {"rbac", false},
                            {"run_as_current_user_sso", false},
                            {"share_link", true}};
         EXPECT_EQ(j["early_access"], want);
       }},
      {"new settings off", [](config::Configuration& c) { c.UserPreview.NewSettingsEnabled = false; },
       [](const json& j) { EXPECT_EQ(j["user_preview"], json::object()); }},
      {"configured list view", [](config::Configuration& c) { (void)c.Server.DefaultContentListView.emplace(); },
       [](const json& j) { EXPECT_EQ(j["default_content_list_view"], ""); }},
      {"gallery off, named feed and no default",
       [](config::Configuration& c) {
         c.Server.GalleryEnabled = false;
         // The fields are filled by position: address, name, description, repository.
         c.GalleryFeed["team"] = {"https://feeds.example/team.json", "Team", "Ours", "https://code.example/team"};
       },
       [](const json& j) {
         EXPECT_EQ(j["gallery_feeds"], json::parse(R"([{"id":"team","name":"Team","description":"Ours",
                   "url":"https://feeds.example/team.json","repo":"https://code.example/team"}])"));
       }},
      {"default feed", [](config::Configuration&) {},
       [](const json& j) {
         // Must hold before the entry is indexed. The assertion leaves only this lambda, and the
         // loop goes on to the next case.
         ASSERT_EQ(j["gallery_feeds"].size(), 1u);
         EXPECT_EQ(j["gallery_feeds"][0]["id"], "default");
         EXPECT_EQ(j["gallery_feeds"][0]["url"],
                   config::NewDefaultConfiguration().value()->Server.GalleryDefaultFeedURL);
         EXPECT_EQ(j["gallery_feeds"][0]["repo"], kDefaultGalleryFeedRepo);
       }},
      {"empty default feed address", [](config::Configuration& c) { c.Server.GalleryDefaultFeedURL.clear(); },
       [](const json& j) { EXPECT_EQ(j["gallery_feeds"], json::array()); }},
      {"kubernetes", [](config::Configuration& c) { c.Kubernetes.Enabled = true; },
       [](const json& j) {
         // The launcher is not enabled here; Kubernetes.Enabled alone decides both members.
         EXPECT_EQ(j["execution_type"], "launcher-kubernetes");
         EXPECT_EQ(j["diagnostics_download_enabled"], false);
       }},
      {"local launcher",
       [](config::Configuration& c) {
         // With both launcher flags set, the execution type follows Local, while the diagnostics
         // download stays off because the Kubernetes flag still counts.
         c.Launcher.Enabled = true;
         c.Launcher.Local = true;
         c.Launcher.Kubernetes = true;
       },
       [](const json& j) {
         EXPECT_EQ(j["execution_type"], "launcher-local");
         EXPECT_EQ(j["diagnostics_download_enabled"], false);
       }},
      {"runtimes off but Scrivel",
       [](config::Configuration& c) {
         c.R.Enabled = false;
         c.Python.Enabled = false;
         c.Scrivel.Enabled = true;
       },
       [](const json& j) { EXPECT_EQ(j["runtimes"], json({"Scrivel"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh defaults, so nothing set by an earlier one carries over. The
    // change has to be made before Serve starts the server. The administrator, created once before
    // the loop, remains known to the store throughout.
    cfg_ = config::NewDefaultConfiguration().value();
    c.set(*cfg_);
    Serve();
    json j = GetJSON("/__api__/server_settings", admin);
    // GetJSON has already recorded the failed request, so check would only add noise.
    if (!j.is_null()) c.check(j);
  }
}

TEST_P(ServerSettingsTest, PasswordSelfRegistrationOffLetsOnlyTheFirstAccountRegister) {
  cfg_->Password.SelfRegistration = false;
  Serve();
  // The switch is off, but the store has no user yet, so the first account may still register.
  EXPECT_EQ(GetJSON("/__api__/server_settings", std::nullopt)["self_registration"], true);
  json pub = GetJSON("/__api__/v1/server_settings/public", std::nullopt);
  EXPECT_EQ(pub["self_registration"], true);
  // Exact lists, so a member added to the public document by accident fails here.
  EXPECT_EQ(Keys(pub), (std::vector<std::string>{"authentication", "self_registration", "system_display_name",
                                                 "public_warning", "customized_landing", "mail_configured",
                                                 "prohibited_usernames", "username_validator"}));
  EXPECT_EQ(Keys(pub["authentication"]),
            (std::vector<std::string>{"name", "notice", "warning_delay", "external_user_data",
                                      "challenge_response_enabled", "handles_credentials", "handles_login"}));
  EXPECT_FALSE(pub["prohibited_usernames"].empty());

  // One account turns both answers to false without another Serve, because the store is asked on
  // each request.
  Confirmed("first", "administrator");
  EXPECT_EQ(GetJSON("/__api__/server_settings", std::nullopt)["self_registration"], false);
  EXPECT_EQ(GetJSON("/__api__/v1/server_settings/public", std::nullopt)["self_registration"], false);

  // With the switch on, the existing account no longer matters.
  cfg_->Password.SelfRegistration = true;
  Serve();
  EXPECT_EQ(GetJSON("/__api__/server_settings", std::nullopt)["self_registration"], true);
}

TEST_P(ServerSettingsTest, AccessTypesStopAtTheCallersLimit) {
  store::UserRecord viewer = Confirmed("vic", "viewer");
  store::UserRecord publisher = Confirmed("pat", "publisher");
  store::UserRecord admin = Confirmed("ada", "administrator");
  // The administrators' limit is set narrower than the general one, the unusual way round, so that
  // mixing up the two would change the expected lists.
  cfg_->Applications.AdminMostPermissiveAccessType = config::AccessType("logged_in");
  cfg_->Applications.MostPermissiveAccessType = config::AccessType("all");
  cfg_->Applications.SharedRunAsUnixGroup = "halyard-share";
  Serve();
  struct Case {
    store::UserRecord as;
    json accessTypes;
    std::string runAs, runAsGroup;
  } cases[] = {
      {viewer, {"all", "logged_in", "acl"}, "", ""},
      {publisher, {"all", "logged_in", "acl"}, "kelbrook-halyard", "halyard-share"},
      {admin, {"logged_in", "acl"}, "kelbrook-halyard", "halyard-share"},
  };
  // The viewer gets the same access types as the publisher but blank run-as values, which shows
  // that the two rules are separate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as.Username);
    json j = GetJSON("/__api__/server_settings/applications", c.as);
    EXPECT_EQ(j["access_types"], c.accessTypes);
    EXPECT_EQ(j["run_as"], c.runAs);
    EXPECT_EQ(j["run_as_group"], c.runAsGroup);
    EXPECT_EQ(j["run_as_enabled"], true);
  }
  auto anonymous = Get("/__api__/server_settings/applications", std::nullopt);
  // Here an anonymous caller is refused with 403 and 22, not with the 401 and 24 of the runtime
  // lists.
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(json::parse(anonymous.body)["code"], 22);
}

TEST_P(ServerSettingsTest, SchedulerModesFallBackToTheDefaultSection) {
  store::UserRecord viewer = Confirmed("vic", "viewer");
  config::SchedulerConfig api;
  // Marks the fields as unset first, so that the 7 is the only value this section has of its own.
  config::SetSchedulerUnset(api);
  api.MaxProcesses = 7;
  cfg_->Scheduler["api"] = api;
  Serve();
  const config::SchedulerConfig& defaults = config::GetDefaultSchedulerSettings(*cfg_);

  json base = GetJSON("/__api__/server_settings/scheduler", viewer);
  EXPECT_EQ(base["max_processes"], defaults.MaxProcesses);
  EXPECT_EQ(base["idle_timeout"], defaults.IdleTimeout.Get().ns);
  EXPECT_EQ(base["memory_limit"], defaults.MemoryLimit.Get());
  // Fixes the number of members. The termination timeout is checked by name as one that is left
  // out.
  EXPECT_EQ(base.size(), 22u);
  EXPECT_FALSE(base.contains("termination_timeout"));

  json own = GetJSON("/__api__/server_settings/scheduler/api", viewer);
  EXPECT_EQ(own["max_processes"], 7);
  json rest = own;
  // Putting the default back in the one overridden member must make both documents equal, which
  // proves that the fallback works field by field and not for the section as a whole.
  rest["max_processes"] = base["max_processes"];
  EXPECT_EQ(rest, base);

  struct Case {
    std::string mode;
    int status;
    int code;
  } cases[] = {{"static", 400, 147}, {"proxied", 400, 147}, {"nosuchmode", 400, 148}, {"none", 400, 148}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = Get("/__api__/server_settings/scheduler/" + c.mode, viewer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["code"], c.code) << r.body;
  }
  auto anonymous = Get("/__api__/server_settings/scheduler", std::nullopt);
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(json::parse(anonymous.body)["code"], 22);
}

HALYARD_INSTANTIATE_BACKENDS(ServerSettingsTest);

}  // namespace
}  // namespace halyard::api::serversettings
