/*
 * Exercises the start-up step and its providers: the choice between host and database, the
 * refusals of the host probe, the bootstrap from cluster files and the filter by owner. A loader
 * double stands in for the host probe but passes cluster files to the default loader, so those are
 * parsed for real. The database tests work on a real store opened through the backend fixture and
 * run for the instantiated backends. Captured log lines show which path was taken, so their
 * wording is compared exactly.
 */
#include "cruntime/environments.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/configuration.h"
#include "cruntime/permissions/permissions.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "store/environment_permissions.h"
#include "store/environments.h"
#include "store/testing/backend.h"
#include "store/users.h"
#include "tensorflow/hold.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::cruntime {
namespace {

using util::testing::WriteFile;

// Called anew for each case or test, so that settings changed by one are not seen by the next.
std::shared_ptr<config::Configuration> defaults() {
  auto cfg = config::NewDefaultConfiguration();
  EXPECT_TRUE(cfg.has_value());
  return *cfg;
}

// All four runtimes get their disabled holder, so building it needs no interpreter on the test
// machine.
EnvironmentPtr localEnvironment() {
  return NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), python::DisabledHoldPy(),
                        scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                        EnvMatchingType{"any"});
}

// The host probe replaced; the cluster definitions read for real, with a
// hook that runs before they are returned.
class testLoader final : public EnvironmentLoader {
 public:
  Result<std::vector<EnvironmentPtr>> LoadFromClusterDefinitions(zqlog::Logger& logger,
                                                                 const config::Configuration& cfg) override {
    ++clusterCalls;
    // The loader is a temporary and unused_ a member, so the runner outlives the loader as its
    // contract demands.
    auto envs = NewDefaultEnvironmentLoader(unused_)->LoadFromClusterDefinitions(logger, cfg);
    // Runs when the files are already parsed but the caller has no result yet, which places the
    // hook after the first count and before the inserting transaction. The check matters because
    // calling an empty std::function throws.
    if (beforeReturn) beforeReturn();
    return envs;
  }
  Result<std::vector<EnvironmentPtr>> LoadFromLocalEnvironment(zqlog::Logger&, const config::Configuration&) override {
    // Ignores the configuration, so the on-host cases yield the same environment whatever settings
    // they change.
    ++localCalls;
    return std::vector<EnvironmentPtr>{localEnvironment()};
  }
  // The counters show which path the start-up step took; a start over a filled table must leave
  // clusterCalls at 0.
  int clusterCalls = 0;
  int localCalls = 0;
  std::function<void()> beforeReturn;

 private:
  // Reading cluster definitions runs no command.
  class unusedRunner final : public commands::CommandRunner {
   public:
    // Satisfies the interface with an empty result; the runner exists only because the default
    // loader asks for one.
    commands::RunResult Run(const commands::Command&) override { return {}; }
    std::string RunAs() const override { return ""; }
  };
  unusedRunner unused_;
};

// An empty error in the table means that the case must end with the host environment. Kubernetes
// with unmounted execution belongs there too, although Kubernetes is enabled.
TEST(ConfigureEnvironments, TheExecutionModeChoosesTheProvider) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  struct Case {
    const char* label;
    std::function<void(config::Configuration&)> set;
    std::string error;  // empty: on-host
  } cases[] = {
      {"neither launcher nor Kubernetes", [](config::Configuration&) {}, ""},
      {"launcher without a plug-in",
       [](config::Configuration& c) { c.Launcher.Enabled = true; c.Launcher.Local = false; c.Launcher.Kubernetes = false; },
       "unable to determine the content execution environment"},
      {"Kubernetes with unmounted execution",
       [](config::Configuration& c) { c.Kubernetes.Enabled = true; c.Applications.UnmountedExecution = true; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = defaults();
    c.set(*cfg);
    testLoader loader;
    // The store is null because neither the on-host cases nor the refused one is expected to reach
    // the database.
    auto got = ConfigureEnvironments(*logger, nullptr, *cfg, loader);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // A refused case has no environments to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(loader.localCalls, 1);
    auto all = got->environments->All();
    ASSERT_EQ(all->size(), 1u);
    // The host environment's full name is the bare "Local", whereas stored environments have three
    // parts joined by "::".
    EXPECT_EQ((*all)[0]->FullName(), "Local");
  }
}

// The first half loads a configuration that is accepted, with two runtimes off and two enabled but
// without executables. The second half enables one runtime at a time with a path that does not
// exist, and the whole load must fail.
TEST(LocalEnvironment, EachRuntimeIsProbedDisabledOrRefused) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // Declared before the loader because locals are destroyed in reverse order and the loader needs
  // the runner for its whole life.
  auto runner = commands::NewDirectCommandRunner("nobody", "nogroup", Duration(std::chrono::seconds(10)));
  auto loader = NewDefaultEnvironmentLoader(*runner);

  auto cfg = defaults();
  cfg->Python.Enabled = false;
  cfg->R.Enabled = false;
  // Enabled without any executable is accepted: the holder is empty and a log line says so. Only a
  // configured path that cannot be used makes the load fail.
  cfg->Scrivel.Enabled = true;
  cfg->TensorFlow.Enabled = true;
  cfg->Applications.Supervisor = "/usr/local/bin/wrap";
  auto envs = loader->LoadFromLocalEnvironment(*logger, *cfg);
  ASSERT_TRUE(envs.has_value()) << envs.error().Message();
  ASSERT_EQ(envs->size(), 1u);
  const EnvironmentPtr& local = (*envs)[0];
  EXPECT_EQ(local->Identifier(), "Local");
  EXPECT_EQ(local->Matching().Value, "any");
  EXPECT_EQ(local->Supervisor(), "/usr/local/bin/wrap");
  EXPECT_TRUE(local->Scrivel()->All().empty());
  // A disabled runtime still has a holder, and that holder answers a match with an error, here
  // even for a default constraint.
  EXPECT_EQ(local->Python()->Match({}).error().Message(),
            "Can't match version to installation because Python is disabled");
  // Comparing the whole list also fixes the order, Python, R, Scrivel, TensorFlow, and rules out
  // further messages at this level.
  EXPECT_EQ(logger->Messages(), (std::vector<std::string>{
                                    "Python support is disabled", "R support is disabled",
                                    "Scrivel support is enabled, but no installations have been configured",
                                    "TensorFlow support is enabled, but no installation has been configured"}));

  struct Case {
    std::function<void(config::Configuration&)> set;
    std::string error;
  } cases[] = {
      {[](config::Configuration& c) {
         c.Python.Enabled = true;
         c.Python.Executables = config::StringSliceType(std::vector<std::string>{"/nonexistent/python3"});
       },
       "Unable to use Python on this system: Please fix the Python installation(s) above or remove them from the "
       "configuration file"},
      {[](config::Configuration& c) {
         // Python is off here so that a failure of its own cannot come first and hide the one from
         // R.
         c.Python.Enabled = false;
         c.R.Enabled = true;
         // With scanning on, an R installed on the test machine could be found and turn the
         // expected failure into a success.
         c.R.ExecutableScanning = false;
         c.R.Executables = config::StringSliceType(std::vector<std::string>{"/nonexistent/R"});
       },
       "Unable to use R on this system: Could not locate an R installation"},
      {[](config::Configuration& c) {
         c.Python.Enabled = false;
         c.R.Enabled = false;
         c.Scrivel.Enabled = true;
         c.Scrivel.Executables = {"/nonexistent/scrivel"};
       },
       "Unable to use Scrivel on this system: Update or remove the configured Scrivel installation(s)"},
      {[](config::Configuration& c) {
         c.Python.Enabled = false;
         c.R.Enabled = false;
         c.TensorFlow.Enabled = true;
         c.TensorFlow.Executable = "/nonexistent/tensorflow_model_server";
       },
       "Unable to use TensorFlow on this system: Update or remove the configured TensorFlow installation"},
  };
  // The logger is shared with the first half, whose messages were compared before this loop, so
  // whatever the failing loads log does no harm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto bad = defaults();
    c.set(*bad);
    auto got = loader->LoadFromLocalEnvironment(*logger, *bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Sets the launcher up with Kubernetes and the bootstrap switched on, which leads
// ConfigureEnvironments to the database. Python is on and R off, so one test can see a runtime
// kept and another left out.
class DatabaseEnvironments : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    cfg_ = defaults();
    cfg_->Launcher.Enabled = true;
    cfg_->Launcher.Kubernetes = true;
    cfg_->Launcher.BootstrapClusterDefinitions = true;
    cfg_->R.Enabled = false;
    cfg_->Python.Enabled = true;
  }
  // Writes a definition with two images. The first lists one Python and one R installation; the
  // second lists none and sets matching to none. The name becomes the file name, so two calls in
  // one test need different names.
  std::string clusterFile(const std::string& name, const std::string& a, const std::string& b) {
    const std::string path = TempDir() + "/" + name + ".yaml";
    WriteFile(path, "name: Kubernetes\nimages:\n  - name: " + a +
                        "\n    python:\n      installations:\n        - {path: /opt/python/bin/python3, version: 3.11.4}"
                        "\n    r:\n      installations:\n        - {path: /opt/R/bin/R, version: 4.3.2}\n"
                        "  - name: " + b + "\n    matching: none\n");
    return path;
  }
  // Compares whole messages; a text that is only part of a logged line does not count.
  bool logged(const std::string& text) const {
    for (const std::string& m : logger_->Messages()) {
      if (m == text) return true;
    }
    return false;
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<config::Configuration> cfg_;
  // GoogleTest builds a new fixture object for each test, so messages of one test never show up in
  // another.
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

TEST_P(DatabaseEnvironments, AnEmptyTableIsFilledFromTheClusterDefinitionsOnce) {
  // Two files with two images each give the four environments counted below.
  cfg_->Launcher.ClusterDefinitions = {clusterFile("one", "team/a:1", "team/b:1"), clusterFile("two", "team/c:1", "team/d:1")};
  testLoader loader;
  auto got = ConfigureEnvironments(*logger_, store_, *cfg_, loader);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(logged("Bootstrapped 4 environments from the Launcher.ClusterDefinition configuration file."));
  EXPECT_TRUE(logged("R support is disabled; R installations are excluded from the cluster environment."));

  auto all = got->environments->All();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 4u);
  // The listing follows the order of the files and of the images in them, so index 0 is team/a:1
  // and index 1 is team/b:1.
  const EnvironmentPtr& a = (*all)[0];
  EXPECT_EQ(a->Name(), "team/a:1");
  EXPECT_EQ(a->FullName(), "Kubernetes::team/a:1::" + a->Identifier());
  // In the cache name the slash becomes one underscore and the colon two: "team/a:1" gives
  // "team_a__1".
  EXPECT_EQ(a->Cache(), "team_a__1");
  // The file does list R 4.3.2 for this image; it is left out because R is disabled in the
  // configuration.
  EXPECT_TRUE(a->R()->All().empty());
  ASSERT_EQ(a->Python()->All().size(), 1u);
  EXPECT_EQ((*all)[1]->Matching().Value, "none");
  // Reads the stored row itself, since the title, the description and the manager are checked on
  // the record and not on the environment.
  auto rec = store::GetEnvironmentByName(*store_, "team/c:1", false);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Title.String, "team/c:1");
  EXPECT_EQ(rec->Description.String,
            "This environment was bootstrapped from the Launcher.ClusterDefinition configuration file.");
  EXPECT_FALSE(rec->ManagedBy.Valid);

  auto found = got->environments->Get(a->Identifier());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->Name(), "team/a:1");
  // An unknown GUID and, below, a text that is no GUID at all both give a null environment and not
  // an error.
  EXPECT_EQ(*got->environments->Get(store::NewGUID().String()), nullptr);
  EXPECT_EQ(*got->environments->Get("not a guid"), nullptr);

  // A second start finds them and leaves the files unread.
  logger_->Clear();
  // A new loader counts from zero, so the 0 expected below speaks for the second start alone.
  testLoader again;
  ASSERT_TRUE(ConfigureEnvironments(*logger_, store_, *cfg_, again).has_value());
  EXPECT_EQ(again.clusterCalls, 0);
  EXPECT_TRUE(logged("There were 4 existing execution environments found in the database. The environments from the "
                     "Launcher.ClusterDefinitions configuration file will not be loaded."));
}

// Two counts guard the bootstrap, one before the files are read and one inside the transaction.
// The hook adds a row between them, so the first count sees an empty table and the second does
// not.
TEST_P(DatabaseEnvironments, TheBootstrapCountsAgainInsideItsTransaction) {
  cfg_->Launcher.ClusterDefinitions = {clusterFile("one", "team/a:1", "team/b:1")};
  testLoader loader;
  // Another server's process fills the table between the first count and
  // the transaction.
  loader.beforeReturn = [this] {
    // SQLite keeps GUIDs as 16-byte blobs; PostgreSQL makes its own.
    std::string hex = store::NewGUID().String();
    // A dashed GUID has 36 characters; without its four dashes, 32 hex digits remain, which an
    // X'...' literal turns into 16 bytes.
    std::erase(hex, '-');
    // The guid column and its value are put in or left out together, so that columns and values
    // stay in step.
    const std::string insert =
        std::string("INSERT INTO environments (") + (IsPostgres() ? "" : "guid, ") +
        "created_time, updated_time, cluster_name, name, environment_type, matching) VALUES (" +
        (IsPostgres() ? "" : "X'" + hex + "', ") +
        "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'Kubernetes', 'elsewhere', 'Kubernetes', 'any')";
    // The row goes in through the backend's command-line client, over a connection of its own and
    // not through store_. The test therefore needs psql or sqlite3 on the path.
    const std::string command = IsPostgres() ? "psql -q '" + options_.Postgres.URL + "' -c \"" + insert + "\""
                                             : "sqlite3 " + options_.SQLite.DbPath() + " \"" + insert + "\"";
    // Any other status means that the row may be absent, and the counts below would then say
    // nothing about the race.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  };
  auto got = ConfigureEnvironments(*logger_, store_, *cfg_, loader);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // One call shows that the first count found the table empty and the files were read.
  EXPECT_EQ(loader.clusterCalls, 1);
  EXPECT_TRUE(logged("Bootstrapped 0 environments from the Launcher.ClusterDefinition configuration file."));
  // One row and not three: the two images from the file were dropped in favour of the row already
  // there.
  EXPECT_EQ(*store::CountAllEnvironments(*store_), 1);
}

// With no cluster definitions configured the bootstrap creates nothing and still succeeds, which
// leaves an empty table for the broken record.
TEST_P(DatabaseEnvironments, AnUnreadableStoredVersionFailsEveryListing) {
  testLoader loader;
  auto got = ConfigureEnvironments(*logger_, store_, *cfg_, loader);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(logged("Bootstrapped 0 environments from the Launcher.ClusterDefinition configuration file."));
  EXPECT_TRUE(got->environments->All()->empty());

  store::EnvironmentRecord env;
  env.ClusterName = "Kubernetes";
  env.Name = "broken";
  env.EnvironmentType = "Kubernetes";
  env.Matching = "any";
  // The version "three" is accepted on storing and fails only when the record is turned into an
  // environment.
  std::vector<store::InstallationRecord> py{{{}, {}, "three", "", "/opt/python/bin/python3"}};
  env.SetPython(py);
  ASSERT_TRUE(store::CreateEnvironment(*store_, env));
  auto all = got->environments->All();
  ASSERT_FALSE(all.has_value());
  // The listing names the environment by its name, while Get below names it by the GUID it was
  // asked for. One bad record fails the whole listing.
  EXPECT_EQ(all.error().Message(), "failed to configure environment (broken): three: invalid version");
  auto one = got->environments->Get(env.Guid.String());
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Message(),
            "failed to configure environment (" + env.Guid.String() + "): three: invalid version");
}

TEST_P(DatabaseEnvironments, TheOwnerFilterKeepsOnlyPermittedEnvironments) {
  store::UserRecord owner;
  owner.ProviderKey = store::ProviderKey("owner");
  owner.Username = "owner";
  owner.UserRole = "publisher";
  ASSERT_TRUE(store::CreateUserRecord(*store_, owner));
  store::UserRecord other;
  other.UserRole = "publisher";
  other.ProviderKey = store::ProviderKey("other");
  other.Username = "other";
  ASSERT_TRUE(store::CreateUserRecord(*store_, other));

  std::vector<CompatibleEnvironment> compatible;
  std::vector<store::GUID> guids;
  for (const char* name : {"one", "two", "three"}) {
    store::EnvironmentRecord env;
    env.ClusterName = "Kubernetes";
    env.Name = name;
    env.EnvironmentType = "Kubernetes";
    env.Matching = "any";
    ASSERT_TRUE(store::CreateEnvironment(*store_, env));
    guids.push_back(env.Guid);
  }
  auto provider = NewDBEnvironmentProvider(store_, DBProviderSettingsFrom(*cfg_));
  // Only the environment is filled in; requirements and installations stay empty because the
  // filter is not expected to need them.
  for (const store::GUID& g : guids) compatible.push_back({{}, *provider->Get(g.String()), nullptr, nullptr, nullptr, nullptr});
  // The first two are granted to someone else, the third to the owner.
  for (size_t i = 0; i < 3; ++i) {
    store::EnvironmentPermissionRecord grant;
    grant.EnvironmentGuid = guids[i];
    grant.UserGuid = store::NullGUID{(i == 2 ? owner : other).Guid, true};
    ASSERT_TRUE(store::CreateEnvironmentPermission(*store_, grant));
  }
  auto kept = provider->FilterByOwnerPermissions(compatible, owner);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Environment->Name(), "three");

  // Without the third candidate nothing is left for the owner, and the answer is the sentinel
  // error, not an empty list.
  auto none = provider->FilterByOwnerPermissions({compatible[0], compatible[1]}, owner);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), permissions::ErrPermissionDeniedContentOwner));
}

HALYARD_INSTANTIATE_BACKENDS(DatabaseEnvironments);

}  // namespace
}  // namespace halyard::cruntime
