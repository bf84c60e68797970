#include "commands/commands.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "job/sandbox/testing/install_root.h"
#include "util/capture.h"
#include "util/exit_status.h"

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

}  // namespace
}  // namespace halyard::commands
