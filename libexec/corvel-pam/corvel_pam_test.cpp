// The real helper against real PAM stacks and host accounts; needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/providers/pam/testing/pam_fixture.h"
#include "util/capture.h"
#include "util/exit_status.h"
#include "util/testing/built_program.h"

namespace {

using namespace halyard;
using namespace halyard::auth::providers::pam::testing;

struct Outcome {
  int code = -1;
  std::string err;
};

// Runs the built helper with password on its standard input and waits at most 20 seconds.
Outcome run(std::vector<std::string> args, const std::string& password) {
  util::Command cmd;
  cmd.path = HALYARD_CORVEL_PAM_BINARY;
  cmd.args = {cmd.path};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  util::SyncBuffer out, err;
  Status st = util::RunCaptured(cmd, password, util::CaptureBuffers{&out, &err, nullptr}, std::chrono::seconds(20));
  Outcome o;
  o.code = st ? 0 : util::ExitCodeFromError(st.error()).first;
  // Both streams are joined, so the checks on err also catch anything printed on standard output.
  o.err = out.String() + err.String();
  return o;
}

class CorvelPam : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without root no account is touched.
    if (::geteuid() != 0) GTEST_SKIP() << "PAM services and accounts need root";
  }
};

TEST_F(CorvelPam, AnswersWithTheStacksVerdictAndNeverPrintsThePassword) {
  const std::string pw = "S3cret-horse";
  // One account per state, since the tools below change the account itself; all share a password,
  // so only the state differs.
  HostAccount plain(pw), locked(pw), expired(pw), mustChange(pw);
  ASSERT_TRUE(plain.Created() && locked.Created() && expired.Created() && mustChange.Created());
  ASSERT_TRUE(util::testing::RunAccountTool("usermod -L " + locked.Name()));
  ASSERT_TRUE(util::testing::RunAccountTool("chage -E 0 " + expired.Name()));
  // A last change on day 0 makes a new password due. Like the expired account, this one passes
  // authentication and fails only at the account check.
  ASSERT_TRUE(util::testing::RunAccountTool("chage -d 0 " + mustChange.Name()));
  // The last stack names a module that does not exist, which must give 2, a failed check, and not
  // 1, a refusal.
  PamService unix(kUnixStack), deny(kDenyStack), missing("auth required pam_halyard_absent.so\n");

  struct Case {
    std::string name, user, service, password;
    int code;
    std::string err;  // a piece of the one line on standard error
  };
  const std::vector<Case> cases = {
      {"right password", plain.Name(), unix.Name(), pw, 0, ""},
      {"wrong password", plain.Name(), unix.Name(), "S3cret-horsf", 1, "authentication of " + plain.Name()},
      {"password with a line end", plain.Name(), unix.Name(), pw + "\n", 1, "Authentication failure"},
      {"empty password", plain.Name(), unix.Name(), "", 1, "authentication of"},
      {"unknown account", "hytnobody0", unix.Name(), pw, 1, "authentication of hytnobody0"},
      {"locked account", locked.Name(), unix.Name(), pw, 1, "authentication of"},
      {"expired account", expired.Name(), unix.Name(), pw, 1, "account check of"},
      {"password must change", mustChange.Name(), unix.Name(), pw, 1, "account check of"},
      {"stack that denies", plain.Name(), deny.Name(), pw, 1, "with PAM service " + deny.Name()},
      {"module that cannot load", plain.Name(), missing.Name(), pw, 2, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run({c.user, c.service}, c.password);
    EXPECT_EQ(o.code, c.code) << o.err;
    if (c.code == 0) {
      EXPECT_EQ(o.err, "");
      continue;
    }
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    // The first line end must also be the last character, so the message is exactly one line.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    // The right and the wrong password both begin with this piece, so one search covers either.
    EXPECT_EQ(o.err.find("S3cret"), std::string::npos) << o.err;
  }
}

TEST_F(CorvelPam, RefusesAnyOtherCommandLine) {
  PamService permit(kPermitStack);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"alice"}, {"alice", permit.Name(), "extra"}, {"", permit.Name()}, {"alice", ""}}) {
    SCOPED_TRACE(args.size());
    Outcome o = run(args, "pw");
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "usage: corvel-pam USER SERVICE (the password on standard input)\n");
  }
  // The same permitting stack accepts a proper command line, so the refusals above come from the
  // arguments alone.
  EXPECT_EQ(run({"alice", permit.Name()}, "pw").code, 0);
}

}  // namespace
