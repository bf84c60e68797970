/*
 * Runs the account-related resolve steps against real operating-system users and groups and
 * compares the returned status text, the settings they fill in and the messages they log. The
 * accounts are created once before the first test and deleted after the last, which needs root, so
 * without root the tests skip. Cases about an unprivileged server run in a child process that has
 * switched to a test account and hand their outcome back as one string. Expected texts are written
 * with base names, and N adds this process's suffix before the comparison.
 */
#include "config/runas.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/resolve.h"
#include "config/resolve_steps.h"
#include "project/project.h"
#include "util/testing/fs.h"
#include "util/testing/shell.h"
#include "zqlog/capturing_logger.h"

namespace halyard::config {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Real accounts for the tests: run-as users sharing a group, a content
// user, a user outside the shared group and an unprivileged server account.
// Names carry the process id: the tests of this binary run in parallel
// processes, each with its own accounts.
const std::string kSuffix = std::to_string(::getpid());
// The constants below pick their base by index, so a new entry belongs at the end. No base may be
// a prefix of another: N would then rewrite part of a longer name, and staleNames could match one
// account under two bases.
const char* const kBases[] = {"hyr2shared", "hyr2build", "hyr2run", "hyr2content", "hyr2loner", "hyr2svc"};
const std::string kShared = kBases[0] + kSuffix;
const std::string kBuild = kBases[1] + kSuffix;
const std::string kRun = kBases[2] + kSuffix;
const std::string kContent = kBases[3] + kSuffix;
const std::string kLoner = kBases[4] + kSuffix;
const std::string kSvc = kBases[5] + kSuffix;

// An expected text written with the base names, given this process's names.
std::string N(std::string text) {
  // With process id 4711, "user hyr2svc" becomes "user hyr2svc4711". Names outside kBases, such as
  // hyr2nobody, pass through unchanged, which the unknown-account cases rely on.
  for (const char* base : kBases) {
    const std::string name = base + kSuffix;
    // The search resumes after the inserted name, because that name starts with the base itself
    // and would otherwise be found and extended again without end.
    for (size_t at = text.find(base); at != std::string::npos; at = text.find(base, at + name.size())) {
      text.replace(at, std::strlen(base), name);
    }
  }
  return text;
}


// Accounts of this test whose process is gone (a crashed run).
std::vector<std::string> staleNames(bool users) {
  // Names are collected first and deleted by the caller, so the account database isn't changed
  // while it is being enumerated.
  std::vector<std::string> names;
  // A name counts as stale when it is a base followed by digits alone and /proc has no entry for
  // that process id. "hyr2run" (nothing after the base) and "hyr2runner" (not digits) are left
  // alone, as are accounts of a test process still running in parallel.
  const auto consider = [&](const char* name) {
    for (const char* base : kBases) {
      std::string_view n(name);
      if (!n.starts_with(base)) continue;
      std::string pid(n.substr(std::strlen(base)));
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::access(("/proc/" + pid).c_str(), F_OK) != 0) names.emplace_back(name);
    }
  };
  if (users) {
    ::setpwent();
    while (const passwd* pw = ::getpwent()) consider(pw->pw_name);
    ::endpwent();
  } else {
    ::setgrent();
    while (const group* gr = ::getgrent()) consider(gr->gr_name);
    ::endgrent();
  }
  return names;
}

// Users go before groups, since groupdel refuses a group that is still some user's primary group.
// Each name is looked up first: kShared and kBuild exist as groups without a user, and userdel may
// already have removed a user's own group. That also makes the call harmless when none or just
// some of the accounts exist.
void removeAccounts(const std::string& suffix) {
  for (const char* base : kBases) {
    std::string user = base + suffix;
    if (::getpwnam(user.c_str()) != nullptr) util::testing::RunAccountTool("userdel " + user);
  }
  for (const char* base : kBases) {
    std::string group = base + suffix;
    if (::getgrnam(group.c_str()) != nullptr) util::testing::RunAccountTool("groupdel " + group);
  }
}

bool createAccounts() {
  // The group list is built after the stale users are gone, so groups that userdel took along no
  // longer appear in it.
  for (const std::string& user : staleNames(true)) util::testing::RunAccountTool("userdel " + user);
  for (const std::string& group : staleNames(false)) util::testing::RunAccountTool("groupdel " + group);
  // Clears leftovers of an earlier process that had the same id. staleNames skips those, because
  // that id now belongs to this live process.
  removeAccounts(kSuffix);
  // -U gives each user a primary group of the same name. The tests depend on it when they expect
  // kRun or kSvc as a group name; -M leaves out the home directory.
  const std::string useradd = "useradd -M -U -s /usr/sbin/nologin ";
  using util::testing::RunAccountTool;
  // The two plain groups come first because -G needs them to exist. Resulting memberships: kRun is
  // in kShared and kBuild, kContent is in kShared, and kLoner and kSvc are in neither. The chain
  // stops at the first failure and returns false.
  return RunAccountTool("groupadd " + kShared) && RunAccountTool("groupadd " + kBuild) &&
         RunAccountTool(useradd + "-G " + kShared + "," + kBuild + " " + kRun) &&
         RunAccountTool(useradd + "-G " + kShared + " " + kContent) && RunAccountTool(useradd + kLoner) &&
         RunAccountTool(useradd + kSvc);
}

// Runs fn in a child process that has become user (its groups included),
// so the code under test sees a server that does not run as root.
std::string runAsUser(const std::string& user, const std::function<std::string()>& fn) {
  // DropToUser yields an empty string on success. Otherwise its text is returned in place of fn's
  // result, so the caller's comparison fails and shows the reason. Changes fn makes to captured
  // objects stay in the child, so whatever a test wants to check must be in the returned string.
  return util::testing::RunInChild([&] {
    std::string dropped = util::testing::DropToUser(user);
    return dropped.empty() ? fn() : dropped;
  });
}

// Flattens a status to text, so success and each error message go through the same string
// comparison and can also be passed back from a child process.
std::string result(const Status& st) { return st ? "ok" : st.error().Message(); }
// The account as resolution looks it up once, in the process that calls.
CurrentAccount me() { return LookupCurrentAccount().value(); }

// Fixture that shares one set of accounts across the suite and gives each test a fresh
// configuration and capturing logger. The starting configuration names kRun and kShared, a pair
// that passes the membership check, so a test changes just the setting it is about.
class RunAsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) accountsReady_ = createAccounts();
  }
  // Runs after a partly failed creation too; removeAccounts copes with missing names.
  static void TearDownTestSuite() {
    if (::geteuid() == 0) removeAccounts(kSuffix);
  }
  void SetUp() override {
    // The skip must come before the assertion: without root accountsReady_ stays false, and the
    // test would fail instead of being skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts";
    ASSERT_TRUE(accountsReady_) << "could not create the test accounts";
    project::SetEditionOnPremises();
    // Defaults go in before the run-as settings below, so they cannot overwrite them.
    ASSERT_TRUE(ApplyCatalogueDefaults(c_));
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    // Copies of c_ made by the tests log here as well, so messages() also shows what a step logged
    // for a copy.
    c_.SetLogger(logger_);
    c_.Applications.RunAs = kRun;
    c_.Applications.SharedRunAsUnixGroup = kShared;
  }
  // EngineRunsAsTheCurrentUserButNeverRoot switches the edition, which outlives the fixture
  // object, so it is put back for whichever test runs next.
  void TearDown() override { project::SetEditionOnPremises(); }

  std::vector<std::string> messages() const { return logger_->Messages(); }

  static inline bool accountsReady_ = false;
  Configuration c_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
};

// Each case starts from the accepted kRun and kShared setup and spoils one thing, so the expected
// text identifies the check that refused it.
TEST_F(RunAsTest, RefusesMissingOrUnusableAccounts) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty RunAs", [](Configuration& c) { c.Applications.RunAs = ""; }, "The Applications.RunAs property must be defined."},
      {"root RunAs even as root", [](Configuration& c) { c.Applications.RunAs = "root"; },
       "Applications.RunAs cannot be an administrative user"},
      {"unknown RunAs", [](Configuration& c) { c.Applications.RunAs = "hyr2nobody"; },
       "Cannot verify the Applications.RunAs user 'hyr2nobody': user: unknown user hyr2nobody"},
      {"unknown shared group", [](Configuration& c) { c.Applications.SharedRunAsUnixGroup = "hyr2nogroup"; },
       "Cannot verify the Applications.SharedRunAsUnixGroup group 'hyr2nogroup': group: unknown group hyr2nogroup"},
      {"RunAs outside the shared group", [](Configuration& c) { c.Applications.RunAs = kLoner; },
       "The Applications.RunAs Unix user 'hyr2loner' is not a member of the Applications.SharedRunAsUnixGroup Unix group "
       "'hyr2shared'"},
      {"password forwarding without the current user", [](Configuration& c) { c.PAM.ForwardPassword = true; },
       "PAM.ForwardPassword requires Applications.RunAsCurrentUser to be enabled."},
      {"root content user",
       [](Configuration& c) {
         c.Applications.UnmountedExecution = true;
         c.Applications.ContentRunAs = "root";
       },
       "Applications.ContentRunAs cannot be an administrative user"},
      {"content user outside the shared group",
       [](Configuration& c) {
         c.Applications.UnmountedExecution = true;
         // kLoner is a real account, so the lookup succeeds and the membership check is what
         // refuses it.
         c.Applications.ContentRunAs = kLoner;
       },
       "The Applications.ContentRunAs Unix user 'hyr2loner' is not a member of the Applications.SharedRunAsUnixGroup Unix "
       "group 'hyr2shared'"},
      {"build group without RunAs",
       [](Configuration& c) {
         c.Applications.UnmountedExecution = true;
         // kLoner serves as a group name here: useradd -U created a group of that name, and kRun
         // does not belong to it.
         c.Applications.BuildRunAsUnixGroup = kLoner;
       },
       "The Applications.RunAs Unix user 'hyr2run' is not a member of the Applications.BuildRunAsUnixGroup Unix group "
       "'hyr2loner'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy per case keeps one case's settings, and values filled in by the step, out of
    // the next.
    Configuration c = c_;
    tc.set(c);
    EXPECT_EQ(result(resolveRunAs(c, me())), N(tc.want));
  }
}

TEST_F(RunAsTest, FillsSharedGroupFromPrimaryGroupOfRunAs) {
  // An empty group asks the step to take the primary group of RunAs, which is named kRun like the
  // user, not the kShared group it also belongs to.
  c_.Applications.SharedRunAsUnixGroup = "";
  ASSERT_EQ(result(resolveRunAs(c_, me())), "ok");
  EXPECT_EQ(c_.Applications.SharedRunAsUnixGroup, kRun);
  // The numeric id must be filled along with the name; the expected value comes straight from the
  // group database.
  EXPECT_EQ(c_.Applications.sharedRunAsUnixGroupId, static_cast<int32_t>(::getgrnam(kRun.c_str())->gr_gid));
  EXPECT_TRUE(c_.Applications.RunAsEnabled);
  // The entry point logs the current user (LogCurrentUser), not the checks.
  EXPECT_THAT(messages(), Not(Contains(HasSubstr("Running as"))));
  EXPECT_THAT(messages(), Contains(N("Using Applications.SharedRunAsUnixGroup: hyr2run")));
}

// Missing accounts are defaulted, not refused: the status stays "ok" and the loss of isolation
// shows up as warnings.
TEST_F(RunAsTest, UnmountedExecutionDefaultsAccountsWithIsolationWarnings) {
  c_.Applications.UnmountedExecution = true;
  ASSERT_EQ(result(resolveRunAs(c_, me())), "ok");
  EXPECT_EQ(c_.Applications.BuildRunAsUnixGroup, kShared);
  EXPECT_EQ(c_.Applications.ContentRunAs, kRun);
  auto m = messages();
  EXPECT_THAT(m, Contains("Using the Applications.SharedRunAsUnixGroup group as Applications.BuildRunAsUnixGroup reduces "
                          "process isolation"));
  EXPECT_THAT(m, Contains("Using Applications.RunAs user as Applications.ContentRunAs reduces process isolation"));
  // Follows from the default above: with kRun as content user too, kRun trivially belongs to the
  // content user's primary group.
  EXPECT_THAT(m, Contains(N("The Applications.RunAs user (hyr2run) is a member of the primary group of the "
                            "Applications.ContentRunAs user (hyr2run, group hyr2run), which reduces process isolation")));
}

// Counterpart of the test above. kRun is in kBuild and kContent is in kShared, so the membership
// checks pass, while kRun is not in kContent's own group, so no isolation warning is due.
TEST_F(RunAsTest, SeparateUnmountedAccountsPassWithoutWarnings) {
  c_.Applications.UnmountedExecution = true;
  c_.Applications.BuildRunAsUnixGroup = kBuild;
  c_.Applications.ContentRunAs = kContent;
  ASSERT_EQ(result(resolveRunAs(c_, me())), "ok");
  for (const std::string& m : messages()) EXPECT_THAT(m, Not(HasSubstr("isolation")));
}

TEST_F(RunAsTest, CurrentAccountIsTheRealUserWithItsPrimaryGroup) {
  std::string out = runAsUser(kSvc, [] {
    auto a = LookupCurrentAccount();
    if (!a) return a.error().Message();
    return a->User.Username + "|" + a->Group.Name + "|" + (a->Group.Gid == a->User.Gid ? "same" : "other");
  });
  EXPECT_EQ(out, N("hyr2svc|hyr2svc|same"));
}

TEST_F(RunAsTest, UnprivilegedServerMirrorsItsOwnAccount) {
  // The lookup, the checks and the reading of the log all happen in the child, since messages
  // logged there never reach the parent's logger_. The string carries status, group, the
  // RunAsEnabled switch and then the log, one message per line.
  std::string out = runAsUser(kSvc, [this] {
    Configuration c = c_;
    c.Applications.RunAs = kSvc;
    c.Applications.SharedRunAsUnixGroup = "";
    // As at start-up: the entry point logs the user, then the checks run.
    if (Status logged = LogCurrentUser(*logger_); !logged) return logged.error().Message();
    Status st = resolveRunAs(c, me());
    std::string log;
    for (const std::string& m : logger_->Messages()) log += m + "\n";
    return result(st) + "|" + c.Applications.SharedRunAsUnixGroup + "|" + (c.Applications.RunAsEnabled ? "on" : "off") +
           "\n" + log;
  });
  EXPECT_THAT(out, ::testing::StartsWith(N("ok|hyr2svc|off\n")));
  EXPECT_THAT(out, HasSubstr("Disabling Applications.RunAsEnabled\n"));
  const std::string warning =
      N("Warning: Running as: hyr2svc; Halyard must run as a privileged user (root) in most installations\n");
  // Must precede the count below: if the warning were missing, find and rfind would both give npos
  // and compare equal.
  ASSERT_THAT(out, HasSubstr(warning));
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << "logged more than once";
}

TEST_F(RunAsTest, UnprivilegedServerRefusesWhatNeedsRoot) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another RunAs", [](Configuration& c) { c.Applications.RunAs = kRun; },
       "Applications.RunAs must mirror the current user hyr2svc when a non-administrative user runs the Halyard server"},
      {"another group", [](Configuration& c) { c.Applications.SharedRunAsUnixGroup = kShared; },
       "Applications.SharedRunAsUnixGroup must mirror the primary group hyr2svc of the current user hyr2svc when a "
       "non-administrative user runs the Halyard server"},
      {"unmounted", [](Configuration& c) { c.Applications.UnmountedExecution = true; },
       "Halyard must run as an administrative user to use Applications.UnmountedExecution"},
      {"current user", [](Configuration& c) { c.Applications.RunAsCurrentUser = true; },
       "Halyard must run as an administrative user to use Applications.RunAsCurrentUser"},
      {"PAM", [](Configuration& c) { ASSERT_TRUE(c.Authentication.Provider.UnmarshalText("pam")); },
       "Halyard must run as an administrative user to use the PAM authentication provider"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configuration c = c_;
    // kSvc as both user and group matches the account the child runs as, so the single change made
    // by tc.set is what gets refused.
    c.Applications.RunAs = kSvc;
    c.Applications.SharedRunAsUnixGroup = kSvc;
    tc.set(c);
    // me() has to be called inside the lambda; in the parent it would describe root's account
    // instead of kSvc.
    EXPECT_EQ(runAsUser(kSvc, [&c] { return result(resolveRunAs(c, me())); }), N(tc.want));
  }
}

TEST_F(RunAsTest, EngineRunsAsTheCurrentUserButNeverRoot) {
  project::SetEditionEngine();
  EXPECT_EQ(result(resolveRunAs(c_, me())), "Cannot run as administrative user root");
  std::string out = runAsUser(kSvc, [this] {
    // The copy still names kRun and kShared. Under the engine edition these are replaced by the
    // current account, whereas the on-premises checks refuse such a mismatch.
    Configuration c = c_;
    Status st = resolveRunAs(c, me());
    return result(st) + "|" + c.Applications.RunAs + "|" + c.Applications.SharedRunAsUnixGroup;
  });
  EXPECT_EQ(out, N("ok|hyr2svc|hyr2svc"));
}

TEST_F(RunAsTest, LauncherAccountDefaultsToRunAsAndItsGroup) {
  c_.Launcher.Enabled = true;
  ASSERT_EQ(result(resolveLauncherUserGroup(c_, me())), "ok");
  EXPECT_EQ(c_.Launcher.User, kRun);
  EXPECT_EQ(c_.Launcher.Group, kRun);

  // c_ now holds the resolved launcher values, so the cases below overwrite or clear them
  // explicitly.
  Configuration c = c_;
  c.Launcher.User = kLoner;
  c.Launcher.Group = kShared;
  EXPECT_EQ(result(resolveLauncherUserGroup(c, me())),
            N("The Launcher.User Unix user 'hyr2loner' is not a member of the Launcher.Group Unix group 'hyr2shared'"));

  c = c_;
  // Empty values fall back to RunAs, still kRun, which differs from the child's kSvc and so
  // triggers the mirror error.
  c.Launcher.User = "";
  c.Launcher.Group = "";
  EXPECT_EQ(runAsUser(kSvc, [&c] { return result(resolveLauncherUserGroup(c, me())); }),
            N("Launcher.User must mirror the current user hyr2svc when a non-administrative user runs the Halyard server"));

  Configuration off = c_;
  off.Launcher.Enabled = false;
  // Cleared so that a disabled launcher can be seen to leave the field empty instead of filling in
  // kRun.
  off.Launcher.User = "";
  ASSERT_EQ(result(resolveLauncherUserGroup(off, me())), "ok");
  EXPECT_EQ(off.Launcher.User, "");
}

TEST_F(RunAsTest, MetricsUserDefaultsToRunAsAndMustExist) {
  ASSERT_EQ(result(resolveMetricsUser(c_, me())), "ok");
  EXPECT_EQ(c_.Metrics.User, kRun);

  Configuration c = c_;
  c.Metrics.User = "hyr2nobody";
  EXPECT_EQ(result(resolveMetricsUser(c, me())), "Cannot verify the Metrics.User user 'hyr2nobody': user: unknown user hyr2nobody");
  // c_.Metrics.User is kRun from the first call, so it cannot match the child's account kSvc.
  EXPECT_EQ(runAsUser(kSvc, [this] { return result(resolveMetricsUser(c_, me())); }),
            N("Metrics.User must mirror the current user hyr2svc when a non-administrative user runs the Halyard server"));
}

TEST_F(RunAsTest, SandboxNamespacesFollowTheExecutionModelAndKernel) {
  // osReadFile is a global, so the real reader is kept and restored after the table; the host
  // check at the end reads through it.
  auto saved = osReadFile;
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    std::function<Result<std::string>(const std::string&)> read;
    bool want;
    std::string message;
  };
  // Builds a reader that returns a fixed text and checks the path asked for. The text is captured
  // by value because the parameter is gone by the time the reader runs. Cases that disable the
  // sandbox for another reason feed "1", so the kernel setting cannot be what turned it off.
  const auto content = [](std::string s) {
    return [s](const std::string& path) -> Result<std::string> {
      EXPECT_EQ(path, "/proc/sys/user/max_user_namespaces");
      return s;
    };
  };
  const std::vector<Case> cases = {
      {"kernel off", [](Configuration&) {}, content("0\n"), false, "Disabling sandbox user namespaces; system support disabled"},
      {"kernel on", [](Configuration&) {}, content("15000\n"), true, ""},
      {"unreadable", [](Configuration&) {},
       [](const std::string&) -> Result<std::string> { return Unexpected(errors::New("open: permission denied")); }, false,
       "Disabling sandbox user namespaces; unable to read configuration: open: permission denied"},
      {"kubernetes", [](Configuration& c) { c.Kubernetes.Enabled = true; }, content("1"), false,
       "Disabling sandbox user namespaces with Kubernetes"},
      {"local launcher",
       [](Configuration& c) {
         c.Launcher.Enabled = true;
         c.Launcher.Local = true;
       },
       content("1"), false, "Disabling sandbox user namespaces with local launcher"},
      {"unmounted", [](Configuration& c) { c.Applications.UnmountedExecution = true; }, content("1"), false,
       "Disabling sandbox user namespaces with unmounted execution"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configuration c = c_;
    c.Applications.SandboxUserNamespace = true;
    tc.set(c);
    osReadFile = tc.read;
    // The cases share one logger; without this the "kernel on" case, which expects silence, would
    // see the message of "kernel off".
    logger_->Clear();
    resolveSandboxUserNamespace(c);
    EXPECT_EQ(c.Applications.SandboxUserNamespace, tc.want);
    if (tc.message.empty()) {
      EXPECT_TRUE(messages().empty());
    } else {
      EXPECT_THAT(messages(), Contains(tc.message));
    }
  }
  osReadFile = saved;

  // This host's own setting is readable and positive.
  Configuration c = c_;
  c.Applications.SandboxUserNamespace = true;
  resolveSandboxUserNamespace(c);
  auto kernel = osReadFile("/proc/sys/user/max_user_namespaces");
  ASSERT_TRUE(kernel);
  // The expectation is computed from the host's own value, with atoi stopping at the trailing
  // newline: "15000\n" gives true and "0\n" gives false.
  EXPECT_EQ(c.Applications.SandboxUserNamespace, std::atoi(kernel->c_str()) != 0);
}

// password and pam pass without the early-access switch, and pam even with
// ViewersCanOnlySeeThemselves. saml is refused for lack of the switch, oauth2 passes with it, and
// ldap shows that having the switch does not lift the ViewersCanOnlySeeThemselves restriction.
TEST_F(RunAsTest, RunAsCurrentUserWithSingleSignOnNeedsEarlyAccess) {
  struct Case {
    const char* provider;
    bool early;
    bool viewersSelf;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"password", false, false, "ok"},
      {"pam", false, true, "ok"},
      {"saml", false, false,
       "Applications.RunAsCurrentUser + saml Authentication is in Early Access. Enable EarlyAccess.RunAsCurrentUserSSO to "
       "continue"},
      {"oauth2", true, false, "ok"},
      {"ldap", true, true,
       "Applications.RunAsCurrentUser + ldap Authentication is not compatible with Authorization.ViewersCanOnlySeeThemselves"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.provider);
    Configuration c = c_;
    ASSERT_TRUE(c.Authentication.Provider.UnmarshalText(tc.provider));
    c.Applications.RunAsCurrentUser = true;
    c.EarlyAccess.RunAsCurrentUserSSO = tc.early;
    c.Authorization.ViewersCanOnlySeeThemselves = tc.viewersSelf;
    EXPECT_EQ(result(resolveRunAsCurrentUserSSO(c)), tc.want);
  }
  // RunAsCurrentUser is not turned on here, so saml, refused in the table, is accepted.
  Configuration off = c_;
  ASSERT_TRUE(off.Authentication.Provider.UnmarshalText("saml"));
  EXPECT_EQ(result(resolveRunAsCurrentUserSSO(off)), "ok");
}

}  // namespace
}  // namespace halyard::config
