/*
 * Covers the engine's fixed app spec and its metadata provider. The spec test installs its own
 * process-wide configuration, which the fixture puts back afterwards, then checks the template
 * values and the short name rules. The metadata test checks the version texts and that the
 * provider ignores the directory.
 */
#include "worker/appspec/local.h"

#include <gtest/gtest.h>

#include "config/configuration.h"

namespace halyard::worker::appspec {
namespace {

using apptypes::AppMode;

// The configuration is shared by the whole process, so each test saves it first and restores it in
// TearDown, which runs even when an assertion has failed. Otherwise the "halyard-apps" account
// would leak into later tests.
class LocalAppSpecTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = config::Config(); }
  void TearDown() override { config::SetConfig(saved_); }
  std::shared_ptr<const config::Configuration> saved_;
};

TEST_F(LocalAppSpecTest, ServesTheDirectoryAsBuiltContentOpenToEveryViewer) {
  auto cfg = std::make_shared<config::Configuration>();
  cfg->Applications.RunAs = "halyard-apps";
  config::SetConfig(cfg);
  config::SchedulerConfig sched;
  // An arbitrary value that shows the scheduler settings arrive unchanged.
  sched.MaxProcesses = 7;

  AppSpec s = CreateLocalAppSpec("/srv/content/dash", AppMode::PythonAPI, sched, true);
  EXPECT_EQ(s.Id, 0);
  EXPECT_EQ(s.ContentRunAs, "halyard-apps");
  EXPECT_EQ(s.EffectiveRunAs, "halyard-apps");
  EXPECT_FALSE(s.RunningAsCurrentUser);
  EXPECT_EQ(s.Mode, AppMode::PythonAPI);
  EXPECT_EQ(s.AppDir, "/srv/content/dash");
  EXPECT_EQ(s.ShortName, "dash");
  EXPECT_TRUE(s.ProcessLogEnabled);
  EXPECT_EQ(s.SchedOpts.MaxProcesses, 7);
  EXPECT_EQ(s.AccessType, "all");
  EXPECT_EQ(s.AuthRole, auth::authroles::AppRole::Viewer);
  EXPECT_EQ(s.BuildStatus, store::BuildStatus::BuildStatusComplete);
  EXPECT_EQ(s.EnvironmentJson, "{}");
  // Compared as an optional so that a null setting, which would be an empty optional, fails the
  // test.
  EXPECT_EQ(s.REnvironmentManagement.AsRef(), std::optional<bool>(false));
  EXPECT_EQ(s.PyEnvironmentManagement.AsRef(), std::optional<bool>(false));
  // The routing part and the full spec each have this field, so both are checked to be unset.
  EXPECT_FALSE(s.Routing().MetricsCollectionEnabled.Valid);
  EXPECT_FALSE(s.MetricsCollectionEnabled.Valid);
  EXPECT_TRUE(s.RVersion.empty());
  EXPECT_TRUE(s.PyVersion.empty());
  EXPECT_TRUE(s.Prefix.empty());
  EXPECT_FALSE(s.Locked);

  // Trailing and doubled slashes are dropped before the last element is taken, the root stays "/",
  // and an empty directory becomes ".".
  struct Case {
    std::string dir, shortName;
  } cases[] = {{"/srv/content/dash/", "dash"}, {"/srv/content//api//", "api"}, {"/", "/"}, {"", "."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(CreateLocalAppSpec(c.dir, AppMode::API, sched, false).ShortName, c.shortName);
  }
}

TEST_F(LocalAppSpecTest, MetadataNamesOnlyTheEnabledRuntimes) {
  // A default Version prints as "unknown", which lets the cases tell an installation without a
  // known version from no installation at all, whose text is empty.
  auto r = versioning::NewInstallation("/usr/bin/R", versioning::Version());
  struct Case {
    std::string entryPoint;
    versioning::InstallationPtr r, py;
    std::string wantEntry, wantR, wantPy;
  } cases[] = {
      {"", nullptr, nullptr, "app", "", ""},
      {"wsgi:application", r, nullptr, "wsgi:application", "unknown", ""},
      {"app", nullptr, r, "app", "", "unknown"},
  };
  // The last case passes the same installation as Python, showing that the argument's position
  // alone decides which version field is filled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entryPoint);
    AppMetadata md = NewEngineAppMetadata(c.entryPoint, c.r, c.py);
    EXPECT_EQ(md.EntryPoint, c.wantEntry);
    EXPECT_EQ(md.RequestedRVersion, c.wantR);
    EXPECT_EQ(md.RequestedPythonVersion, c.wantPy);
    EXPECT_TRUE(md.RequestedRRequires.empty());
    EXPECT_TRUE(md.RequestedPythonRequires.empty());
    EXPECT_TRUE(md.StickyWorkerCookie);
  }

  AppMetadata md = NewEngineAppMetadata("wsgi", nullptr, r);
  // True is the default, so only false can show that the provider hands back the record it was
  // given.
  md.StickyWorkerCookie = false;
  auto provider = NewEngineAppMetadataProvider(md);
  for (std::string dir : {"/srv/content", "/elsewhere", ""}) {
    SCOPED_TRACE(dir);
    auto got = provider->GetMetadata(dir);
    // Stops here on an error, since the lines below dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->EntryPoint, "wsgi");
    EXPECT_EQ(got->RequestedPythonVersion, "unknown");
    EXPECT_FALSE(got->StickyWorkerCookie);
  }
}

}  // namespace
}  // namespace halyard::worker::appspec
