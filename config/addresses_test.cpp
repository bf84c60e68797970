/*
 * Runs the resolve steps on a Configuration and compares the rewritten settings, the returned
 * error and the captured log lines. AddressesTest supplies a configuration with catalogue defaults
 * and a capturing logger, and FileFixture adds a temporary directory with one readable file. Table
 * tests copy c_ for each case so that one case can't affect the next; the copies log to the same
 * logger_, which is cleared between steps. The product edition and the default request sanitizer
 * are shared by the whole process: the fixture resets the edition, but headers added to the
 * sanitizer stay.
 */
#include "config/addresses.h"

#include <grp.h>
#include <sys/acl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/accessors.h"
#include "config/configuration.h"
#include "config/resolve_steps.h"
#include "services/cors/cors_helper.h"
#include "project/project.h"
#include "util/request_sanitizer.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::config {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using util::testing::ScopedEnv;

// Folds a Status into one string, so a table can hold "ok" or the exact error text in a single
// column.
std::string result(const Status& st) { return st ? "ok" : st.error().Message(); }

TEST(ServerAddressRulesTest, BaseAddressHasSchemeHostAndTrailingSlashOnly) {
  struct Case {
    std::string in;
    // The normalized URL on success, otherwise the error message.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://h.example", "https://h.example/"},
      {"https://h.example/prefix", "https://h.example/prefix/"},
      {"http://h:3939/", "http://h:3939/"},
      {"", "server address cannot be empty"},
      {"h.example", "server address must specify a URL containing protocol and host such as 'https://halyard.example.com/'"},
      {"https:///path", "server address must specify a URL containing protocol and host such as 'https://halyard.example.com/'"},
      {"https://h.example/#top", "server address must not contain a URL fragment"},
      {"https://h.example/?a=b", "server address must not specify URL query arguments"},
      {"https://h:x/", "parse \"https://h:x/\": invalid port \":x\" after host"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = ParseServerAddress(tc.in);
    EXPECT_EQ(u ? u->String() : u.error().Message(), tc.want);
  }
}

class AddressesTest : public ::testing::Test {
 protected:
  // The edition is set explicitly because it is global and decides which missing-address warning
  // is logged. The logger takes the info level, since many expectations are about info lines.
  void SetUp() override {
    project::SetEditionOnPremises();
    ASSERT_TRUE(ApplyCatalogueDefaults(c_));
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    c_.SetLogger(logger_);
  }
  // Puts the edition back after a test that switched to the engine edition.
  void TearDown() override { project::SetEditionOnPremises(); }
  std::vector<std::string> messages() const { return logger_->Messages(); }

  Configuration c_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
};

// Walks through normalizing, inheriting, keeping an explicit EnvAddress, and the two parse
// failures.
TEST_F(AddressesTest, ServerAddressIsNormalisedAndInheritedByEnvAddress) {
  c_.Server.Address = "https://h.example";
  ASSERT_EQ(result(resolveServerAddress(c_)), "ok");
  EXPECT_EQ(c_.Server.Address, "https://h.example/");
  EXPECT_EQ(c_.Server.EnvAddress, "https://h.example/");
  EXPECT_THAT(messages(), ElementsAre("Using the normalized Server.Address: https://h.example/",
                                      "Using an inherited Server.EnvAddress: https://h.example/"));

  logger_->Clear();
  // The copy starts from the already normalized address, so the log now says "Using" instead of
  // "Using the normalized".
  Configuration c = c_;
  c.Server.EnvAddress = "http://internal:3939/";
  ASSERT_EQ(result(resolveServerAddress(c)), "ok");
  EXPECT_THAT(messages(), ElementsAre("Using Server.Address: https://h.example/", "Using Server.EnvAddress: http://internal:3939/"));

  c.Server.EnvAddress = "internal";
  EXPECT_EQ(result(resolveServerAddress(c)),
            "Cannot parse Server.EnvAddress: server address must specify a URL containing protocol and host such as "
            "'https://halyard.example.com/'");
  // EnvAddress is still the invalid "internal" here; getting the error for Server.Address proves
  // that it is checked first.
  c.Server.Address = "https://h/?q";
  EXPECT_EQ(result(resolveServerAddress(c)), "Cannot parse Server.Address: server address must not specify URL query arguments");
}

// The same empty address is an error when AlwaysUseServerAddress is on and only a warning
// otherwise.
TEST_F(AddressesTest, MissingServerAddressWarnsOrFails) {
  c_.Server.AlwaysUseServerAddress = true;
  EXPECT_EQ(result(resolveServerAddress(c_)), "Server.AlwaysUseServerAddress requires Server.Address to be set");

  c_.Server.AlwaysUseServerAddress = false;
  c_.Python.Enabled = true;
  ASSERT_EQ(result(resolveServerAddress(c_)), "ok");
  EXPECT_THAT(messages(), ElementsAre(::testing::StartsWith("Server.Address is not configured. An address enables features"),
                                      ::testing::StartsWith("Server.Address is not configured. Certain types of Python")));
  // With no Server.Address there is nothing to inherit, so EnvAddress stays empty.
  EXPECT_EQ(c_.Server.EnvAddress, "");

  logger_->Clear();
  // Python is still enabled, yet the engine edition logs one warning and leaves out the one about
  // Python content.
  project::SetEditionEngine();
  ASSERT_EQ(result(resolveServerAddress(c_)), "ok");
  EXPECT_THAT(messages(), ElementsAre("Server.Address is not configured. Some types of content need this configuration to "
                                      "construct self-referential URLs."));
}

// Checks both sides of the inactivity limit, which is a third of the lifetime but at most eight
// hours.
TEST_F(AddressesTest, LongSessionsAreWarnedAbout) {
  const auto hours = [](int h) { return Duration(halyard::Duration(std::chrono::hours(h))); };
  // A third of 12 hours is 4, so 5 hours of inactivity is too long while the lifetime itself is
  // fine.
  c_.Authentication.Lifetime = hours(12);
  c_.Authentication.Inactivity = hours(5);
  warnOnInsecureSessions(c_);
  EXPECT_THAT(messages(), ElementsAre("Warning: The period currently allowed by Authentication.Inactivity of 5h0m0s is "
                                      "considered too long.  For increased security, the recommended value is 4h0m0s or less."));

  logger_->Clear();
  // A third of 48 hours would be 16, so the cap of 8 hours shows in the advice. The default
  // Duration is zero, which counts as not configured.
  c_.Authentication.Lifetime = hours(48);
  c_.Authentication.Inactivity = Duration();
  warnOnInsecureSessions(c_);
  EXPECT_THAT(messages(),
              ElementsAre("Warning: The period currently allowed by Authentication.Lifetime of 48h0m0s is considered too "
                          "long. For increased security, you should reduce this to 24 hours or less.",
                          "Warning: Authentication.Inactivity is not configured.  For increased security, the recommended "
                          "value is 8h0m0s or less."));

  logger_->Clear();
  // Both values sit exactly on their limits, and a limit is still allowed.
  c_.Authentication.Lifetime = hours(24);
  c_.Authentication.Inactivity = hours(8);
  warnOnInsecureSessions(c_);
  EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(AddressesTest, DockhandMinimumIsRaisedToTheSupportedFloor) {
  struct Case {
    const char* provider;
    std::string min, max;
    // The expected result, the minimum version afterwards and one log line; an empty info means
    // that no line is checked.
    std::string want, resolved, info;
  };
  const std::vector<Case> cases = {
      {"proxy", "", "", "ok", "0.8.7", ""},
      {"password", "0.8.1", "", "ok", "0.8.3",
       "Server.MinDockhandVersion is configured to a version lower than the version supported by Orvane Halyard. Setting "
       "Server.MinDockhandVersion to '0.8.3'"},
      {"proxy", "0.8.3", "", "ok", "0.8.7",
       "Server.MinDockhandVersion is configured to a version lower than the version needed by proxy authentication. Setting "
       "Server.MinDockhandVersion to '0.8.7'"},
      {"password", "1.2.0", "1.10.0", "ok", "1.2.0", "Server.MaxDockhandVersion resolved to 1.10.0"},
      {"password", "1.2.0", "1.1.9", "Server.MinDockhandVersion may not be higher than Server.MaxDockhandVersion", "1.2.0", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.provider) + " " + tc.min);
    Configuration c = c_;
    ASSERT_TRUE(c.Authentication.Provider.UnmarshalText(tc.provider));
    ASSERT_TRUE(c.Server.MinDockhandVersion.Set(tc.min));
    ASSERT_TRUE(c.Server.MaxDockhandVersion.Set(tc.max));
    logger_->Clear();
    EXPECT_EQ(result(resolveDockhandSettings(c)), tc.want);
    // Checked for the failing case too: the minimum has already been settled when the maximum is
    // compared with it.
    EXPECT_EQ(c.Server.MinDockhandVersion.String(), tc.resolved);
    if (!tc.info.empty()) {
      // Contains rather than ElementsAre, because the "resolved to" lines are logged as well.
      EXPECT_THAT(messages(), Contains(tc.info));
    }
  }
}

// Starts with a valid proxy setup, then breaks one rule per case, and ends with a provider that
// skips the rules.
TEST_F(AddressesTest, ProxyHeadersAreCanonicalAndKeptFromContent) {
  ASSERT_TRUE(c_.Authentication.Provider.UnmarshalText("proxy"));
  c_.ProxyAuth.UsernameHeader = "x-auth-user";
  c_.ProxyAuth.EmailHeader = "x-AUTH-email";
  c_.ProxyAuth.SharedSecretHeader = "x-proxy-key";
  ASSERT_EQ(result(resolveProxyAuthSettings(c_)), "ok");
  EXPECT_EQ(c_.ProxyAuth.UsernameHeader, "X-Auth-User");
  EXPECT_EQ(c_.ProxyAuth.EmailHeader, "X-Auth-Email");
  EXPECT_EQ(c_.ProxyAuth.SharedSecretHeader, "X-Proxy-Key");
  // The sanitizer must drop the identity header and the secret header and let an unrelated one
  // through.
  util::Header h;
  h.Add("X-Auth-User", "mallory");
  h.Add("X-Proxy-Key", "the proxy's secret");
  h.Add("Accept", "*/*");
  util::Header cleaned = util::DefaultRequestSanitizer().SanitizeHeaders(h);
  EXPECT_FALSE(cleaned.Has("X-Auth-User"));
  EXPECT_FALSE(cleaned.Has("X-Proxy-Key"));
  EXPECT_TRUE(cleaned.Has("Accept"));

  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    std::string want;
  };
  // Each case edits a copy of the valid configuration, so the error it expects comes from that
  // edit alone. In "no user header" the email header is still set, which shows that it isn't
  // enough without a unique id header. The last case writes the email header's name in lower case
  // and is still caught, because names are compared in canonical form.
  const std::vector<Case> cases = {
      {"unique id alone",
       [](Configuration& c) {
         c.ProxyAuth.UniqueIdHeader = "X-Id";
         c.ProxyAuth.UsernameHeader = "";
         c.ProxyAuth.EmailHeader = "";
       },
       "one of ProxyAuth.UsernameHeader or ProxyAuth.EmailHeader must be configured when Proxy.UniqueIDHeader is configured"},
      {"no user header", [](Configuration& c) { c.ProxyAuth.UsernameHeader = ""; },
       "ProxyAuth.UsernameHeader is required when Proxy.UniqueIDHeader is not configured"},
      {"separator alone", [](Configuration& c) { c.ProxyAuth.GroupsHeaderSeparator = ","; },
       "ProxyAuth.GroupsHeaderSeparator requires ProxyAuth.GroupsHeader to be configured"},
      {"groups without user groups",
       [](Configuration& c) {
         c.ProxyAuth.GroupsHeader = "X-Groups";
         c.Authorization.UserGroups = false;
       },
       "Authorization.UserGroups is required when ProxyAuth.GroupsHeader is set"},
      {"auto provision without groups", [](Configuration& c) { c.ProxyAuth.GroupsAutoProvision = true; },
       "ProxyAuth.GroupsHeader is required when ProxyAuth.GroupsAutoProvision is enabled"},
      {"no secret header", [](Configuration& c) { c.ProxyAuth.SharedSecretHeader = ""; },
       "ProxyAuth.SharedSecretHeader must be set for proxy authentication"},
      {"secret header is an identity header", [](Configuration& c) { c.ProxyAuth.SharedSecretHeader = "x-auth-email"; },
       "ProxyAuth.SharedSecretHeader X-Auth-Email is also configured as an identity header"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configuration c = c_;
    tc.set(c);
    EXPECT_EQ(result(resolveProxyAuthSettings(c)), tc.want);
  }
  // Other providers only get the canonical names.
  Configuration other = c_;
  ASSERT_TRUE(other.Authentication.Provider.UnmarshalText("password"));
  // An empty username header would be refused under proxy authentication; the password provider
  // accepts it.
  other.ProxyAuth.UsernameHeader = "";
  other.ProxyAuth.RoleHeader = "x-role";
  ASSERT_EQ(result(resolveProxyAuthSettings(other)), "ok");
  EXPECT_EQ(other.ProxyAuth.RoleHeader, "X-Role");
  // The name was made canonical but not registered, as only the proxy provider adds headers to the
  // sanitizer.
  EXPECT_FALSE(util::DefaultRequestSanitizer().HasHeader("X-Role"));
}

// Adds real files for the steps that test readability. The base SetUp must run first, as it
// prepares c_ and the logger.
class FileFixture : public AddressesTest {
 protected:
  void SetUp() override {
    AddressesTest::SetUp();
    dir_ = tmp_.path();
    readable_ = dir_ + "/readable.png";
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test opens the file.
    std::ofstream(readable_) << "png";
  }
  util::testing::TempDir tmp_;
  std::string dir_, readable_;
};

// Three runs: a missing file, a readable one and an empty setting.
TEST_F(FileFixture, UnreadableRobotsFileFallsBackToTheInstalledOne) {
  c_.Server.Robots = dir_ + "/missing.txt";
  resolveRobots(c_);
  EXPECT_EQ(c_.Server.Robots, project::Path("assets/robots.txt"));
  EXPECT_THAT(messages(), ElementsAre("Server.Robots: " + dir_ + "/missing.txt validation failed: open " + dir_ +
                                          "/missing.txt: no such file or directory",
                                      "Using Server.Robots: " + project::Path("assets/robots.txt")));
  logger_->Clear();
  c_.Server.Robots = readable_;
  resolveRobots(c_);
  EXPECT_EQ(c_.Server.Robots, readable_);
  // An empty setting returns before anything is logged, so the list below holds only the line from
  // the readable file.
  c_.Server.Robots = "";
  resolveRobots(c_);
  EXPECT_THAT(messages(), ElementsAre("Using Server.Robots: " + readable_));
}

// Whoever reads the secret can sign in as anyone: only files that no content
// account can read are taken, and only the server's own default is made.
TEST_F(FileFixture, ProxySecretComesFromAFileNoContentAccountReads) {
  // Forty characters, above the minimum of 32 that the short case misses by one.
  const std::string secret(40, 'k');
  const uint32_t uid = ::geteuid();
  // Used as the RunAs account in the case where content would run as the owner of the file.
  const std::string self = ::getpwuid(uid)->pw_name;
  struct Case {
    std::string name;
    bool configured;                    // ProxyAuth.SharedSecretFile set
    std::optional<std::string> content;  // the file beforehand ("-> T": a link to T); none: missing
    // Applied only when a regular file is written; the rows for links and missing files leave it
    // at 0.
    mode_t mode;
    std::string group;  // the file's group: "" as made, "content" the content group's, else a group name
    std::string runAs;
    // Passing uid + 1 makes the test's own file look like another account's, without needing the
    // right to change its owner.
    uint32_t serverUid;
    std::string want;  // "ok", or the error after the path
  };
  // The rows set modes against readers. Mode 0640 is accepted while the file's group is not the
  // one content runs with, and refused once it is; 0620 fails because the group could replace the
  // secret, and 0644 because others can read it. A configured file that is missing is an error,
  // while the missing default is created.
  std::vector<Case> cases = {
      {"default made", false, std::nullopt, 0, "", "nobody", uid, "ok"},
      {"default kept, line end dropped", false, secret + "\n", 0600, "", "nobody", uid, "ok"},
      {"default opened up", false, secret, 0644, "", "nobody", uid,
       " must not be writable by its group or accessible to others (mode 0644)"},
      {"default a link to nothing", false, "-> gone", 0, "", "nobody", uid,
       " is a symbolic link to gone, which does not exist"},
      {"configured, missing", true, std::nullopt, 0, "", "nobody", uid, ": no such file or directory"},
      {"configured, owner only", true, secret, 0400, "", "nobody", uid, "ok"},
      {"read by the proxy's group", true, secret, 0640, "", "nobody", uid, "ok"},
      {"read by the content group", true, secret, 0640, "content", "nobody", uid,
       " must not be readable by the group content runs with"},
      {"content runs as the server's account", true, secret, 0600, "", self, uid,
       " must not be readable by Applications.RunAs " + self + ", which content runs as: it owns the file"},
      {"written by its group", true, secret, 0620, "", "nobody", uid, " must not be writable by its group"},
      {"another account's", true, secret, 0600, "", "nobody", uid + 1, " must belong to the server's account"},
      {"short", true, std::string(31, 'k'), 0600, "", "nobody", uid, " must hold a secret of at least 32 printable"},
      {"a blank inside", true, secret + " " + secret, 0600, "", "nobody", uid,
       " must hold a secret of at least 32 printable"},
      {"empty", true, "", 0600, "", "nobody", uid, " must hold a secret of at least 32 printable"},
  };
  // Giving a file to a group the test is not in takes root.
  if (uid == 0) {
    // Here the group is neither the file's original one nor the shared content group; the refusal
    // comes from the RunAs account belonging to it.
    cases.push_back({"read by the run-as account's group", true, secret, 0640, "nogroup", "nobody", uid,
                     " must not be readable by Applications.RunAs nobody, which content runs as: it belongs to the "
                     "file's group nogroup (gid 65534) and the mode is 0640"});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configuration c = c_;
    ASSERT_TRUE(c.Authentication.Provider.UnmarshalText("proxy"));
    c.Applications.RunAs = tc.runAs;
    // A new directory for each case, so a default secret made by one case isn't found by the next.
    util::testing::TempDir data;
    c.Server.DataDir = data.path();
    // Both names lie in the data directory; "proxy-auth.secret" is the one the code picks by
    // itself when SharedSecretFile is empty.
    const std::string path = data / (tc.configured ? "proxy.key" : "proxy-auth.secret");
    if (tc.configured) c.ProxyAuth.SharedSecretFile = path;
    if (tc.content && tc.content->starts_with("-> ")) {
      // The target is relative and so resolves inside the data directory, which is where the check
      // for "gone" looks later.
      ASSERT_EQ(::symlink(tc.content->substr(3).c_str(), path.c_str()), 0);
    } else if (tc.content) {
      std::ofstream(path) << *tc.content;
      // Sets the exact mode, whatever the umask made of the new file.
      ASSERT_EQ(::chmod(path.c_str(), tc.mode), 0);
    }
    if (!tc.group.empty() && tc.group != "content") {
      // An owner of -1 leaves the owner as it is and changes the group only.
      ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), ::getgrnam(tc.group.c_str())->gr_gid), 0);
    }
    struct stat info {};
    // The file's real group is read back because it can differ from the process's group, for
    // example in a set-group-id directory.
    const int64_t fileGid = tc.content && ::stat(path.c_str(), &info) == 0 ? info.st_gid : ::getegid();
    // Otherwise a group no account here is in.
    SetSharedRunAsUnixGroupId(c.Applications, static_cast<int32_t>(tc.group == "content" ? fileGid : 54321));
    logger_->Clear();
    const Status got = resolveProxyAuthSecret(c, tc.serverUid);
    if (tc.want != "ok") {
      ASSERT_FALSE(got);
      // The path is part of the expected text, so the message has to name the file right before
      // the reason.
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(path + tc.want));
      // A refused file must not leave its secret in the configuration.
      EXPECT_EQ(c.ProxyAuthSecret(), "");
      // Nothing was written through the link.
      EXPECT_FALSE(std::filesystem::exists(data / "gone"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // When nothing was configured, the step writes the default path back into the setting.
    EXPECT_EQ(c.ProxyAuth.SharedSecretFile, path);
    const std::string proof = "Proxy authentication: identity headers are believed only from [127.0.0.1 ::1] and only "
                              "with the secret of " + path + " in the X-Halyard-Proxy-Secret header";
    // An existing file is used as it is: the secret comes without its line end, and no creation
    // message is logged.
    if (tc.content) {
      EXPECT_EQ(c.ProxyAuthSecret(), secret);
      EXPECT_THAT(messages(), ElementsAre(proof));
      continue;
    }
    // A new secret of 32 random bytes, readable by the server alone.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(path);
    const std::string made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The new file holds exactly the secret, with no line end added.
    EXPECT_EQ(made, c.ProxyAuthSecret());
    // 32 bytes written as hex give 64 digits.
    EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{64}"))) << made;
    EXPECT_THAT(messages(), ElementsAre("Created the proxy authentication secret file " + path, proof));
    // The secret itself must not show up in a log line.
    for (const std::string& line : messages()) EXPECT_EQ(line.find(made), std::string::npos) << line;
  }

  // Other providers need no secret and make no file.
  util::testing::TempDir data;
  // The directory is new and empty, so a file created by mistake would be noticed.
  c_.Server.DataDir = data.path();
  ASSERT_TRUE(resolveProxyAuthSecret(c_, uid));
  EXPECT_FALSE(std::filesystem::exists(data / "proxy-auth.secret"));
  EXPECT_EQ(c_.ProxyAuthSecret(), "");
}

// An access list adds readers the mode bits do not show: a named account
// is refused, a named group only when content can read through it.
TEST_F(FileFixture, ProxySecretNamedReadersOfItsAccessListAreChecked) {
  const std::string secret(40, 'k');
  const uint32_t uid = ::geteuid();
  // In the list text, m is the mask that limits named entries and the owning group: with "m::---"
  // the entry for uid 65534 grants nothing, and the file is accepted. Gid 54321 is the group set
  // for content below, 65534 belongs to the RunAs account, and 54322 to neither, so only the last
  // may read.
  const struct {
    std::string name, acl, want;
  } cases[] = {
      {"no named entry", "u::rw-,g::---,o::---", "ok"},
      {"another account", "u::rw-,u:65534:r--,g::---,m::r--,o::---",
       " must not be readable by other accounts: its access list lets uid 65534 read it"},
      {"another account, masked out", "u::rw-,u:65534:r--,g::---,m::---,o::---", "ok"},
      {"the content group", "u::rw-,g::---,g:54321:r--,m::r--,o::---",
       " must not be readable by the group content runs with (gid 54321): its access list lets it read the file"},
      {"a group of the run-as account", "u::rw-,g::---,g:65534:r--,m::r--,o::---",
       " must not be readable by Applications.RunAs nobody, which content runs as: its access list lets the group "
       "nogroup (gid 65534) read it"},
      {"the proxy's own group", "u::rw-,g::---,g:54322:r--,m::r--,o::---", "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configuration c = c_;
    ASSERT_TRUE(c.Authentication.Provider.UnmarshalText("proxy"));
    c.Applications.RunAs = "nobody";
    SetSharedRunAsUnixGroupId(c.Applications, 54321);
    util::testing::TempDir data;
    c.Server.DataDir = data.path();
    const std::string path = data / "proxy.key";
    c.ProxyAuth.SharedSecretFile = path;
    std::ofstream(path) << secret;
    // The mode alone would pass, so a refusal can only come from the access list set next.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    acl_t acl = ::acl_from_text(tc.acl.c_str());
    ASSERT_NE(acl, nullptr) << tc.acl;
    const int set = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    ::acl_free(acl);
    // Some file systems have no access lists; the whole test is skipped there rather than failed.
    if (set != 0 && errno == ENOTSUP) GTEST_SKIP() << "no access lists on " << data.path();
    ASSERT_EQ(set, 0) << std::strerror(errno);
    const Status got = resolveProxyAuthSecret(c, uid);
    if (tc.want == "ok") {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(path + tc.want));
    }
  }
}

// Covers a mix of missing and readable files, then nothing but a name, then branding switched off.
TEST_F(FileFixture, BrandingDropsOnlyWhatCannotBeRead) {
  // The fields are filled in the order Enabled, DisplayName, Logo, Favicon.
  c_.Branding = {true, "", dir_ + "/missing.png", readable_};
  resolveBranding(c_);
  EXPECT_EQ(c_.Branding.Logo, "");
  EXPECT_EQ(c_.Branding.Favicon, readable_);
  EXPECT_THAT(messages(), ElementsAre("Warning: Branding.Enabled is true but DisplayName is not present, \"Orvane Halyard\" "
                                      "will keep showing in platform messaging.",
                                      "Warning: Branding.Logo file cannot be read; using default."));
  logger_->Clear();
  c_.Branding = {true, "Acme", "", ""};
  resolveBranding(c_);
  EXPECT_THAT(messages(), ElementsAre("Warning: Branding.Enabled is true but Branding.Logo is not present; using default.",
                                      "Warning: Branding.Enabled is true but Branding.Favicon is not present; using default."));
  // Both files are readable, so they are cleared only because branding is disabled.
  c_.Branding = {false, "Acme", readable_, readable_};
  resolveBranding(c_);
  EXPECT_EQ(c_.Branding.DisplayName, "");
  EXPECT_EQ(c_.Branding.Logo, "");
  EXPECT_EQ(c_.Branding.Favicon, "");
}

// "a//b/./c/../" gains a leading slash and, since it ends in one, is cleaned to "/a/b". The tab in
// "\t/x" is not a blank to trim, so the path just gets a slash in front. Only "/dash" is already
// in its final form and reports no change.
TEST_F(AddressesTest, DashboardPathIsNormalised) {
  struct Case {
    std::string in, out;
    bool changed;
  };
  const std::vector<Case> cases = {
      {" dash/ ", "/dash", true}, {"/dash", "/dash", false}, {"", "/", true},         {"   ", "/", true},
      {"a//b/./c/../", "/a/b", true}, {"/halyard/", "/halyard", true}, {"\t/x", "/\t/x", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("[" + tc.in + "]");
    c_.Server.DashboardPath = tc.in;
    EXPECT_EQ(NormalizeDashboardPath(c_), tc.changed);
    EXPECT_EQ(c_.Server.DashboardPath, tc.out);
  }
  c_.Server.DashboardPath = "/halyard";
  EXPECT_FALSE(HasCustomDashboardPath(c_));
  c_.Server.DashboardPath = "/dash";
  EXPECT_TRUE(HasCustomDashboardPath(c_));
}

// Empties every setting that CORSHelper passes on, so that no origin is left to allow.
TEST_F(AddressesTest, CORSWithoutAnyOriginIsDisabled) {
  c_.CORS.Enabled = true;
  c_.HTTP.Listen = "";
  c_.HTTPS.Listen = "";
  c_.Server.Address = "";
  c_.Server.NodeName = "";
  c_.CORS.AllowOrigins = {};
  resolveCORS(c_);
  EXPECT_FALSE(c_.CORS.Enabled);
  EXPECT_THAT(messages(), ElementsAre("Warning: Disabling CORS due to invalid configuration: conflict settings: all origins "
                                      "disabled"));

  // The first run switched CORS off, and resolveCORS returns at once unless it is on again.
  c_.CORS.Enabled = true;
  c_.CORS.AllowOrigins = {"https://app.example"};
  resolveCORS(c_);
  EXPECT_TRUE(c_.CORS.Enabled);
  // A new helper is built from the same configuration, to confirm that the configured origin is
  // really accepted.
  EXPECT_TRUE(CORSHelper(c_)->AllowsOrigin("https://app.example"));
}

// Each ScopedEnv lives in its own block, so one value is gone before the next is set.
TEST(NodeNameTest, EnvironmentWinsEvenWhenEmpty) {
  {
    ScopedEnv env("KELBROOK_HALYARD_NODE_NAME", "");
    EXPECT_EQ(*getNodeName(), "");
  }
  {
    ScopedEnv env("KELBROOK_HALYARD_NODE_NAME", "node-7");
    EXPECT_EQ(*getNodeName(), "node-7");
  }
  // A null value stands for an unset variable, which is the only case that falls back to the host
  // name.
  ScopedEnv env("KELBROOK_HALYARD_NODE_NAME", nullptr);
  // The zeroed buffer and the size of one less keep the name terminated even if gethostname
  // truncates it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(*getNodeName(), host);
}

}  // namespace
}  // namespace halyard::config
