// The interactive R creators: which content they claim, the input record
// the server's job carries, and the engine runner's refusals.
#include "worker/jobprocess/r_creator.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "project/project.h"
#include "util/nlohmann_json.h"
#include "worker/jobprocess/testing_r.h"
#include "zqlog/capturing_logger.h"

namespace halyard::worker {
namespace {

using namespace std::chrono_literals;
using apptypes::AppMode;

using testing::dcfLines;

class recordingPreflight final : public PreflightFactory, public PreflightRunner {
 public:
  std::vector<AppMode> modes;
  std::optional<Error> fail;
  std::shared_ptr<PreflightRunner> NewRunner(AppMode mode) override {
    modes.push_back(mode);
    return std::shared_ptr<PreflightRunner>(std::shared_ptr<void>(), this);
  }
  Status Run(std::shared_ptr<job::jogger::Logger>, const AppSpec&) override {
    if (fail) return Unexpected(*fail);
    return Ok();
  }
};

TEST(BriscaCreatorRules, ClaimsTheInteractiveModesContainerOrNotAndNothingElse) {
  auto preflight = std::make_shared<recordingPreflight>();
  auto creator = NewBriscaNativeProcessCreator(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, preflight);
  for (int n = -1; n <= 21; n++) {
    SCOPED_TRACE(n);
    AppSpec spec;
    spec.Mode = AppMode(n);
    const bool interactive = n == 1 || n == 2 || n == 13;
    EXPECT_EQ(creator->CanCreate(spec), interactive);
    spec.IsContainer = true;
    EXPECT_EQ(creator->CanCreate(spec), interactive);
  }

  // Preflight is the mode's runner, its error unchanged.
  AppSpec spec;
  spec.Mode = AppMode::XdmBrisca;
  EXPECT_TRUE(creator->Preflight(job::jogger::NewLogger(), spec));
  preflight->fail = errors::New("pre-rendering is not included in this build");
  auto failed = creator->Preflight(job::jogger::NewLogger(), spec);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "pre-rendering is not included in this build");
  EXPECT_EQ(preflight->modes, (std::vector<AppMode>{AppMode::XdmBrisca, AppMode::XdmBrisca}));
}

TEST(BriscaCreatorRules, DebugRecordBlanksOnlyTheSecret) {
  BriscaInput in;
  in.SharedSecret = "secret-77";
  in.WorkerId = "worker-3";
  in.Port = 3939;
  in.Reconnect = true;
  auto text = BriscaInputDebugJSON(in);
  ASSERT_TRUE(text) << text.error().Message();
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j.size(), 26u);
  EXPECT_EQ(j["SharedSecret"], "");
  EXPECT_EQ(j["WorkerId"], "worker-3");
  EXPECT_EQ(j["Port"], 3939);
  EXPECT_EQ(j["Reconnect"], true);
  EXPECT_EQ(text->find("secret-77"), std::string::npos);

  in.HTMLInclude = "\xff\xfe";
  EXPECT_FALSE(BriscaInputDebugJSON(in));
}

class BriscaCreator : public testing::RContentTest {
 protected:
  Result<std::shared_ptr<Process>> createApp(std::shared_ptr<util::CloseScope> scope) {
    auto rc = testing::NewRunnerContext(recording_, cfg_->Server.DataDir);
    auto creator = NewBriscaProcessCreator(store_, nullptr, std::make_shared<testing::FixedOwners>(), nullptr, rc,
                                           apps::apikey::NewProvisioner(store_), environments_, nullptr, nullptr,
                                           nullptr, util::crypt::NewNoOpSessionTLSProvider());
    return creator->Create(Context::Background(), job::jogger::NewLogger(), spec_, "secret-77", "worker-3",
                           std::move(scope), nullptr);
  }
  // The record the started job carries.
  std::vector<std::pair<std::string, std::string>> sentRecord() {
    return dcfLines(nlohmann::json::parse(recording_->job->Stdin)["Stdin"].get<std::string>());
  }
};

TEST_P(BriscaCreator, JobCarriesEveryLineOfTheInputRecord) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::map<std::string, std::string> want;
  };
  const row rows[] = {
      {"reconnect off", [&] { cfg_->Client.ReconnectTimeout = config::Duration(0s); },
       {{"Reconnect", "false"}, {"ReconnectMs", "0"}}},
      {"reconnect under a millisecond",
       [&] { cfg_->Client.ReconnectTimeout = config::Duration(std::chrono::microseconds(900)); },
       {{"Reconnect", "false"}, {"ReconnectMs", "0"}}},
      {"reconnect 15s", [&] { cfg_->Client.ReconnectTimeout = config::Duration(15s); },
       {{"Reconnect", "true"}, {"ReconnectMs", "15000"}}},
      {"bookmarking off", [&] { cfg_->Applications.BriscaBookmarking = false; }, {{"BookmarkDir", ""}}},
      {"python too",
       [&] {
         spec_.PyVersion = pyVersion_;
         spec_.PyEnvironmentManagement = {true, true};
       },
       {{"InstalledPythonVersion", pyVersion_},
        {"PythonExecutable", "/usr/bin/python3"},
        {"PythonEnvironmentManager", "venv"}}},
  };
  const AppSpec original = spec_;
  const auto originalCfg = *cfg_;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    spec_ = original;
    *cfg_ = originalCfg;
    r.arrange();
    auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    auto proc = createApp(scope);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    const auto lines = sentRecord();
    std::vector<std::string> keys;
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : lines) {
      keys.push_back(k);
      got[k] = v;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "HalyardDir", "Version", "InstalledRVersion", "RPackageManager", "BookmarkDir", "Host", "Port",
                        "SharedSecret", "WorkerId", "AppMode", "HTMLInclude", "ErrorSanitization", "TraceFlushReact",
                        "Reconnect", "ReconnectMs", "DisabledProtocols", "ForcePandocVersion",
                        "MinimumPandoc2ProsedownVersion", "MinimumPandoc211ProsedownVersion", "Pandoc1Dir",
                        "Pandoc2Dir", "Pandoc211Dir", "InstalledPythonVersion", "PythonExecutable",
                        "PythonEnvironmentManager", "RLibraryDir"}));
    const auto listen = (*proc)->GetServerHostPorter()->ListenHostPort();
    ASSERT_TRUE(listen.has_value());
    std::map<std::string, std::string> want = {
        {"HalyardDir", installRoot_},
        {"Version", project::Version()},
        {"InstalledRVersion", rVersion_},
        {"BookmarkDir", config::BookmarksDir(cfg_->Mount)},
        {"Port", std::to_string(listen->port)},
        {"SharedSecret", "secret-77"},
        {"WorkerId", "worker-3"},
        {"AppMode", "brisca"},
        {"TraceFlushReact", "true"},
        {"DisabledProtocols", nlohmann::json(cfg_->Applications.DisabledProtocols.Get()).dump()},
        {"InstalledPythonVersion", ""},
        {"PythonExecutable", ""},
        {"PythonEnvironmentManager", ""},
        {"RLibraryDir", cfg_->Mount.rLibraryDir},
    };
    for (const auto& [k, v] : r.want) want[k] = v;
    for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;
    EXPECT_FALSE(got["RPackageManager"].empty());
    EXPECT_EQ(recording_->job->Name, "run-brisca-application");
    recording_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
    EXPECT_EQ((*proc)->CloseChannel()->ReceiveFor(Duration(5s)).status, util::RecvStatus::kClosed);
    scope->Release();
  }
}

TEST_P(BriscaCreator, RefusesBeforeAnyJobStarts) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    int code;
  };
  const row rows[] = {
      {"R off", [&] { cfg_->R.Enabled = false; },
       "R is not available or not configured on this Orvane Halyard server.", 403},
      {"a line break in the page include", [&] { cfg_->Server.HtmlInclude = "/etc/x\nSharedSecret: forged"; },
       "can't encode field HTMLInclude", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cfg_->R.Enabled = true;
    cfg_->Server.HtmlInclude.clear();
    recording_->job.reset();
    r.arrange();
    auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    auto proc = createApp(scope);
    ASSERT_FALSE(proc.has_value());
    EXPECT_EQ(proc.error().Message(), r.message);
    auto* d = errors::As<cerrors::DescriptiveError>(proc.error());
    EXPECT_EQ(d != nullptr ? d->Code() : 0, r.code);
    EXPECT_FALSE(recording_->job.has_value());
    scope->Release();
  }
}

// The engine runner's creator: only there, only with R, only with an R it
// can find.
TEST_P(BriscaCreator, NativeCreatorRefusals) {
  auto native = NewBriscaNativeProcessCreator(store_, std::make_shared<testing::FixedOwners>(), environments_, nullptr,
                                              nullptr, nullptr, nullptr);
  auto createNative = [&](std::shared_ptr<job::jogger::Logger> logger) {
    auto scope = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    auto r = native->Create(Context::Background(), std::move(logger), spec_, "secret-77", "worker-3", scope, nullptr);
    scope->Release();
    return r;
  };
  auto outside = createNative(job::jogger::NewLogger());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "the brisca native process creator only supports halyard-engine");

  ::setenv("KELBROOK_HALYARD_EDITION", "engine", 1);
  project::InferEdition();
  struct cleanup {
    ~cleanup() {
      ::unsetenv("KELBROOK_HALYARD_EDITION");
      project::InferEdition();
    }
  } restore;

  cfg_->R.Enabled = false;
  auto off = createNative(job::jogger::NewLogger());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "R support is not available.");
  auto* d = errors::As<cerrors::DescriptiveError>(off.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code(), 403);

  cfg_->R.Enabled = true;
  spec_.RVersion = "3.0.1";
  auto capture = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  auto logger = job::jogger::NewLogger();
  logger->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(capture), {"system"}));
  auto missing = createNative(logger);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(cerrors::IsRebuildError(missing.error())) << missing.error().Message();
  const auto lines = capture->Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Unable to locate an R installation: ", 0), 0u) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(, BriscaCreator,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::worker
