#include "job/pyproc/pyproc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "job/sandboxed_proc/testing/fixture.h"
#include "util/io.h"

namespace halyard::job::pyproc {
namespace {

using namespace std::chrono_literals;

class PythonProc : public sandboxed_proc::testing::SandboxedJobTest {
 protected:
  std::unique_ptr<sandboxed_proc::Proc> newProc(bool unprivileged, sandboxed_proc::EnvMap extra = {}) {
    PyProcFactory factory({nullptr, nullptr, manager_, passwords_, sandboxed_proc::NewDefaultScriptCommandMaker()});
    return factory.NewPyProc({"guid-py", app_, store::storetypes::BundleId(2), store::storetypes::VariantId(0)},
                             versioning::NewInstallation("/usr/bin/python3", *versioning::ParseVersion("3.11.2")), "",
                             {"nobody", unprivileged, false, sandboxed_proc::SessionProfile::Standard}, 0,
                             store::storetypes::JobKey("SBKEY00000000001"), store::storetypes::JobSecret("s"), dir_,
                             dir_, {}, std::move(extra));
  }
};

TEST_P(PythonProc, TheInterpreterGetsTheScriptAsTheSandboxSeesIt) {
  auto p = newProc(false);
  ASSERT_TRUE(p->Mounts().Add(work_, "/app", false));
  ASSERT_TRUE(p->SetExecutionParameters(work_ + "/params.py", work_, ""));
  auto line = p->Builder().BuildCmdLine(*p);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Program, "/usr/bin/python3");
  EXPECT_EQ(line->Args, (std::vector<std::string>{"/app/params.py"}));
  EXPECT_TRUE(p->Builder().BuildEnvironment().empty());
  p->Close();
}

TEST_P(PythonProc, APythonScriptRunsInTheSandbox) {
  std::ofstream(work_ + "/params.py") << "import os, sys\nprint('py', os.environ['EXTRA'], os.getuid())\nsys.exit(5)\n";
  ::chmod((work_ + "/params.py").c_str(), 0644);
  auto p = newProc(true, {{"EXTRA", "x"}});
  auto out = std::make_shared<io::StringWriter>();
  ASSERT_TRUE(p->SetStdout(out));
  ASSERT_TRUE(p->SetExecutionParameters(work_ + "/params.py", work_, ""));
  Status started = p->Start(Context::Background(), jobtag::Tag(jobtag::RunApp), std::nullopt, {});
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_EQ(p->CloseChannel()->ReceiveFor(Duration(30s)).status, util::RecvStatus::kClosed);
  EXPECT_EQ(p->ExitCode(), 5);
  EXPECT_THAT(out->out, ::testing::HasSubstr("py x 65534"));
  p->Close();
}

HALYARD_INSTANTIATE_SQLITE_ONLY(PythonProc);

}  // namespace
}  // namespace halyard::job::pyproc
