/*
 * Runs the TensorFlow builder with and without a model server and compares both the returned
 * status and the captured job log, then checks which requirements it accepts. The first test
 * attaches a capturing logger to a fresh job logger for each case, so lines cannot carry over.
 */
#include "builders/tensorflow/builder.h"

#include <gtest/gtest.h>

#include "zqlog/capturing_logger.h"

namespace halyard::builders::tensorflow {
namespace {

TEST(TensorFlowBuilder, NamesTheChosenModelServerOrFailsWithoutOne) {
  struct Case {
    std::string name;
    versioning::InstallationPtr installation;
    // Empty for a case that must succeed; otherwise the exact message expected.
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"chosen", versioning::NewInstallation("/opt/tf/bin/tensorflow_model_server", versioning::Version(2, 11, 0)), "",
       {"Bundle using /opt/tf/bin/tensorflow_model_server which has version 2.11.0"}},
      {"none", nullptr, "Unexpected; require compatible TensorFlow", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto captured = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
    auto log = job::jogger::NewLogger();
    log->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(captured), {"system"}));
    cruntime::CompatibleEnvironment compatible;
    compatible.TensorFlow = c.installation;
    Status st = NewBuilder()->Build(log, compatible, {}, {}, {}, false, {});
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // Compared for both outcomes, so the failing case also proves that nothing was logged.
    EXPECT_EQ(captured->Messages(), c.lines);
  }
}

TEST(TensorFlowBuilder, TakesModelRequirementsOutsideContainersOnly) {
  // One object is changed step by step: no constraint is refused, adding one is accepted, and
  // asking for a container then turns the same constraint down.
  Requirements req;
  EXPECT_FALSE(NewBuilder()->Buildable(req));
  req.EnvironmentRequirements.TensorFlowVersionConstraint =
      versioning::NewVersionConstraint("2.999.999", "").constraint;
  EXPECT_TRUE(NewBuilder()->Buildable(req));
  req.CreateContainer = true;
  EXPECT_FALSE(NewBuilder()->Buildable(req));
}

}  // namespace
}  // namespace halyard::builders::tensorflow
