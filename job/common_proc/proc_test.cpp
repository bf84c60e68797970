#include "job/common_proc/proc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "job/common_proc/commands.h"
#include "job/session/payload.h"
#include "store/testing/job_test_fixture.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"

namespace halyard::job::common_proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey(32, 'P');

// Never destroyed: the exit handler removes it after static destructors.
const std::string& installRoot() {
  static const std::string& root = *new const std::string([] {
    std::string tmpl = (fs::temp_directory_path() / "halyard-proc-root-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fs::create_directories(tmpl + "/ext");
    fs::copy_file(HALYARD_SESSION_BINARY, tmpl + "/ext/halyard-session");
    ::chmod((tmpl + "/ext/halyard-session").c_str(), 0755);
    std::atexit([] { fs::remove_all(installRoot()); });
    return tmpl;
  }());
  return root;
}

class ProcRecord : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    app_ = MakeApp("proc");
    ManagerSettings s;
    s.NodeName = "node-a";
    s.InstallRoot = installRoot();
    s.SessionPayloadKey = kKey;
    s.PidWait = Duration(5s);
    s.IdleTimeout = Duration(0);
    manager_ = NewManager(store_, nullptr, TempDir() + "/jobs", s);
    dir_ = Sprintf("%s/jobs/%d/PROCKEY000000001", TempDir(), app_);
    fs::create_directories(dir_);
  }

  std::unique_ptr<Proc> newProc() {
    return NewProc({"guid-p", app_, store::storetypes::BundleId(2), store::storetypes::VariantId(0)},
                   util::NewLeakChecker(), util::MakeChannel<bool>(0), "", "root", false, false, 0, nullptr, nullptr,
                   manager_, store::storetypes::JobKey("PROCKEY000000001"), store::storetypes::JobSecret("s"), dir_,
                   dir_);
  }

  static launcher::Job shellJob(const std::string& script, bool placeholder = true) {
    session::InputPayload p;
    p.Environment.emplace();
    launcher::Job j;
    j.Command = "/usr/bin/env";
    j.User = "root";
    j.Args = std::vector<std::string>{"/bin/sh", "-c", script};
    if (placeholder) j.Args->insert(j.Args->begin(), std::string(kSessionPlaceholder));
    j.Stdin = p.JSON();
    j.Environment = launcher::EnvironmentValuesFromPairs({"PATH=/usr/bin:/bin"});
    return j;
  }

  int64_t app_ = 0;
  std::string dir_;
  std::shared_ptr<Manager> manager_;
};

TEST_P(ProcRecord, NothingActsBeforeALaunchAndAFailedLaunchStaysStartable) {
  auto p = newProc();
  EXPECT_TRUE(p->IsStartable());
  EXPECT_EQ(p->JobKey().String(), "");  // the given key is not the launched job's
  EXPECT_EQ(p->Stop().error().Message(), "attempted to stop a nil job");
  EXPECT_EQ(p->Kill().error().Message(), "attempted to kill a nil job");
  EXPECT_EQ(p->PPid().error().Message(), "tried to find parent process ID for a nil job");

  auto failed = p->Launch(jobtag::Tag(jobtag::RunApp), std::nullopt, shellJob("exit 0", false), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "could not inject session arguments");
  EXPECT_TRUE(p->IsStartable());
  EXPECT_TRUE(p->SetStdout(nullptr));
  p->Close();
}

TEST_P(ProcRecord, ALaunchedJobsOutcomeArrivesWithTheCloseChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "the job runs as root";
  auto p = newProc();
  ASSERT_TRUE(p->Launch(jobtag::Tag(jobtag::RunApp), std::nullopt, shellJob("exit 4"), {}));
  EXPECT_EQ(p->State(), ProcState::Started);
  EXPECT_FALSE(p->IsStartable());
  EXPECT_EQ(p->JobKey().String(), "PROCKEY000000001");
  EXPECT_NE(p->ProcID(), 0);
  EXPECT_EQ(p->SetStdout(nullptr).error().Message(), "Can't set stdout after the process has been started");
  EXPECT_EQ(p->SetStderr(nullptr).error().Message(), "Can't set stderr after the process has been started");
  ASSERT_EQ(p->CloseChannel()->ReceiveFor(Duration(20s)).status, util::RecvStatus::kClosed);
  EXPECT_EQ(p->ExitCode(), 4);
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(p->Error()->Message(), "exit status 4");
  EXPECT_GE(p->Duration().ns, 0);
  EXPECT_NE(p->EndTime(), std::chrono::system_clock::time_point{});
  p->Close();
}

HALYARD_INSTANTIATE_SQLITE_ONLY(ProcRecord);

TEST(MountsToSandboxArgs, AMountListGivesFlagsInOrder) {
  auto m = mounts::NewDefaultMounts();
  ASSERT_TRUE(m->Add("/data/apps/1", "/app", true));
  ASSERT_TRUE(m->Add("/srv/r", "/opt/r", false));
  auto got = MountsToSandboxArgs(*m);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"-M", "/data/apps/1:/app", "-M", "/srv/r:/opt/r:ro"}));
  ASSERT_TRUE(m->Add("/srv/a:b", "/x", false));
  EXPECT_FALSE(MountsToSandboxArgs(*m));
}

}  // namespace
}  // namespace halyard::job::common_proc
