#include "job/rproc/rproc.h"

#include <gtest/gtest.h>

namespace halyard::job::rproc {
namespace {

class scriptAt final : public sandboxed_proc::CmdLineBuilderData {
 public:
  explicit scriptAt(Result<std::string> path) : path_(std::move(path)) {}
  Result<std::string> MountedScriptPath() const override { return path_; }

 private:
  Result<std::string> path_;
};

TEST(RCmdLineBuilder, RunsTheMountedScriptAfterTheExtraArguments) {
  auto r = versioning::NewInstallation("/opt/R/4.3.1/bin/R", *versioning::ParseVersion("4.3.1"));
  struct Case {
    std::string name;
    std::vector<std::string> rargs;
    std::string configName;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no extra arguments", {}, "", {"--no-save", "-s", "-f", "/app/params.R"}},
      {"extra arguments first",
       {"--vanilla", "-q"},
       "prod",
       {"--vanilla", "-q", "--no-save", "-s", "-f", "/app/params.R"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmdLineBuilder b(r, c.rargs, c.configName);
    scriptAt data(std::string("/app/params.R"));
    for (int round = 0; round < 2; ++round) {  // the builder's own list is left as it was
      auto line = b.BuildCmdLine(data);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->Program, "/opt/R/4.3.1/bin/R");
      EXPECT_EQ(line->Args, c.want);
    }
    auto env = b.BuildEnvironment();
    ASSERT_EQ(env.size(), 1u);  // even when the name is empty
    EXPECT_EQ(env[0].Name, "R_CONFIG_ACTIVE");
    EXPECT_EQ(env[0].Value, c.configName);
  }
  CmdLineBuilder b(r, {}, "");
  scriptAt broken(Unexpected(errors::New("no script")));
  auto failed = b.BuildCmdLine(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no script");
}

}  // namespace
}  // namespace halyard::job::rproc
