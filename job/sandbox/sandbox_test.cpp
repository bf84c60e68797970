#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "job/sandbox/profile.h"
#include "job/sandbox/runner.h"
#include "job/sandbox/testing/install_root.h"
#include "project/project.h"
#include "util/exit_status.h"
#include "util/testing/built_program.h"

namespace halyard::job::sandbox {
namespace {

using namespace std::chrono_literals;

const std::string& installRoot() { return testing::InstallRoot(HALYARD_CELLWARDEN_BINARY); }
const bool kInstalled = !installRoot().empty();

TEST(SandboxProfile, EmptyProfileWritesEveryKeyInOrderWithEmptyListsAndObject) {
  EXPECT_EQ(NewSandboxProfile().JSON(),
            R"({"context":{"username":"","project":"","id":""},"password":"","executablePath":"",)"
            R"("config":{"args":[],"environment":{},"stdInput":"","stdStreamBehavior":2,"priority":0,)"
            R"("memoryLimitBytes":0,"stackLimitBytes":0,"userProcessesLimit":0,"cpuLimit":0,"niceLimit":0,)"
            R"("filesLimit":0,"cpuAffinity":[]}})");
}

TEST(SandboxProfile, FromJobLaterVariableWinsKeysSortedLimitPlainDecimal) {
  struct Case {
    std::string name;
    std::vector<launcher::ResourceLimit> limits;
    std::string memory;
  } cases[] = {
      {"no memory limit", {{"cpuCount", "2", "", ""}}, "0"},
      {"large limit, no exponent", {{"cpuCount", "2", "", ""}, {"memory", "10000000000000000000", "", ""}},
       "10000000000000000000"},
      {"ordinary limit", {{"memory", "536870912", "", ""}}, "536870912"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher::Job job;
    job.Id = "7";
    job.Name = "sandboxed-job";
    job.User = "halyard-run";
    job.ResourceLimits = c.limits;
    job.AddEnvironmentVariable("ZED", "z");
    job.AddEnvironmentVariable("A", "first");
    job.AddEnvironmentVariable("A", "second");
    std::string json = JobToSandboxProfile(job, "input text").JSON();
    EXPECT_NE(json.find(R"("context":{"username":"halyard-run","project":"sandboxed-job","id":"7"})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("environment":{"A":"second","ZED":"z"},"stdInput":"input text")"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"memoryLimitBytes\":" + c.memory + ","), std::string::npos) << json;
  }
}

TEST(Runner, CommandLineOrder) {
  struct Case {
    bool privileged, userns, mounts;
    std::vector<std::string> want;
  } cases[] = {
      {true, false, false, {"-U", "svc", "-G", "grp", "--", "/bin/echo", "x"}},
      {false, true, false, {"-U", "svc", "-G", "grp", "--unprivileged", "--userns", "--", "/bin/echo", "x"}},
      {true, true, false, {"-U", "svc", "-G", "grp", "--userns", "--", "/bin/echo", "x"}},
      {true, false, true, {"-U", "svc", "-G", "grp", "-M", "/c:/c", "-M", "/a b:/t:ro", "--", "/bin/echo", "x"}},
  };
  for (const Case& c : cases) {
    auto r = NewRunner("svc", "grp", c.userns, {"/bin/echo", "x"});
    r->SetPrivileged(c.privileged);
    if (c.mounts) {
      r->AddMount("/c", "/c", false);
      r->AddMount("/a b", "/t", true);
    }
    std::vector<std::string> want = {installRoot() + "/ext/cellwarden"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(r->CommandLine(), want);
  }
}

class RunnerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and nobody";
    ::signal(SIGPIPE, SIG_IGN);
  }
};

TEST_F(RunnerRun, FailingHelperKeepsBothStreamsInterleaved) {
  auto r = NewRunner("nobody", "nogroup", true,
                     {"/bin/sh", "-c", "printf 'out1 '; sleep 0.1; printf 'err1 ' >&2; sleep 0.1; printf out2; exit 1"});
  Status st = r->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(util::ExitCodeFromError(st).first, 1);
  EXPECT_EQ(r->GetStdout(), "out1 out2");
  EXPECT_EQ(r->GetStderr(), "err1 ");
  EXPECT_EQ(r->GetCombined(), "out1 err1 out2");
}

TEST_F(RunnerRun, ProfileGivesEnvironmentAndInput) {
  auto r = NewRunner("nobody", "nogroup", false, {"/bin/sh", "-c", "env | sort; cat; id -un"});
  SandboxProfile p = NewSandboxProfile();
  p.Config.Environment = {{"ONLY", "this"}};
  p.Config.StdInput = "fed\n";
  r->SetProfile(p);
  ASSERT_TRUE(r->Run()) << r->GetCombined();
  // dash adds PWD of its own.
  EXPECT_EQ(r->GetStdout(), "ONLY=this\nPWD=/\nfed\nnobody\n");
}

TEST_F(RunnerRun, TimeLimitKillsTheProgram) {
  auto r = NewRunner("nobody", "nogroup", false, {"/bin/sh", "-c", "echo started; exec sleep 30"});
  r->SetTimeLimit(300ms);
  auto start = std::chrono::steady_clock::now();
  Status st = r->Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), util::ErrTimeLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r->GetStdout(), "started\n");
}

}  // namespace
}  // namespace halyard::job::sandbox
