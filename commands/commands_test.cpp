#include "commands/commands.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "job/sandbox/testing/install_root.h"
#include "launcher/testing/local_launcher.h"
#include "launcher/wait.h"
#include "util/capture.h"
#include "util/exit_status.h"
#include "util/testing/built_program.h"

namespace halyard::commands {
namespace {

using namespace std::chrono_literals;

const bool kInstalled = !job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY).empty();

struct Flavour {
  std::string name;
  std::function<std::unique_ptr<CommandRunner>(Duration)> make;
};

class BothRunners : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and nobody";
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("HALYARD_TEST_SECRET", "server-secret", 1);
  }
  std::vector<Flavour> flavours = {
      {"direct", [](Duration d) { return NewDirectCommandRunner("nobody", "nogroup", d); }},
      {"sandboxed", [](Duration d) { return NewSandboxedCommandRunner("nobody", "nogroup", true, d); }},
  };
};

TEST_F(BothRunners, EnvironmentIsExactlyTheCommandsEvenWhenEmpty) {
  for (const Flavour& f : flavours) {
    SCOPED_TRACE(f.name);
    auto r = f.make(kStartupTimeLimit);
    EXPECT_EQ(r->RunAs(), "nobody");
    RunResult bare = r->Run(NewCommand("/usr/bin/env"));
    ASSERT_TRUE(bare.err) << bare.combined;
    EXPECT_EQ(bare.stdout_text, "");
    RunResult one = r->Run(NewCommand("/usr/bin/env").WithEnvVar("ONE", "1"));
    ASSERT_TRUE(one.err) << one.combined;
    EXPECT_EQ(one.stdout_text, "ONE=1\n");
  }
}

TEST_F(BothRunners, OutputsInputAccountAndExitStatus) {
  for (const Flavour& f : flavours) {
    SCOPED_TRACE(f.name);
    auto r = f.make(kStartupTimeLimit);
    auto cmd = NewCommand("/bin/sh")
                   .WithArgs({"-c", "id -un; id -gn; cat; sleep 0.1; echo b >&2; sleep 0.1; echo c; exit 3"})
                   .WithStdin("a\n");
    RunResult res = r->Run(cmd);
    ASSERT_FALSE(res.err);
    EXPECT_EQ(util::ExitCodeFromError(res.err).first, 3);
    EXPECT_EQ(res.stdout_text, "nobody\nnogroup\na\nc\n");
    EXPECT_EQ(res.combined, "nobody\nnogroup\na\nb\nc\n");
    RunResult noInput = r->Run(NewCommand("/bin/cat"));
    ASSERT_TRUE(noInput.err) << noInput.combined;
    EXPECT_EQ(noInput.stdout_text, "");
  }
}

TEST_F(BothRunners, HungCommandIsKilledAtItsLimitKeepingItsOutput) {
  for (const Flavour& f : flavours) {
    SCOPED_TRACE(f.name);
    auto r = f.make(300ms);
    auto start = std::chrono::steady_clock::now();
    RunResult res = r->Run(NewCommand("/bin/sh").WithArgs({"-c", "echo probing; exec sleep 30"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(res.err);
    EXPECT_TRUE(errors::Is(res.err.error(), util::ErrTimeLimit));
    EXPECT_EQ(res.err.error().Message(),
              "command /bin/sh -c 'echo probing; exec sleep 30' was killed after its time limit of 300ms: "
              "time limit reached");
    EXPECT_EQ(res.stdout_text, "probing\n");
  }
}

TEST(ServerRunner, RunsAsTheServersOwnAccountAndGroupsWithTheCommandsEnvironmentOnly) {
  auto r = NewServerCommandRunner(kStartupTimeLimit);
  EXPECT_EQ(r->RunAs(), "");
  RunResult res = r->Run(NewCommand("/bin/sh").WithArgs({"-c", "id -u; id -G; env"}).WithEnvVar("PATH", "/usr/bin:/bin"));
  ASSERT_TRUE(res.err) << res.combined;
  FILE* p = ::popen("id -u; id -G", "r");
  char buf[512] = {};
  const size_t n = ::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // env prints the variables sh itself adds after ours.
  EXPECT_TRUE(res.stdout_text.starts_with(std::string(buf, n) + "PATH=/usr/bin:/bin\n")) << res.stdout_text;
}

TEST(DirectRunner, UnknownAccountFailsBeforeAnythingRuns) {
  struct Case {
    std::string user, group, err;
  } cases[] = {
      {"no-such-user-x", "nogroup", "user: unknown user no-such-user-x"},
      {"nobody", "no-such-group-x", "group: unknown group no-such-group-x"},
  };
  for (const Case& c : cases) {
    RunResult res = NewDirectCommandRunner(c.user, c.group, kStartupTimeLimit)->Run(NewCommand("/bin/true"));
    ASSERT_FALSE(res.err);
    EXPECT_EQ(res.err.error().Message(), c.err);
    EXPECT_EQ(res.combined, "");
  }
}

class LauncherRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) return;
    auto l = launcher::testing::StartLocalLauncher(HALYARD_LAUNCHER_BINARY, HALYARD_LOCAL_LAUNCHER_BINARY,
                                                   HALYARD_CELLWARDEN_BINARY, std::string(32, 'k'));
    ASSERT_TRUE(l) << l.error().Message();
    launcher_ = std::move(*l);
  }
  static void TearDownTestSuite() { launcher_.reset(); }
  void SetUp() override {
    if (!launcher_) GTEST_SKIP() << "needs root and nobody";
  }
  std::unique_ptr<CommandRunner> runner(Duration limit) {
    return NewLauncherCommandRunner(nullptr, launcher_->ctx->Config, launcher_->ctx->Client, "nobody", "nogroup",
                                    limit);
  }
  static inline std::unique_ptr<launcher::testing::LocalLauncher> launcher_;
};

TEST_F(LauncherRunner, OutputsAndExitStatusOfAJobOnTheLauncher) {
  auto r = runner(kStartupTimeLimit);
  EXPECT_EQ(r->RunAs(), "nobody");
  RunResult res = r->Run(NewCommand("/bin/sh")
                             .WithArgs({"-c", "id -un; cat; sleep 0.1; echo b >&2; sleep 0.1; echo \"$ONE\"; exit 3"})
                             .WithEnvVar("ONE", "1")
                             .WithStdin("a\n"));
  ASSERT_FALSE(res.err);
  EXPECT_EQ(launcher::GetExitCode(res.err).first, 3);
  EXPECT_EQ(res.stdout_text, "nobody\na\n1\n");
  EXPECT_EQ(res.combined, "nobody\na\nb\n1\n");
}

TEST_F(LauncherRunner, HungCommandIsKilledOnTheLauncherAtItsLimit) {
  auto start = std::chrono::steady_clock::now();
  RunResult res = runner(1s)->Run(NewCommand("/bin/sh").WithArgs({"-c", "echo probing; exec sleep 31.25"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(res.err);
  EXPECT_TRUE(errors::Is(res.err.error(), ErrDeadlineExceeded)) << res.err.error().Message();
  EXPECT_TRUE(res.err.error().Message().starts_with(
      "command /bin/sh -c 'echo probing; exec sleep 31.25' was killed after its time limit of 1s: "))
      << res.err.error().Message();
  EXPECT_EQ(res.stdout_text, "probing\n");
  const auto* status = errors::As<launcher::StatusError>(res.err.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Status, "Running");
  // The launcher was told to end it, and it did.
  bool running = true;
  for (int i = 0; i < 50 && running; i++) {
    running = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      running |= cmdline == std::string("sleep\0" "31.25\0", 12);
    }
    if (running) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(running);
}

}  // namespace
}  // namespace halyard::commands
