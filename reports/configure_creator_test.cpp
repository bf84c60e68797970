// The parameter configuration creator: what it claims, the job it starts
// (input record, listen addresses, plain variables) and the overrides it
// exports and imports around the process.
#include "reports/configure_creator.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/accessors.h"
#include "config/configuration.h"
#include "project/project.h"
#include "reports/overrides.h"
#include "util/dcf.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "worker/jobprocess/r_job.h"
#include "worker/jobprocess/testing_r.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using worker::testing::dcfLines;

// Walks through the four combinations of the two flags; only configure without container may be
// claimed.
TEST(ParameterConfigurationCreator, ClaimsConfigurationRequestsOutsideContainersOnly) {
  // The configuration is process-wide, so the installed one is kept here and put back at the end
  // for the tests that follow.
  auto previous = config::Config();
  config::SetConfig(*config::NewDefaultConfiguration());
  // CanCreate looks only at the spec, so null services are enough. The runner context must be real
  // because the constructor dereferences it.
  auto creator = NewParameterConfigurationProcessCreator(nullptr, nullptr, nullptr, nullptr,
                                                         worker::testing::NewRunnerContext(nullptr, "/tmp"), nullptr,
                                                         nullptr);
  struct Case {
    bool configure, container, want;
  };
  for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false},
                        Case{false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.configure) + " " + std::to_string(c.container));
    worker::AppSpec spec;
    spec.Mode = worker::apptypes::AppMode::XdmStatic;
    spec.ConfigureParameters = c.configure;
    spec.IsContainer = c.container;
    EXPECT_EQ(creator->CanCreate(spec), c.want);
  }
  config::SetConfig(previous);
}

TEST(ParameterConfigurationCreator, ReconnectsOnlyFromOneMillisecond) {
  struct Case {
    Duration timeout;
    bool reconnect;
    int64_t ms;
  };
  // 999 microseconds and 1 ms sit on either side of the limit: the first truncates to 0 and stays
  // off, the second is the smallest value that turns reconnecting on.
  const Case cases[] = {{Duration(0), false, 0},
                        {Duration(std::chrono::microseconds(999)), false, 0},
                        {Duration(1ms), true, 1},
                        {Duration(1500ms), true, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.ns);
    configureInput in;
    SetReconnect(in, c.timeout);
    EXPECT_EQ(in.Reconnect, c.reconnect);
    EXPECT_EQ(in.ReconnectMs, c.ms);
  }
}

// Gives the tests a parameterised document as variant 12 with its own overrides store, and helpers
// to start, inspect and end its process. The launched job is read back through recording_.
class ConfigurationJob : public worker::testing::RContentTest {
 protected:
  void SetUp() override {
    RContentTest::SetUp();
    // The base fixture may leave no configuration behind, and the lines below would dereference
    // it.
    if (cfg_ == nullptr) return;
    overrides_ = (root_ / "overrides").string();
    fs::create_directories(overrides_);
    fs::create_directories(cfg_->Applications.outputDir);
    // Replaces the process-wide manager, the one that OverridesHelper looks up during Create.
    // TearDown resets it so that later tests do not write into this test's directory.
    SetVariantOverridesManager(OverridesManager(overrides_, nullptr));
    spec_.Mode = worker::apptypes::AppMode::XdmStatic;
    spec_.HasParameters = true;
    spec_.ConfigureParameters = true;
    // This id appears again as "12" in the output path and as the key of the stored overrides.
    spec_.VariantId = store::storetypes::VariantId(12);
    writeManifest("");
  }
  void TearDown() override {
    SetVariantOverridesManager(OverridesManager("", nullptr));
    RContentTest::TearDown();
  }
  // An empty name leaves out the primary_xdm key altogether, which drives Create to its
  // "index.Xdm" default. The file is truncated, so a second call replaces the first manifest.
  void writeManifest(const std::string& primary) {
    nlohmann::json metadata = {{"appmode", "xdm-static"}, {"has_parameters", true}};
    if (!primary.empty()) metadata["primary_xdm"] = primary;
    std::ofstream(bundleDir_ + "/manifest.json", std::ios::trunc)
        << nlohmann::json{{"metadata", metadata}, {"platform", rVersion_}}.dump();
  }

  // Builds a new creator per call, so changes a test made to cfg_ beforehand also reach what the
  // constructor sets up. The caller keeps the scope and must release it, normally through retire.
  Result<std::shared_ptr<worker::Process>> create(const std::shared_ptr<util::CloseScope>& scope,
                                                  bool kubernetes = false) {
    auto rc = worker::testing::NewRunnerContext(recording_, cfg_->Server.DataDir);
    // Swapping the host porter factory is what puts the run into cluster mode.
    if (kubernetes) rc->HostPorterFactoryValue = std::make_shared<worker::testing::ClusterHostPorters>();
    auto creator = NewParameterConfigurationProcessCreator(store_, nullptr, std::make_shared<worker::testing::FixedOwners>(),
                                                           environments_, rc, nullptr,
                                                           util::crypt::NewNoOpSessionTLSProvider());
    return creator->Create(Context::Background(), job::jogger::NewLogger(), spec_, "secret-77", "worker-3", scope,
                           nullptr);
  }
  // The job's standard input is a JSON payload whose "Stdin" member holds the DCF record. The keys
  // are also appended to the caller's vector in the order sent, since the map loses it.
  std::map<std::string, std::string> sentRecord(std::vector<std::string>& keys) {
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : dcfLines(nlohmann::json::parse(recording_->job->Stdin)["Stdin"].get<std::string>())) {
      keys.push_back(k);
      got[k] = v;
    }
    return got;
  }
  // Ends the recorded process and closes the caller's scope, as the worker
  // layer does when the process retires.
  void retire(const std::shared_ptr<worker::Process>& proc, const std::shared_ptr<util::CloseScope>& scope) {
    recording_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
    // Waits up to five seconds for the process to report its end. The check does not abort the
    // test, so the scope below is released even after a timeout.
    EXPECT_EQ(proc->CloseChannel()->ReceiveFor(Duration(5s)).status, util::RecvStatus::kClosed);
    // Runs the registered closers: the overrides import first, then the removal of the output
    // directory.
    scope->Release();
  }

  std::string overrides_;
};

// Runs three configurations in turn and compares the record on standard input, the job's own
// environment and the address that traffic is forwarded to.
TEST_P(ConfigurationJob, TheJobCarriesItsInputRecordAndFivePlainVariables) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"defaults", [] {}, {{"XdmFile", "index.Xdm"}, {"NewParameterization", "false"}}},
      {"a primary document, reconnect under a millisecond, session TLS",
       [&] {
         writeManifest("weekly.Xdm");
         // 900 microseconds truncate to 0 ms, so the expected record says "false" and "0".
         cfg_->Client.ReconnectTimeout = config::Duration(std::chrono::microseconds(900));
         cfg_->Applications.ContentSessionTLS = true;
         cfg_->Server.NewParameterizationEnabled = true;
       },
       {{"XdmFile", "weekly.Xdm"}, {"Reconnect", "false"}, {"ReconnectMs", "0"}, {"NewParameterization", "true"}}},
      {"reconnect 15s", [&] { cfg_->Client.ReconnectTimeout = config::Duration(15s); },
       {{"Reconnect", "true"}, {"ReconnectMs", "15000"}}},
  };
  // A full copy, restored at the top of each round, so that one case's settings such as session
  // TLS do not leak into the next.
  const auto originalCfg = *cfg_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *cfg_ = originalCfg;
    writeManifest("");
    c.arrange();
    auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    auto proc = create(scope);
    ASSERT_TRUE(proc) << proc.error().Message();
    std::vector<std::string> keys;
    auto got = sentRecord(keys);
    // Compares names and order together: a field that is added, dropped or moved in the record
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "HalyardDir", "Version", "InstalledRVersion", "RPackageManager", "XdmFile", "Host", "Port",
                        "OutputDir", "SharedSecret", "WorkerId", "Reconnect", "ReconnectMs", "DisabledProtocols",
                        "ForcePandocVersion", "MinimumPandoc2ProsedownVersion", "MinimumPandoc211ProsedownVersion",
                        "Pandoc1Dir", "Pandoc2Dir", "Pandoc211Dir", "NewParameterization", "RLibraryDir"}));
    std::map<std::string, std::string> want = {
        {"HalyardDir", installRoot_},
        {"Version", project::Version()},
        {"InstalledRVersion", rVersion_},
        {"OutputDir", config::OutputDir(cfg_->Mount)},
        {"SharedSecret", "secret-77"},
        {"WorkerId", "worker-3"},
        {"DisabledProtocols", nlohmann::json(cfg_->Applications.DisabledProtocols.Get()).dump()},
        {"RLibraryDir", cfg_->Mount.rLibraryDir},
    };
    // The case's own expectations are laid over the common ones and win where a key appears in
    // both.
    for (const auto& [k, v] : c.want) want[k] = v;
    for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;

    const launcher::Job& job = *recording_->job;
    EXPECT_EQ(job.Name, "run-prose-down-parameter-configuration");
    EXPECT_EQ(recording_->id.Tag.String(), "configure_report");
    auto env = job.Environment.ToStringMap();
    std::vector<std::string> names;
    for (const auto& [k, v] : env) names.push_back(k);
    // An exact list, so a further variable in the job's plain environment fails the test. The
    // shared secret, for one, is expected in the standard input record only.
    EXPECT_EQ(names, (std::vector<std::string>{"HOME", "LOGNAME", "TMPDIR", "USER", "USERNAME"}));
    EXPECT_EQ(env["USER"], "nobody");
    EXPECT_EQ(env["LOGNAME"], "nobody");
    // The address the worker layer forwards to: the proxy with session TLS,
    // else the R server itself.
    auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
    ASSERT_TRUE(listen);
    const std::string forwarded = listen->host + ":" + std::to_string(listen->port);
    if (cfg_->Applications.ContentSessionTLS) {
      // With session TLS the traffic goes to the proxy, so its address must differ from the one R
      // was told to listen on.
      EXPECT_NE(forwarded, got["Host"] + ":" + got["Port"]);
    } else {
      EXPECT_EQ(forwarded, got["Host"] + ":" + got["Port"]);
    }
    retire(*proc, scope);
  }
}

// Follows two processes of one variant: the first saves a configuration, the second receives it
// and ends without saving.
TEST_P(ConfigurationJob, ASavedConfigurationBecomesTheVariantsOverridesWhenTheProcessEnds) {
  // A variant without overrides exports nothing, yet its import is there.
  auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
  auto proc = create(scope);
  ASSERT_TRUE(proc) << proc.error().Message();
  std::vector<std::string> outputs;
  // Each process gets its own directory below the application id and the variant id, so a single
  // entry is expected while one process runs.
  for (const auto& e : fs::directory_iterator(config::OutputDir(cfg_->Applications) + "/v2/" +
                                              std::to_string(app_.Id) + "/12")) {
    outputs.push_back(e.path().string());
  }
  ASSERT_EQ(outputs.size(), 1u);
  const std::string output = outputs[0];
  EXPECT_TRUE(fs::is_empty(output));
  // Nothing has been stored yet, which shows that starting a process does not create an overrides
  // entry by itself.
  EXPECT_FALSE(fs::exists(overrides_ + "/12"));
  // What the page saves, as the process's account.
  for (const auto& [name, text] : std::map<std::string, std::string>{{".overrides.json", "{\"year\":2030}"},
                                                                     {".overrides.rds", "rds-bytes"},
                                                                     {".hlx.parameters.json", "{\"year\":2030}"},
                                                                     {".overrides.saved", ""}}) {
    // Writes three content files and the empty ".overrides.saved" marker, without which the import
    // would ignore the rest.
    util::testing::WriteFile(output + "/" + name, text);
  }
  retire(*proc, scope);
  EXPECT_FALSE(fs::exists(output)) << "the output directory goes after the import";
  auto stored = VariantOverridesManager().Get("12");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(stored->second);
  // The first import creates version 1. The same number at the end of the test proves that the
  // second process imported nothing.
  EXPECT_EQ(stored->first.Version, 1);
  EXPECT_EQ(stored->first.ParamsJSON, "{\"year\":2030}");

  // The next process gets them exported, owned by its account; ending
  // without a save changes nothing.
  auto again = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
  auto second = create(again);
  ASSERT_TRUE(second) << second.error().Message();
  outputs.clear();
  for (const auto& e : fs::directory_iterator(config::OutputDir(cfg_->Applications) + "/v2/" +
                                              std::to_string(app_.Id) + "/12")) {
    outputs.push_back(e.path().string());
  }
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(util::testing::ReadFile(outputs[0] + "/.hlx.parameters.json"), "{\"year\":2030}");
  struct stat st {};
  ASSERT_EQ(::stat((outputs[0] + "/.hlx.parameters.json").c_str(), &st), 0);
  // The exported file must carry the process user's id that the fixed owners supply, not that of
  // the account running the test.
  EXPECT_EQ(st.st_uid, 65534u);
  // The marker is not exported along with the data. If it were, ending this process would look
  // like a save and raise the version.
  EXPECT_FALSE(fs::exists(outputs[0] + "/.overrides.saved"));
  retire(*second, again);
  EXPECT_EQ(VariantOverridesManager().Get("12")->first.Version, 1);
}

// Repeats the run without and with session TLS, because that setting decides whose port comes
// first.
TEST_P(ConfigurationJob, InAClusterTheJobExposesThePortTheWorkerReaches) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    cfg_->Applications.ContentSessionTLS = tls;
    auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    auto proc = create(scope, true);
    ASSERT_TRUE(proc) << proc.error().Message();
    std::vector<std::string> keys;
    const auto got = sentRecord(keys);
    auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
    ASSERT_TRUE(listen);
    const auto& exposed = recording_->job->ExposedPorts;
    ASSERT_TRUE(exposed.has_value());
    // The router's port first (the proxy's with session TLS, else the R
    // server's), then the session helper's.
    ASSERT_EQ(exposed->size(), 2u);
    // The exposed port must be the one the worker connects to; otherwise the process would be
    // unreachable in a cluster.
    EXPECT_EQ((*exposed)[0].TargetPort, listen->port);
    // Covers both rounds in one line: without TLS the first port equals R's own, with TLS the
    // comparison must come out false because the port is the proxy's.
    EXPECT_EQ(std::to_string((*exposed)[0].TargetPort) == got.at("Port"), !tls);
    retire(*proc, scope);
  }
}

// The TEST_P cases above run only through this instantiation, here once, on SQLite.
INSTANTIATE_TEST_SUITE_P(, ConfigurationJob, ::testing::Values(store::testing::Backend::SQLite),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
