/*
 * Checks the Scrivel builder through its public interface only: which requirements Buildable
 * accepts, and what Build logs and returns for a given installation. Job log lines reach the
 * assertions through a chain of job logger, listener and wrapped capturing logger, set up afresh
 * for each row.
 */
#include "builders/scrivel/builder.h"

#include <gtest/gtest.h>

#include "job/jogger/jogger.h"
#include "versioning/installation.h"
#include "zqlog/capturing_logger.h"

namespace halyard::builders::scrivel {
namespace {

TEST(ScrivelBuilder, TakesScrivelBundlesOutsideContainersOnly) {
  // The three rows vary one condition at a time: the same version is taken outside a container and
  // refused inside one, and an empty version is refused even without a container.
  struct row {
    std::string version;
    bool container, want;
  } rows[] = {{"1.4.550", false, true}, {"1.4.550", true, false}, {"", false, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.version + (r.container ? " container" : ""));
    Requirements req;
    req.EnvironmentRequirements.ScrivelVersionConstraint = versioning::NewVersionConstraint(r.version, "").constraint;
    req.CreateContainer = r.container;
    EXPECT_EQ(NewBuilder()->Buildable(req), r.want);
  }
}

TEST(ScrivelBuilder, NamesTheRequestAndTheChosenInstallationInTheJobLog) {
  // The installed 1.4.557 differs from the requested 1.4.550, so a message that swapped the two
  // versions would fail the comparison.
  auto chosen = versioning::NewInstallation("/opt/scrivel/bin/scrivel", *versioning::ParseVersion("1.4.557"));
  struct row {
    std::string version, requires_;
    versioning::InstallationPtr installation;
    // The first row expects a space after the comma that its input ">=1.4,<1.5" lacks, so the
    // constraint is logged in a normalised form rather than copied.
    std::string want;
  } rows[] = {
      {"1.4.550", ">=1.4,<1.5", chosen,
       "Bundle requested Scrivel version 1.4.550 (>=1.4, <1.5); using /opt/scrivel/bin/scrivel which has version "
       "1.4.557"},
      {"1.4.550", "", chosen,
       "Bundle requested Scrivel version 1.4.550; using /opt/scrivel/bin/scrivel which has version 1.4.557"},
      {"", "", chosen, "Bundle requested Scrivel version unknown; using /opt/scrivel/bin/scrivel which has version 1.4.557"},
      {"1.4.550", "", nullptr, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.version + " " + r.requires_);
    auto captured = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    auto log = job::jogger::NewLogger();
    log->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(captured), {"system"}));
    cruntime::CompatibleEnvironment compatible;
    compatible.Scrivel = r.installation;
    manifest::Manifest m;
    m.Scrivel.Version = r.version;
    m.Environment.Scrivel.Requires = r.requires_;
    Status st = NewBuilder()->Build(log, compatible, BuildMetadata(), store::BundleRecord(), m, false, {});
    if (r.installation == nullptr) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "Unexpected; require compatible Scrivel");
      // Failure must come before anything is logged.
      EXPECT_TRUE(captured->Messages().empty());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(captured->Messages(), std::vector<std::string>{r.want});
  }
}

}  // namespace
}  // namespace halyard::builders::scrivel
