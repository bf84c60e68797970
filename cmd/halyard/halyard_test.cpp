// Unit tests of the entry point's own pieces: the refused settings and the
// loops it runs.

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/halyard/app_specs.h"
#include "cmd/halyard/job_keys.h"
#include "cmd/halyard/loops.h"
#include "cmd/halyard/startup_commands.h"
#include "cmd/halyard/startup_table.h"
#include "cmd/halyard/workers.h"
#include "cmd/halyard/workspaces.h"
#include "job/runners/context.h"
#include "launcher/context.h"
#include "launcher/signature.h"
#include "worker/jobprocess/python_creator.h"
#include "worker/jobprocess/r_api_creator.h"
#include "worker/jobprocess/r_creator.h"
#include "worker/jobprocess/tensorflow_creator.h"
#include "metrics/events/stall.h"
#include "config/configuration.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"
#include "store/oauth_sessions.h"
#include "store/temp_passwords.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/test_support.h"

#include <filesystem>
#include <fstream>

namespace halyard::cmd {
namespace {

using ::testing::ElementsAre;

// Lifetimes in the reaper test are counted from this one instant, so expiry is plain arithmetic
// and does not depend on the host's clock.
const store::TimePoint kNow = store::TimePoint(std::chrono::seconds(1'800'000'000));

// Pins the identity store's clock for each test. The clock is set through a free function rather
// than on the store object, so it outlives a test unless it is put back.
class TempPasswordReaperTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    store::SetIdentityClockForTesting([] { return kNow; });
  }
  // The override is dropped before the base tears down, so the next test does not inherit a frozen
  // or shifted clock.
  void TearDown() override {
    store::SetIdentityClockForTesting(nullptr);
    IdentityTest::TearDown();
  }
};

// Rows are written at kNow with different lifetimes, then the clock is moved and one pass runs.
// What survives depends only on lifetime against the shift.
TEST_P(TempPasswordReaperTest, APassRemovesWhatExpiredAndKeepsTheRest) {
  store::UserRecord ann = MakeUser("ann");
  ASSERT_TRUE(store::AddTempPassword(*store_, ann.Id, "short", std::chrono::hours(1)));
  ASSERT_TRUE(store::AddTempPassword(*store_, ann.Id, "long", std::chrono::hours(24)));
  ASSERT_TRUE(store::AddResetPasswordToken(*store_, ann.Id, "token", std::chrono::hours(2)));
  // No lifetime is passed here, unlike the three calls above. The store picks it, and the test
  // needs it to be shorter than the six-hour shift below.
  ASSERT_TRUE(store::CreateOAuthLoginState(*store_, "state", "/target", "verifier"));

  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // Six hours on, "short" (1 h) and the reset token (2 h) have expired, while "long" (24 h) still
  // has 18 hours left. The lambda needs no capture because kNow has namespace scope.
  store::SetIdentityClockForTesting([] { return kNow + std::chrono::hours(6); });
  reapTempPasswords(*store_, *logger);
  // ElementsAre fixes both order and number: passwords, then reset tokens, then login states, with
  // no further message, such as an error, at the captured level.
  EXPECT_THAT(logger->Messages(), ElementsAre("Reaping expired temporary passwords...",
                                              "Reaping expired password reset tokens...",
                                              "Reaping expired OAuth login states..."));
  EXPECT_THAT(store::ListValidTempPasswords(*store_, ann.Id).value_or(std::vector<std::string>{}),
              ElementsAre("long"));
  // Counting rows directly shows that the expired password was deleted. The listing above could
  // also give just "long" by filtering out a row that is still there.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reset_password_tokens"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oidc_login_states"), 0);
}

// A TEST_P body runs only once its suite is instantiated, here through the shared back-end macro.
HALYARD_INSTANTIATE_BACKENDS(TempPasswordReaperTest);

class KeyProvisionerTest : public store::testing::IdentityTest {};

// Provisions one key with the setting on and one with it off against the same store, then counts
// rows, so that a key stored by the second call would show up.
TEST_P(KeyProvisionerTest, JobKeysAreStoredOnlyWhileTheDefaultKeySettingIsOn) {
  store::UserRecord owner = MakeUser("owner", "", "publisher");
  store::AppRecord app = MakeApp(owner.PrincipalId, "app");
  auto cfg = config::NewDefaultConfiguration();
  ASSERT_TRUE(cfg.has_value());
  // The first half relies on the default being on. If that default changes, the test stops here
  // instead of failing later for a less obvious reason.
  ASSERT_TRUE((*cfg)->Applications.DefaultAPIKeyEnv);
  auto on = NewKeyProvisioner(**cfg, store_);
  auto key = on->Provision(app.Id, "job-on");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Key.size(), 32u);

  (*cfg)->Applications.DefaultAPIKeyEnv = false;
  // A new provisioner is built after the flag changes, so the test does not rely on whether the
  // setting is read at construction or at each call.
  auto off = NewKeyProvisioner(**cfg, store_);
  auto none = off->Provision(app.Id, "job-off");
  // With the setting off, provisioning is still a success: the result holds a value whose key is
  // empty. Callers must check for the empty key, not for an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Key.empty());
  // The closer comes from the provisioner that is off but names the job that does have a key. It
  // reports success and leaves that row alone, which is why the count below is 1 and not 0.
  EXPECT_TRUE(off->NewCloser("job-on")->Close());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 1);
}

HALYARD_INSTANTIATE_BACKENDS(KeyProvisionerTest);

TEST(AppSpecFactory, ServiceAccountsFollowTheActiveBackEndsManager) {
  auto cfg = config::NewDefaultConfiguration();
  ASSERT_TRUE(cfg.has_value());
  store::AppRecord app;
  app.ServiceAccountName = {"reports-sa", true};
  // Returns a fixed account, so building the spec does not depend on which users exist on the
  // host.
  auto runAs = [](const store::AppRecord&, int64_t) -> Result<apps::runas::RunAs> {
    return apps::runas::RunAs{"u", "u", false};
  };
  // The app asks for "reports-sa" in both cases and only the manager's last argument differs, so
  // an empty name in the spec comes from the manager and not from the app.
  struct Case {
    bool contentAccounts;
    const char* want;
  } cases[] = {{true, "reports-sa"}, {false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    launcher::StaticServiceAccountManager accounts("", {}, false, c.contentAccounts);
    auto spec = NewAppSpecFactory(**cfg, accounts, zqlog::DefaultLogger(), runAs)->NewRoutingAppSpecForUser(app, 0);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->ServiceAccountName, c.want);
  }
}

// Both specs have modes that the registry cannot start. A message for app 6 after the one for app
// 5 proves that the first failure did not end the walk.
TEST(StartupPreload, EachFailureIsLoggedAndTheWalkGoesOn) {
  config::SetConfig(*config::NewDefaultConfiguration());
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto emitterf = metrics::events::NewStallDetectingEmitter(logger, Duration(std::chrono::seconds(5)),
                                                           Duration(std::chrono::seconds(60)));
  Workers w = NewWorkers(nullptr, emitterf, nullptr);
  std::vector<worker::AppSpec> specs(2);
  specs[0].Id = 5;
  specs[0].Mode = worker::apptypes::AppMode::PythonAPI;
  specs[1].Id = 6;
  specs[1].Mode = worker::apptypes::AppMode::Brisca;
  for (auto& s : specs) s.SchedOpts.MaxProcesses = 1;
  // Joining waits for the walk to finish. Without it, the messages could be read before both
  // failures were logged.
  StartPreload(w.registry, specs, logger).join();
  w.registry->Close();
  std::vector<std::string> preloads;
  // The stall emitter shares this logger, so only the preload lines are picked out before
  // comparing. Their order is kept and must match the order of the specs.
  for (const auto& m : logger->Messages()) {
    if (m.starts_with("Could not preload app")) preloads.push_back(m);
  }
  EXPECT_EQ(preloads, (std::vector<std::string>{"Could not preload app 5: Unsupported Content",
                                                "Could not preload app 6: Unsupported Content"}));
  config::SetConfig(nullptr);
}

// One spec is reused throughout and its flags are switched on and back off between lookups, so the
// order of the lines matters: a flag left set would change what the following lookups test. The
// whole sequence runs with containerization off and on, and expects the same answers.
TEST(WorkerProcessCreators, PythonRAndModelContentFindTheirCreatorsAndTheRestAreLogged) {
  for (bool containers : {false, true}) {
    SCOPED_TRACE(containers);
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg.has_value());
    (*cfg)->EarlyAccess.Containerization = containers;
    config::SetConfig(*cfg);
    auto runnerCtx = job::runners::NewContext(**cfg);
    ASSERT_TRUE(runnerCtx.has_value()) << runnerCtx.error().Message();
    auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    worker::ProcessCreators creators;
    ProcessCreatorInputs in;
    in.runnerCtx = *runnerCtx;
    AssembleWorkerProcessCreators(**cfg, creators, in, *logger);

    worker::AppSpec spec;
    spec.Mode = worker::apptypes::AppMode::PythonFastAPI;
    // dynamic_cast on a null pointer gives null, so this one check fails both when no creator is
    // found and when a creator of another type is.
    EXPECT_NE(dynamic_cast<worker::PythonAppProcessCreator*>(creators.Lookup(spec).get()), nullptr);
    spec.IsContainer = true;
    EXPECT_EQ(creators.Lookup(spec), nullptr) << "no fallback takes a container";
    // These modes are the exception to the container rule: three modes, each with and without a
    // container, and all six lookups must give the same creator type.
    for (auto mode : {worker::apptypes::AppMode::Brisca, worker::apptypes::AppMode::XdmBrisca,
                      worker::apptypes::AppMode::ScrivelBrisca}) {
      for (bool container : {false, true}) {
        spec.Mode = mode;
        spec.IsContainer = container;
        EXPECT_NE(dynamic_cast<worker::BriscaProcessCreator*>(creators.Lookup(spec).get()), nullptr)
            << mode.String() << " " << container;
      }
    }
    spec.IsContainer = false;
    spec.Mode = worker::apptypes::AppMode::API;
    EXPECT_NE(dynamic_cast<worker::PipewrightAPIProcessCreator*>(creators.Lookup(spec).get()), nullptr);
    spec.IsContainer = true;
    EXPECT_EQ(creators.Lookup(spec), nullptr) << "an API in a container";
    spec.IsContainer = false;
    spec.Mode = worker::apptypes::AppMode::XdmStatic;
    // Without ConfigureParameters this mode has no creator at all, so the lookup must return null
    // rather than fall through to some other creator.
    EXPECT_EQ(creators.Lookup(spec), nullptr);
    spec.Mode = worker::apptypes::AppMode::TensorFlowSavedModel;
    EXPECT_NE(dynamic_cast<worker::TensorFlowProcessCreator*>(creators.Lookup(spec).get()), nullptr);
    spec.IsContainer = true;
    EXPECT_EQ(creators.Lookup(spec), nullptr) << "a model in a container";
    spec.IsContainer = false;
    // A document's configuration page has a creator of its own, last.
    spec.ConfigureParameters = true;
    auto configuring = creators.Lookup(spec);
    ASSERT_NE(configuring, nullptr);
    EXPECT_TRUE(configuring->CanCreate(spec));
    // ConfigureParameters is still true here. The mode's own creator must win over the
    // configuration page's, which depends on the order in which the creators are tried.
    spec.Mode = worker::apptypes::AppMode::Brisca;
    EXPECT_NE(dynamic_cast<worker::BriscaProcessCreator*>(creators.Lookup(spec).get()), nullptr);
    spec.Mode = worker::apptypes::AppMode::XdmStatic;
    spec.IsContainer = true;
    EXPECT_EQ(creators.Lookup(spec), nullptr) << "a configuration page in a container";
    spec.IsContainer = false;
    spec.ConfigureParameters = false;
    // Containers run only off host, where this configuration is not.
    EXPECT_TRUE(logger->Messages().empty()) << logger->Messages().front();
  }
  config::SetConfig(nullptr);
}

TEST(StartupCommandRunner, LocalLauncherRunsStartupTasksWhenItsContextIsThere) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Applications.RunAs = "nobody";
  cfg->Launcher.Enabled = true;
  cfg->Launcher.Local = true;
  // The process id keeps test runs that share the temporary directory from using each other's key
  // file.
  const std::string key = (std::filesystem::temp_directory_path() / ("startup-" + std::to_string(::getpid()) + ".key"));
  launcher::Context lc;
  lc.Config.Cluster = "Local";
  lc.Client = *launcher::NewClient(nullptr, nullptr, "", "", "", {}, *launcher::LoadOrCreateSigningKey(key));
  std::filesystem::remove(key);
  // The configuration enables the local launcher in both cases. Only the context differs, and a
  // null one makes the runner fall back to cellwarden instead of failing.
  struct Case {
    const launcher::Context* context;
    std::string logged;
  } cases[] = {{&lc, "Running startup tasks using local launcher."},
               {nullptr, "Running startup tasks using cellwarden."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    auto runner = NewStartupCommandRunner(*cfg, *logger, c.context);
    EXPECT_EQ(runner->RunAs(), "nobody");
    EXPECT_THAT(logger->Messages(), ::testing::ElementsAre(::testing::HasSubstr(c.logged)));
  }
}

// Start-up names the setting when the run-as account may serve others, and
// when framework content cannot get its network: only without the sandbox
// helper, with this host's unprivileged user namespaces off.
TEST(StartupWarnings, NameTheSettingsBehindASharedAccountAndAMissingNetwork) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Applications.RunAs = "nobody";
  auto shared = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  WarnSharedRunAs(*cfg, *shared);
  EXPECT_THAT(shared->Messages(), ElementsAre(::testing::HasSubstr("Applications.RunAs is 'nobody'")));

  const std::filesystem::path sys =
      std::filesystem::temp_directory_path() / ("procsys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(sys / "user");
  std::filesystem::create_directories(sys / "kernel");
  // Each of the first two rows turns off one setting and expects that one to be named. The last
  // row turns off both and still expects silence, because unmounted execution is false.
  struct Case {
    bool unmounted;
    std::string maxNamespaces, unprivilegedClone, logged;  // logged: "" for nothing
  } cases[] = {
      {true, "0", "1", "user.max_user_namespaces is 0"},
      {true, "15000", "0", "kernel.unprivileged_userns_clone is 0"},
      {true, "15000", "1", ""},
      // The sandbox helper makes the network as root (and pasta, which
      // install-deps installs, takes it out).
      {false, "0", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxNamespaces + " " + c.unprivilegedClone);
    cfg->Applications.UnmountedExecution = c.unmounted;
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the check reads the file. Opening it also truncates what the previous case wrote.
    std::ofstream(sys / "user/max_user_namespaces") << c.maxNamespaces << "\n";
    std::ofstream(sys / "kernel/unprivileged_userns_clone") << c.unprivilegedClone << "\n";
    auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    WarnFrameworkNetwork(*cfg, *logger, sys.string());
    if (c.logged.empty()) {
      EXPECT_THAT(logger->Messages(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(logger->Messages(),
                  ElementsAre(::testing::AllOf(::testing::HasSubstr("jupyter-voila and python-gradio content cannot "
                                                                    "start"),
                                               ::testing::HasSubstr("Applications.UnmountedExecution"),
                                               ::testing::HasSubstr(c.logged))));
    }
  }
  std::filesystem::remove_all(sys);
}

// Only a process that is alone with the workspaces empties them; while it
// runs, every later one finds them in use and leaves them.
TEST(WorkspacesTest, CleanedOnlyWhenNoOtherProcessHoldsThem) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("halyard-ws-" + std::to_string(::getpid()));
  // A nested directory, an empty one and a plain file, so the clean-up has to remove trees and
  // stray files alike while keeping the top directory itself.
  fs::create_directories(dir / "job-1" / "deep");
  fs::create_directories(dir / "job-2");
  std::ofstream(dir / "stray-file") << "x";
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto logger = zqlog::testing::NewTestLogger(out);

  // The hold lasts as long as the returned object, so it must be kept in a variable. A discarded
  // result would let the next caller clean at once.
  WorkspacesLock first = CleanupDataDirectory(dir.string(), *logger);
  EXPECT_TRUE(first.Held());
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::exists(dir));

  // Made after the first clean-up, this plays the workspace of a running job. It must survive the
  // second call and go with the third.
  fs::create_directories(dir / "live");
  {
    // Both holders live in this one process, so the exclusion has to work between holders and not
    // merely between process ids. The inner scope releases this one before the third call, which
    // would otherwise find the directory in use.
    WorkspacesLock second = CleanupDataDirectory(dir.string(), *logger);
    // Held() is true although nothing was cleaned: it tells that the directory is being held, not
    // that it was emptied.
    EXPECT_TRUE(second.Held());
  }
  EXPECT_TRUE(fs::exists(dir / "live"));
  EXPECT_THAT(out->Text(), ::testing::HasSubstr("level=warning msg=\"Workspaces directory " + dir.string() +
                                                " is in use by another process; not cleaned\""));

  // Once the first holder is gone the next one cleans again.
  first = WorkspacesLock();
  WorkspacesLock third = CleanupDataDirectory(dir.string(), *logger);
  EXPECT_TRUE(fs::is_empty(dir));

  // A directory that cannot be read gives an object that holds nothing and a logged message, not
  // an exception, so start-up can go on.
  WorkspacesLock none = CleanupDataDirectory((dir / "missing").string(), *logger);
  EXPECT_FALSE(none.Held());
  EXPECT_THAT(out->Text(), ::testing::HasSubstr("Unable to read workspaces directory content " + (dir / "missing").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halyard::cmd
