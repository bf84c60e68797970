/*
 * Covers the path from a stored record to a finished app spec, and what is then derived from it.
 * Scheduler settings come first, then the factory that fills specs from records, then the
 * classification, log fields and hashes of the spec itself. The last tests cover retargeting,
 * environment filtering, manifest metadata and version warnings. testDefaults() and testRecord()
 * supply the shared starting values, so the numbers expected in the tests follow from those two
 * functions.
 */
#include "worker/appspec/app_spec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "manifest/manifest.h"
#include "store/bundle_record.h"
#include "store/variants.h"
#include "worker/appspec/factory.h"
#include "worker/appspec/filter_environment.h"
#include "worker/appspec/metadata.h"
#include "zqlog/test_support.h"

namespace halyard::worker::appspec {
namespace {

using apptypes::AppMode;
// Shifted as a 64-bit value, so that products such as 8 * GiB do not overflow an int.
constexpr int64_t GiB = int64_t{1} << 30;

// The maxima for memory, CPU and GPU are not set here; rows that need one set it themselves.
config::SchedulerConfig testDefaults() {
  config::SchedulerConfig d;
  d.MaxProcesses = 3;
  d.MinProcesses = 0;
  d.MaxConnsPerProcess = 20;
  d.LoadFactor = 0.5;
  d.MaxProcessesLimit = 20;
  d.MinProcessesLimit = 10;
  d.MemoryLimit = config::ByteSize(GiB);
  return d;
}

TEST(NewSchedOpts, ContentSettingsAreCappedByTheirLimits) {
  // Each row changes the record and the defaults through plain function pointers, which works
  // because the lambdas capture nothing.
  struct Case {
    const char* name;
    void (*setApp)(store::AppRecord&);
    void (*setDefaults)(config::SchedulerConfig&);
    void (*check)(const config::SchedulerConfig&);
  } cases[] = {
      {"process counts capped", [](store::AppRecord& a) { a.MaxProcesses = {50, true}; a.MinProcesses = {15, true}; },
       [](config::SchedulerConfig&) {},
       [](const config::SchedulerConfig& o) {
         // The record asks for 50 and 15, while testDefaults() allows at most 20 and 10.
         EXPECT_EQ(o.MaxProcesses, 20);
         EXPECT_EQ(o.MinProcesses, 10);
       }},
      {"zero memory maximum is no maximum", [](store::AppRecord& a) { a.MemoryLimit = {8 * GiB, true}; },
       [](config::SchedulerConfig&) {},
       [](const config::SchedulerConfig& o) { EXPECT_EQ(o.MemoryLimit.Get(), 8 * GiB); }},
      {"memory maximum caps", [](store::AppRecord& a) { a.MemoryLimit = {8 * GiB, true}; },
       [](config::SchedulerConfig& d) { d.MaxMemoryLimit = config::ByteSize(4 * GiB); },
       [](const config::SchedulerConfig& o) { EXPECT_EQ(o.MemoryLimit.Get(), 4 * GiB); }},
      {"cpu maximum caps only when set",
       [](store::AppRecord& a) { a.CPULimit = {4, true}; a.CPURequest = {3, true}; },
       [](config::SchedulerConfig& d) { d.MaxCPULimit = 2; },
       [](const config::SchedulerConfig& o) {
         // Only MaxCPULimit is set, so the limit drops from 4 to 2. The request stays at 3, even
         // though that is above the resulting limit: the two are capped separately.
         EXPECT_EQ(o.CPULimit, 2);
         EXPECT_EQ(o.CPURequest, 3);
       }},
      {"zero gpu maximum turns gpus off", [](store::AppRecord& a) { a.NvidiaGPULimit = {2, true}; a.AMDGPULimit = {1, true}; },
       [](config::SchedulerConfig&) {},
       [](const config::SchedulerConfig& o) {
         // Zero means the opposite of what it means for memory: with no GPU maximum set, the
         // requests for 2 and 1 both become 0.
         EXPECT_EQ(o.NvidiaGPULimit, 0);
         EXPECT_EQ(o.AMDGPULimit, 0);
       }},
      {"timeouts copied as stored", [](store::AppRecord& a) { a.IdleTimeout = {7, true}; },
       [](config::SchedulerConfig&) {},
       [](const config::SchedulerConfig& o) { EXPECT_EQ(o.IdleTimeout.chrono().count(), 7); }},
      {"parameterised xdm-static is forced",
       [](store::AppRecord& a) {
         a.AppMode = AppMode::XdmStatic;
         a.HasParameters = true;
         a.MaxProcesses = {5, true};
         a.MinProcesses = {2, true};
         a.MaxConnsPerProcess = {9, true};
       },
       [](config::SchedulerConfig&) {},
       [](const config::SchedulerConfig& o) {
         // The stored 5, 2 and 9 are all within the limits, so these values come from the forcing
         // and not from a cap. LoadFactor is still the default.
         EXPECT_EQ(o.MaxProcesses, 1);
         EXPECT_EQ(o.MinProcesses, 0);
         EXPECT_EQ(o.MaxConnsPerProcess, 1);
         EXPECT_EQ(o.LoadFactor, 0.5);
       }},
      {"xdm-static without parameters keeps its settings",
       [](store::AppRecord& a) {
         // HasParameters stays false, which is the only thing that keeps this row from being
         // forced like the one above.
         a.AppMode = AppMode::XdmStatic;
         a.MaxProcesses = {5, true};
         a.MaxConnsPerProcess = {9, true};
       },
       [](config::SchedulerConfig&) {},
       [](const config::SchedulerConfig& o) {
         EXPECT_EQ(o.MaxProcesses, 5);
         EXPECT_EQ(o.MaxConnsPerProcess, 9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::AppRecord app;
    // Set before setApp, so that a row can replace the mode.
    app.AppMode = AppMode::PythonDash;
    c.setApp(app);
    config::SchedulerConfig d = testDefaults();
    // Runs on a fresh copy, so a maximum set by one row does not reach the next.
    c.setDefaults(d);
    c.check(NewSchedOpts(d, app));
  }
}

TEST(NewSchedOpts, ItemWithoutOwnSettingsGetsTheDefaults) {
  store::AppRecord app;
  config::SchedulerConfig d = testDefaults();
  // A maximum of 4 leaves room for the default of 1; without it the zero maximum would be in play.
  d.MaxNvidiaGPULimit = 4;
  d.NvidiaGPULimit = 1;
  // Wrapped in specs because AppSpec equality compares every scheduler field that schedTie lists.
  AppSpec a, b;
  a.SchedOpts = NewSchedOpts(d, app);
  b.SchedOpts = d;
  EXPECT_TRUE(a == b);
}

store::AppRecord testRecord() {
  store::AppRecord app;
  app.Id = 42;
  app.Guid = *store::GUIDFromString("0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b");
  app.Name = "sales";
  app.AppMode = AppMode::PythonDash;
  app.BundleId = {7, true};
  app.AccessType = "acl";
  app.Locked = true;
  app.LockedMessage = "closed";
  app.ServiceAccountName = {"runner-sa", true};
  app.PyEnvironmentManagement = {true, true};
  app.MinProcesses = {2, true};
  return app;
}

// Stands in for the account lookup. User 13 fails, user 0 gets the shared account, and another
// user runs as "visitor" only when current is true. The flag is captured by value, as the returned
// function outlives this call.
apps::runas::GetRunAsFn runAsVisitor(bool current) {
  return [current](const store::AppRecord&, int64_t userId) -> Result<apps::runas::RunAs> {
    if (userId == 13) return Unexpected(errors::New("no such account"));
    return apps::runas::RunAs{"kelbrook-halyard", current && userId != 0 ? "visitor" : "kelbrook-halyard",
                              current && userId != 0};
  };
}

TEST(Factory, FillsTheSpecificationFromTheRecord) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto f = NewFactory(zqlog::testing::NewTestLogger(out), runAsVisitor(false), {"HOME"}, false);
  auto spec = f->NewAppSpecForUser(testRecord(), 5, testDefaults());
  ASSERT_TRUE(spec.has_value()) << spec.error().Message();
  EXPECT_EQ(spec->Id, 42);
  EXPECT_EQ(spec->AppGUID, "0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(spec->BundleId.Int64(), 7);
  EXPECT_EQ(spec->Prefix, "/content/42");
  EXPECT_EQ(spec->ShortName, "sales");
  EXPECT_EQ(spec->AuthRole, auth::authroles::AppRole::Viewer);
  EXPECT_EQ(spec->EnvironmentGuid, "");
  EXPECT_EQ(spec->EnvironmentJson, "{}");
  // The record names "runner-sa", but it does not reach this spec; the next test builds its
  // factory with a last argument of true and does get it.
  EXPECT_EQ(spec->ServiceAccountName, "");
  EXPECT_FALSE(spec->HasServiceAccount());
  // The record's own 2 wins over the default of 0 and is below the limit of 10.
  EXPECT_EQ(spec->SchedOpts.MinProcesses, 2);
  EXPECT_TRUE(spec->Locked);
  EXPECT_TRUE(spec->PyEnvironmentManagement.Valid && spec->PyEnvironmentManagement.Bool);
  // The record sets only the Python choice, so the R one must stay unset rather than become false.
  EXPECT_FALSE(spec->REnvironmentManagement.Valid);
  EXPECT_EQ(spec->AppDir, testRecord().AppDir().String);
}

TEST(Factory, RunningAsTheVisitorKeepsNoIdleProcesses) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto f = NewFactory(zqlog::testing::NewTestLogger(out), runAsVisitor(true), {}, true);
  auto spec = f->NewAppSpecForUser(testRecord(), 5, testDefaults());
  ASSERT_TRUE(spec.has_value());
  EXPECT_TRUE(spec->RunningAsCurrentUser);
  EXPECT_EQ(spec->EffectiveRunAs, "visitor");
  // The record asks for 2 idle processes, as in the test above, but running as the visitor brings
  // that down to 0.
  EXPECT_EQ(spec->SchedOpts.MinProcesses, 0);
  EXPECT_EQ(spec->ServiceAccountName, "runner-sa");
}

TEST(Factory, RunAsFailureIsReturnedAndSkippedInBulk) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto f = NewFactory(zqlog::testing::NewTestLogger(out), runAsVisitor(false), {}, false);
  auto spec = f->NewRoutingAppSpecForUser(testRecord(), 13);
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error().Message(), "no such account");

  // The bulk form asks for user 0; make the second record fail instead.
  auto failing = NewFactory(zqlog::testing::NewTestLogger(out),
                            [](const store::AppRecord& a, int64_t) -> Result<apps::runas::RunAs> {
                              // Fails by record instead of by user, as user 0 would pass in
                              // runAsVisitor.
                              if (a.Id == 2) return Unexpected(errors::New("broken"));
                              return apps::runas::RunAs{"u", "u", false};
                            },
                            {}, false);
  std::vector<store::AppRecord> records(3);
  for (int i = 0; i < 3; i++) records[i].Id = i + 1;
  auto specs = failing->AppRecordsToAppSpecs(records);
  // The size is asserted first because the next lines index into the result. Ids 1 and 3 remain,
  // in their original order.
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].Id, 1);
  EXPECT_EQ(specs[1].Id, 3);
  // The skipped record leaves a trace only in the log, with its id and the cause.
  EXPECT_NE(out->Text().find("Unable to get application spec for 2: broken"), std::string::npos) << out->Text();
}

TEST(RoutingAppSpec, ParameterConfigurationIsBriscaAndWorker) {
  // The first three rows switch on one flag at a time. Only with both does the static report also
  // count as Brisca and as a worker, and it is still a static report then.
  struct Case {
    AppMode mode;
    bool hasParams, configure, brisca, worker, staticReport;
  } cases[] = {
      {AppMode::XdmStatic, false, false, false, false, true},
      {AppMode::XdmStatic, true, false, false, false, true},
      {AppMode::XdmStatic, true, true, true, true, true},
      {AppMode::Brisca, false, false, true, true, false},
      {AppMode::PythonFastAPI, false, false, false, true, false},
      {AppMode::Proxied, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.String());
    RoutingAppSpec s;
    s.Mode = c.mode;
    s.HasParameters = c.hasParams;
    s.ConfigureParameters = c.configure;
    EXPECT_EQ(s.IsBriscaApp(), c.brisca);
    EXPECT_EQ(s.IsWorkerApp(), c.worker);
    EXPECT_EQ(s.IsStaticReport(), c.staticReport);
  }
}

TEST(RoutingAppSpec, LogFieldsOnlyForSetValues) {
  // A default spec has nothing to log, while the service account fields are present even when
  // empty.
  EXPECT_TRUE(LogFields(RoutingAppSpec{}).empty());
  EXPECT_EQ(RoutingAppSpec{}.ServiceAccountLogFields().size(), 3u);
  RoutingAppSpec s;
  s.Id = 4;
  s.AppGUID = "g";
  s.VariantId = store::storetypes::VariantId(9);
  s.VariantKey = store::storetypes::VariantKey("vk");
  s.Mode = AppMode::PythonDash;
  zqlog::Fields f = LogFields(s);
  // The five are content_id, content_guid, variant_id, variant_key and mode; BundleId is still 0,
  // so it adds nothing.
  EXPECT_EQ(f.size(), 5u);
  EXPECT_FALSE(f.contains("bundle_id"));
  EXPECT_EQ(f.at("mode").String(), "python-dash");
  EXPECT_EQ(f.at("variant_key").String(), "vk");
}

TEST(RoutingAppSpec, DistinctInstancesAreDistinctKeysAndHashes) {
  RoutingAppSpec a;
  a.Id = 1;
  a.AppGUID = "x";
  RoutingAppSpec b = a;
  b.UniqueAppInstanceID = "session-1";
  EXPECT_FALSE(a == b);
  // Uses the std::hash specialisation together with operator==, as a registry keyed by the spec
  // would.
  std::unordered_map<RoutingAppSpec, int> pools;
  pools[a] = 1;
  pools[b] = 2;
  // Lands on the first entry again, so there are two pools and not three.
  pools[a] = 3;
  EXPECT_EQ(pools.size(), 2u);

  // The third hash is taken from a copy, showing that it depends on the values and not on the
  // object.
  auto ha = a.Hash(), hb = b.Hash(), ha2 = RoutingAppSpec(a).Hash();
  ASSERT_TRUE(ha && hb && ha2);
  EXPECT_NE(*ha, *hb);
  EXPECT_EQ(*ha, *ha2);
  ASSERT_EQ(ha->size(), 32u);
  // The base32 alphabet is a to z and 2 to 7, in lower case here.
  for (char c : *ha) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << c;

  AppSpec full;
  full.Routing() = a;
  auto hf = full.Hash();
  ASSERT_TRUE(hf);
  // The routing parts are equal; the hashes differ because the full form also writes the AppSpec
  // fields.
  EXPECT_NE(*hf, *ha);
  AppSpec other = full;
  // Sets the AppSpec copy and leaves the routing copy unset, so both equality and the hash have to
  // look at the outer one.
  other.MetricsCollectionEnabled = {true, true};
  EXPECT_FALSE(other == full);
  EXPECT_NE(*other.Hash(), *hf);
}

TEST(AppSpec, TargetBundleAndVariantReplaceTheActiveOnes) {
  AppSpec s;
  s.BundleId = store::storetypes::BundleId(1);
  store::BundleRecord bundle;
  bundle.Id = store::storetypes::BundleId(8);
  bundle.AppId = 3;
  store::Variant v;
  v.Id = store::storetypes::VariantId(5);
  v.Key = store::storetypes::VariantKey("abc");
  ASSERT_TRUE(s.SetupTargetBundleAndVariant(bundle, &v));
  EXPECT_EQ(s.BundleId.Int64(), 8);
  EXPECT_EQ(s.AppDir, bundle.DirPath());
  EXPECT_EQ(s.VariantKey.String(), "abc");
  ASSERT_TRUE(s.SetupTargetBundleAndVariant(bundle, nullptr));
  // The second call passes no variant, so id 5 from the first call remains.
  EXPECT_EQ(s.VariantId.Int64(), 5);
}

// Keeps each message, so that a test can compare the exact lines and their number.
struct recordingLogger : FilterEnvironmentLogger {
  std::vector<std::string> lines;
  void Infof(std::string_view m) override { lines.emplace_back(m); }
};

TEST(FilterEnvironment, RemovesExactNamesOnly) {
  recordingLogger log;
  std::map<std::string, std::string> env{{"HOME", "x"}, {"path", "y"}, {"KEEP", "z"}};
  // Names match by case, so "PATH" leaves "path" alone. "MISSING" matches nothing and logs
  // nothing, which is why a single line is expected.
  FilterEnvironment(log, env, {"HOME", "PATH", "MISSING"});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"path", "y"}, {"KEEP", "z"}}));
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"Ignoring environment variable HOME since it is prohibited by the configuration"});
}

TEST(AppMetadataProvider, ReadsTheManifestOfTheBundle) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("appspec-md-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto provider = NewAppMetadataProvider();
  // The directory exists but has no manifest yet, so this must run before the loop writes one.
  auto missing = provider->GetMetadata(dir.string());
  ASSERT_FALSE(missing.has_value());
  // Asserted because the next line dereferences the same pointer.
  ASSERT_NE(errors::As<manifest::ReadError>(missing.error()), nullptr);
  EXPECT_EQ(errors::As<manifest::ReadError>(missing.error())->message(), "Cannot open manifest");

  // The first row says nothing about the sticky cookie and gets true, so that is the default; the
  // second turns it off explicitly.
  struct Case {
    const char* json;
    bool sticky;
  } cases[] = {
      {R"({"platform":"4.3.1","metadata":{"entrypoint":"app:server"},"python":{"version":"3.11.4"},)"
       R"("environment":{"python":{"requires":">=3.10"},"r":{"requires":"~=4.3"}}})",
       true},
      {R"({"metadata":{"entrypoint":"app:server"},"environment":{"sticky_worker_cookie":false}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
    // closed before it is read. Opening it again replaces the previous row's manifest.
    std::ofstream(dir / "manifest.json") << c.json;
    auto md = provider->GetMetadata(dir.string());
    ASSERT_TRUE(md.has_value()) << md.error().Message();
    EXPECT_EQ(md->EntryPoint, "app:server");
    EXPECT_EQ(md->StickyWorkerCookie, c.sticky);
    // Also marks the row that carries versions; the other has none to compare.
    if (c.sticky) {
      EXPECT_EQ(md->RequestedPythonVersion, "3.11.4");
      EXPECT_EQ(md->RequestedPythonRequires, ">=3.10");
      EXPECT_EQ(md->RequestedRVersion, "4.3.1");
      EXPECT_EQ(md->RequestedRRequires, "~=4.3");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(WarningMessages, ManifestWithoutRequirementsAsksForMatching) {
  manifest::Manifest m;
  // With no version named there is nothing to match, so the absence of requirements alone gives no
  // warning.
  EXPECT_TRUE(NewVersionMatchingWarningsFromManifest(m).Names().empty());
  m.Python.Version = "3.11";
  m.Platform = "4.3";
  EXPECT_EQ(NewVersionMatchingWarningsFromManifest(m).Names(),
            (std::vector<std::string>{"python-matching", "r-matching"}));
  // A requirement silences only its own language, so the R warning stays.
  m.Environment.Python.Requires = ">=3";
  EXPECT_EQ(NewVersionMatchingWarningsFromManifest(m).Names(), std::vector<std::string>{"r-matching"});
}

}  // namespace
}  // namespace halyard::worker::appspec
