/*
 * Exercises git resolution and credential lookup, mostly against small shell scripts that stand in
 * for git and are run as real processes. The fixture gives each test a configuration with
 * catalogue defaults, a capturing logger and a temporary directory for the scripts. Version and
 * credential tests go through resolveGitSettings and check both its status text and Git.Available.
 * The lookup test fills in credentials directly, without resolution, and so has to write hosts as
 * resolution would have stored them.
 */
#include "config/git_settings.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/resolve_steps.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::config {
namespace {

using ::testing::Contains;

std::string result(const Status& st) { return st ? "ok" : st.error().Message(); }

TEST(GitHostTest, HostsAreNamesWithAnOptionalPort) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Takes the limits from both sides: port 65535 passes and 65536 fails, and a label of 64 letters
  // is one too long. Text that is no number gets a different message from a number outside the
  // range.
  const std::vector<Case> cases = {
      {"git.example.com:443", "ok"},
      {"localhost", "ok"},
      {"Git-Host.Example", "ok"},
      {"h:65535", "ok"},
      {":443", "name cannot be empty"},
      {"git_example.com", "does not appear to be a host name: 'git_example.com'"},
      {"a..b", "does not appear to be a host name: 'a..b'"},
      {std::string(64, 'a') + ".com", "does not appear to be a host name: '" + std::string(64, 'a') + ".com'"},
      {"h:", "when provided, port cannot be empty"},
      {"h:0", "invalid port value: '0'"},
      {"h:65536", "invalid port value: '65536'"},
      {"h:-1", "invalid port value: '-1'"},
      {"h:https", "port must be number: parsing \"https\": invalid syntax"},
      {"h:1:2", "port must be number: parsing \"1:2\": invalid syntax"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(result(validateHostPort(tc.in)), tc.want);
  }
}

// Builds scripts and credentials for the tests. Every script from fakeGit leaves the same mark
// file, so ran() tells that one of them ran, not which one.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ApplyCatalogueDefaults(c_));
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    c_.SetLogger(logger_);
  }

  // A stand-in git that prints output and leaves a mark that it ran.
  std::string fakeGit(const std::string& output) {
    std::string path = dir_ + "/git-" + std::to_string(scripts_++);
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing. The output is placed inside single quotes
    // in the script, so it must not contain one itself.
    std::ofstream(path) << "#!/bin/sh\ntouch " << dir_ << "/ran\nprintf '%s\\n' '" << output << "'\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  bool ran() const { return std::filesystem::exists(dir_ + "/ran"); }

  // Returns an entry that passes the checks given a good host and protocol; tests then spoil one
  // field at a time.
  GitCredential credential(const std::string& host, const std::string& protocol) {
    GitCredential g;
    g.Host = host;
    g.Username = "deploy";
    g.Password = EncryptedString("token");
    EXPECT_TRUE(g.Protocol.UnmarshalText(protocol));
    return g;
  }

  Configuration c_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
  std::shared_ptr<execer> exe_ = NewSysExecer();
  util::testing::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  int scripts_ = 0;
};

TEST_F(GitTest, DisabledGitIsUnavailableAndNeverRun) {
  c_.Git.Enabled = false;
  // Set beforehand so that the false expected below proves a reset and not just a default.
  c_.Git.Available = true;
  c_.Git.Executable = fakeGit("git version 2.39.5");
  ASSERT_EQ(result(resolveGitSettings(c_, *exe_)), "ok");
  EXPECT_FALSE(c_.Git.Available);
  EXPECT_FALSE(ran());
}

// A child inherits its parent's environment and signal mask unless the spawn changes them. The
// test blocks SIGTERM and sets one secret and one harmless variable, then lets the script report
// what reached it.
TEST_F(GitTest, GitRunsWithoutTheServersSecretsOrBlockedSignals) {
  util::testing::ScopedEnv secret("HALYARD_SERVER_ENCRYPTIONKEY", "s3cret");
  util::testing::ScopedEnv kept("GIT_PROBE_KEPT", "yes");
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  std::string path = dir_ + "/git-env";
  // The raw text starts right at "#!", since the kernel looks for these as the first two bytes.
  // ":-none" prints "none" when the secret is absent, and grep reads its own status, whose mask it
  // inherited from the shell.
  std::ofstream(path) << R"sh(#!/bin/sh
printf 'git version 2.39.5 %s %s %s\n' "${HALYARD_SERVER_ENCRYPTIONKEY:-none}" "$GIT_PROBE_KEPT" \
  "$(grep '^SigBlk' /proc/self/status | tr -d '\t')"
)sh";
  ::chmod(path.c_str(), 0755);
  auto out = exe_->Command(path, {"--version"})->Output();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The old mask is already back at this point, so a failing assertion cannot leave SIGTERM
  // blocked for the tests that follow.
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "git version 2.39.5 none yes SigBlk:0000000000000000\n");
}

// Uses the git installed on the machine, which must be on PATH and at 2.37.0 or later for
// Available to be true.
TEST_F(GitTest, FindsTheHostGitAndChecksItsVersion) {
  ASSERT_EQ(result(resolveGitSettings(c_, *exe_)), "ok");
  EXPECT_TRUE(c_.Git.Available);
  auto found = exe_->LookPath("git");
  ASSERT_TRUE(found);
  EXPECT_EQ(c_.Git.Executable, *found);
  EXPECT_THAT(logger_->Messages(), Contains("Git.MinVersion is 1.7.12"));
  EXPECT_THAT(logger_->Messages(), Contains(::testing::StartsWith("Using detected git version \"")));
}

TEST_F(GitTest, VersionOutputIsParsedAndCompared) {
  struct Case {
    std::string output;
    std::string minimum;
    std::string want;
    // Tells apart the two ways to succeed: git in use, or git found but switched off.
    bool available = true;
  };
  // 2.37.0 and 2.36.9 sit on either side of the version needed for pinning. 1.7.1 against 1.7.12
  // compares 1 with 12 in the last place. An empty minimum falls back to the default, which is
  // checked through the log after the loop.
  const std::vector<Case> cases = {
      {"git version 2.39.5 (Apple Git-143)", "1.7.12", "ok"},
      {"git version 2.39.5", "", "ok"},
      {"git version 2.37.0", "1.7.12", "ok"},
      {"git version 2.36.9", "1.7.12", "ok", false},
      {"2.39.5", "1.7.12", "Unknown git version format: \"2.39.5\""},
      {"git version 1.7.1", "1.7.12", "Detected git version \"1.7.1\" below minimum supported \"1.7.12\""},
      {"git version x.y", "1.7.12", "Unable to parse version: 'x.y'"},
      {"git version 2.0", "two", "Unable to parse version: 'two'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.output);
    Configuration c = c_;
    c.Git.Executable = fakeGit(tc.output);
    c.Git.MinVersion = tc.minimum;
    std::string got = result(resolveGitSettings(c, *exe_));
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(c.Git.Available, got == "ok" && tc.available);
  }
  // The messages come from the copies resolved in the loop, which share this logger.
  EXPECT_THAT(logger_->Messages(), Contains("Detected empty Git.MinVersion value, setting to 1.7.12"));
  EXPECT_THAT(logger_->Messages(),
              Contains(::testing::StartsWith("Git version \"2.36.9\" cannot be pinned to a checked address")));

  Configuration missing = c_;
  // A path with a slash is not searched for on PATH, so the error names exactly this file.
  missing.Git.Executable = dir_ + "/no-git";
  EXPECT_EQ(result(resolveGitSettings(missing, *exe_)), "exec: \"" + dir_ + "/no-git\": no such file or directory");
  Configuration failing = c_;
  // Exits with 1 and prints nothing; the exit status must be reported and not an unknown version
  // format.
  failing.Git.Executable = "/bin/false";
  EXPECT_EQ(result(resolveGitSettings(failing, *exe_)), "exit status 1");
}

TEST_F(GitTest, CredentialsAreCheckedAndStoredInLowerCase) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no host", [&](Configuration& c) { c.GitCredential["corp"] = credential("", "https"); },
       "Invalid GitCredential 'corp'. Host must be provided."},
      {"bad host", [&](Configuration& c) { c.GitCredential[""] = credential("git:0", "https"); },
       "Invalid GitCredential. Host 'git:0' is not valid: invalid port value: '0'"},
      {"duplicate by case",
       [&](Configuration& c) {
         c.GitCredential["a"] = credential("Git.Example.com", "https");
         // The two hosts are equal once lowered. The second entry is the one blamed, with its host
         // as written.
         c.GitCredential["b"] = credential("git.example.COM", "http");
       },
       "Invalid GitCredential 'b'. Duplicate Host 'git.example.COM'. Hosts must be unique across GitCredentials"},
      {"no password",
       [&](Configuration& c) {
         c.GitCredential["x"] = credential("h", "https");
         c.GitCredential["x"].Password = EncryptedString("");
       },
       "Invalid GitCredential 'x'. Password must be provided."},
      {"no user",
       [&](Configuration& c) {
         c.GitCredential["x"] = credential("h", "https");
         c.GitCredential["x"].Username = "";
       },
       "Invalid GitCredential 'x'. Username must be provided."},
      {"no protocol",
       [&](Configuration& c) {
         c.GitCredential["x"] = credential("h", "https");
         // A default-constructed protocol is neither "http" nor "https", so leaving it out counts
         // as unsupported.
         c.GitCredential["x"].Protocol = GitProtocolType();
       },
       "Invalid GitCredential 'x'. Only 'http' and 'https' protocols are supported"},
  };
  const std::string git = fakeGit("git version 2.39.5");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configuration c = c_;
    c.Git.Executable = git;
    tc.set(c);
    EXPECT_EQ(result(resolveGitSettings(c, *exe_)), tc.want);
    // The script reports a usable version, so git is off here because of the credential alone.
    EXPECT_FALSE(c.Git.Available);
  }

  c_.Git.Executable = git;
  c_.GitCredential["corp"] = credential("Git.Example.com:8443", "https");
  ASSERT_EQ(result(resolveGitSettings(c_, *exe_)), "ok");
  // The port survives the change to lower case.
  EXPECT_EQ(c_.GitCredential["corp"].Host, "git.example.com:8443");
}

TEST_F(GitTest, CredentialLookupMatchesHostAndNeverDowngradesHttps) {
  // Entries go straight into the configuration, so nothing lowers their hosts; they are written in
  // lower case here, as after checkCredentials.
  c_.GitCredential["secure"] = credential("secure.example", "https");
  c_.GitCredential["plain"] = credential("plain.example:8080", "http");
  struct Case {
    std::string url;
    std::string exact;      // GetGitCredential: the entry's host, or "" for none
    std::string matchHost;  // GetGitCredentialMatchingHost
  };
  // The columns differ in one row: an https URL on a host whose credential is for http. The host
  // lookup hands it out because the connection is the stronger one, while the reverse, an http URL
  // for an https credential, finds nothing in either column.
  const std::vector<Case> cases = {
      {"https://secure.example/team/app.git", "secure.example", "secure.example"},
      {"http://secure.example/team/app.git", "", ""},  // would send the token in the clear
      {"https://plain.example:8080/app.git", "", "plain.example:8080"},
      {"http://plain.example:8080/app.git", "plain.example:8080", "plain.example:8080"},
      {"http://plain.example/app.git", "", ""},  // the port is part of the host
      {"https://SECURE.example/app.git", "", ""},  // stored hosts are lower case, compared exactly
      {"ssh://secure.example/app.git", "", ""},
      {"https://other.example/app.git", "", ""},
      {"://bad", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto [exact, exactFound] = GetGitCredential(c_, tc.url);
    EXPECT_EQ(exactFound ? exact.Host : "", tc.exact);
    auto [host, hostFound] = GetGitCredentialMatchingHost(c_, tc.url);
    EXPECT_EQ(hostFound ? host.Host : "", tc.matchHost);
    // Checks that the whole credential comes back and not just its host.
    if (hostFound) {
      EXPECT_EQ(host.Password.String(), "token");
    }
  }
}

}  // namespace
}  // namespace halyard::config
