// Runs the built server binary as a user would and checks what it says and
// how it ends. The configurations point every directory into a temporary
// root and run content as a throw-away account (the tests run as root).

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hyit;

// The version request wins over the listen flag given before it. regex_match has to cover the
// whole output, so a single extra log line would fail the test.
TEST(HalyardServer, VersionPrintsVersionAndBuildAndExits) {
  ServerProcess p({"--listen", ":3939", "--version"});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(std::regex_match(p.Output(), std::regex(R"(Version: \d{4}\.\d{2}\.\d+\nBuild: v\S+\n)")))
      << p.Output();
}

TEST(HalyardServer, HelpPrintsTheUsageAndExitsWithoutAConfiguration) {
  // The expected text is compared when the status is 0. A case with another status is checked for
  // the configuration error instead, so its text stays empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // the output's start
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage of Orvane Halyard:\n"},
      {{"-h"}, 0, "Usage of Orvane Halyard:\n"},
      {{"--listen", ":3939", "-help"}, 0, "Usage of Orvane Halyard:\n"},
      {{"--config", "/nonexistent/halyard.gcfg", "--help"}, 0, "Usage of Orvane Halyard:\n"},
      // A flag's value is no request for help.
      {{"--address", "-h"}, 1, ""},
  };
  for (const Case& c : cases) {
    // The last argument names the case in a failure report. Calling back() needs a non-empty list,
    // so a case without arguments cannot be added to this table as it stands.
    SCOPED_TRACE(c.args.back());
    ServerProcess p(c.args);
    EXPECT_EQ(p.Wait(), c.status) << p.Output();
    // The "-h" was consumed as the address, so the server went on to look for a configuration,
    // found none and ended with status 1.
    if (c.status != 0) {
      EXPECT_NE(p.Output().find("No configuration loaded"), std::string::npos) << p.Output();
      continue;
    }
    EXPECT_TRUE(p.Output().starts_with(c.text)) << p.Output();
    // The newline and two spaces pin each flag to the start of a usage entry, so a mention inside
    // another flag's description does not count. The usage prints one dash although the cases
    // above also pass two.
    for (const char* flag : {"\n  -config ", "\n  -listen ", "\n  -run-as "}) {
      EXPECT_NE(p.Output().find(flag), std::string::npos) << flag << "\n" << p.Output();
    }
    EXPECT_EQ(p.Output().find("level="), std::string::npos) << "a log line in the usage:\n" << p.Output();
  }
}

TEST(HalyardServer, ConfigurationFileIsRequiredAndMustExist) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "Error: Unable to load configuration: No configuration loaded. Specify a configuration file using "
           "--config file.gcfg."},
      {{"--config", "/nonexistent/halyard.gcfg"},
       "Error: Unable to load configuration: Couldn't read configuration file '/nonexistent/halyard.gcfg': stat "
       "/nonexistent/halyard.gcfg: "},
  };
  // The second message is cut off after the path and colon, where the system's own error text
  // follows. That is why the output is searched and not compared as a whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ServerProcess p(c.args);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Output().find(c.message), std::string::npos) << p.Output();
  }
}


// One process goes through start-up, a reload, a stack dump and a stop. The start-up output is
// copied once so that the many checks on it all read the same text, while later checks ask the
// process again for what it has written since.
TEST_F(ResolvedServer, StartsWithWarningsReloadsOnHangUpAndStopsOnTerminate) {
  // The settings are chosen for the warnings they cause: a restriction without the mapping it
  // needs, a deprecated setting, and a list setting given twice. The low key cost shows up in the
  // timing line checked further down.
  const std::string config = writeConfig(
      "[Authorization]\nUserRoleMappingRestrictive = true\n[Server]\nViewerKiosk = true\n"
      "[Authentication]\nAPIKeyBcryptCost = 5\n[Python]\nFlag = --prefer-binary\nFlag = --no-index\n");
  ServerProcess p({"--config=" + config});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const std::string startup = p.Output();
  // Counts occurrences that do not overlap, moving on by the length of the text after a hit. An
  // empty text would never move on and loop forever.
  auto count = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
  };
  // The two Flag lines of the configuration are gathered into one warning, in the order in which
  // they were written.
  const std::string flagWarning =
      "level=warning msg=\"Warning: Python.Flag has no effect in this build; ignored: [--prefer-binary --no-index]\"";
  EXPECT_EQ(count(startup, "Running as: root"), 1) << startup;
  EXPECT_EQ(count(startup, flagWarning), 1) << startup;
  // Neither Debug profiling setting is set, so neither is mentioned.
  EXPECT_EQ(startup.find("Debug.BlockProfileRate"), std::string::npos) << startup;
  EXPECT_NE(startup.find("that may affect configuration.\""), std::string::npos) << startup;
  // The literal stands for a backslash, the letter n and a quote, which is how a trailing newline
  // would look once the log line had escaped it.
  EXPECT_EQ(startup.find("\\n\""), std::string::npos) << "a message ends in a literal \\n:\n" << startup;
  EXPECT_NE(startup.find("Loaded server configuration from '" + config + "'"), std::string::npos) << startup;
  EXPECT_NE(startup.find("Starting Orvane Halyard v"), std::string::npos) << startup;
  EXPECT_NE(startup.find("level=warning msg=\"Warning: Authorization.UserRoleMappingRestrictive requires either "
                         "Authorization.UserRoleMapping or Authorization.UserRoleGroupMapping\""),
            std::string::npos)
      << startup;
  EXPECT_NE(startup.find("Warning: The setting Server.ViewerKiosk is deprecated and will be removed in an upcoming "
                         "release. This setting was removed in 2026.01.0."),
            std::string::npos)
      << startup;
  EXPECT_NE(startup.find("Configuration tasks: complete"), std::string::npos) << startup;
  EXPECT_TRUE(std::regex_search(startup, std::regex("Startup phase complete.*startup.phase=configuration")))
      << startup;
  // Resolution and its tasks come before the later phases.
  EXPECT_LT(startup.find("Configuration tasks: complete"), startup.find("startup.phase=configuration"));
  // find returns npos, the largest value, for a text that is absent. A missing text on the left
  // therefore fails the comparison as well as one in the wrong place.
  EXPECT_LT(startup.find("Detected Python version"), startup.find("Startup complete"));
  // The API key check is timed once at the configured cost.
  EXPECT_TRUE(std::regex_search(startup, std::regex("API key check took [0-9]+ ms at cost setting 5"))) << startup;

  // The start-up has already written the loading line once, so the same text is awaited twice in
  // order. Waiting for it once would succeed at once, before the reload had happened.
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForInOrder({"Loaded server configuration from", "Loaded server configuration from"}))
      << p.Output();
  // Once at start-up: a reload does not warn again.
  EXPECT_EQ(count(p.Output(), flagWarning), 1) << p.Output();

  // The dump leaves the server running: it still has to take the terminate signal afterwards and
  // end with status 0.
  p.Signal(SIGUSR1);
  ASSERT_TRUE(p.WaitFor(std::regex("User requested a stack dump of all threads"))) << p.Output();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Three settings against the line that reports how the tasks ran. Switching off just the user
// namespace still uses the sandbox program; switching off sandboxed start-up tasks bypasses it.
TEST_F(ResolvedServer, StartupTasksVerifyTheRunAsAccountInOrOutsideTheSandbox) {
  struct Case {
    std::string extra, line;
  } cases[] = {
      {"", "Running startup tasks using cellwarden."},
      {"[Applications]\nSandboxUserNamespace = false\n", "Running startup tasks using cellwarden."},
      {"[Applications]\nSandboxedStartupTasks = false\n", "Running startup tasks outside of cellwarden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ServerProcess p({"--config", writeConfig(c.extra, "tasks.gcfg")});
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    const std::string out = p.Output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // Reaching the end of start-up does not by itself tell that the account could be used, so the
    // failure text is ruled out separately.
    EXPECT_EQ(out.find("Unable to execute commands with Applications.RunAs"), std::string::npos) << out;
    // The tasks have to run before the launcher phase is reported. If the line were absent, its
    // position would be npos and the comparison would fail too.
    EXPECT_LT(out.find(c.line), out.find("startup.phase=launcher")) << out;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
}

TEST_F(ResolvedServer, MailStartsWithTheSenderAddressWarningWhenItIsMissing) {
  const std::string warning =
      "Server.SenderEmail is not configured. The system cannot send administrative emails without this setting.";
  // The warning has to appear without the address and stay away with it. Running both shows that
  // the line depends on the setting and not on mail being switched on.
  for (bool withSender : {false, true}) {
    SCOPED_TRACE(withSender ? "with Server.SenderEmail" : "without Server.SenderEmail");
    std::string extra = "[Server]\nEmailProvider = SMTP\n[SMTP]\nHost = localhost\n";
    // This opens a second [Server] section in the same file. The address given in it has to count
    // alongside the provider from the first one.
    if (withSender) extra += "[Server]\nSenderEmail = halyard@example.com\n";
    ServerProcess p({"--config", writeConfig(extra)});
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    // Compares two truth values: whether the warning was found, and whether the address was left
    // out. One line so covers both rounds of the loop.
    EXPECT_EQ(p.Output().find(warning) != std::string::npos, !withSender) << p.Output();
    EXPECT_EQ(p.Output().find("Not built yet: the mail sender"), std::string::npos) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  // The XOAUTH2 sender starts as the others do: its integration is looked
  // up when a mail is sent.
  ServerProcess oauth({"--config", writeConfig("[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\n"
                                               "[SMTP]\nHost = localhost\nOAuthIntegration = mail\n")});
  ASSERT_TRUE(oauth.WaitFor(kReachedTheEnd)) << oauth.Output();
  EXPECT_EQ(oauth.Output().find("SMTP.OAuthIntegration requires"), std::string::npos) << oauth.Output();
  EXPECT_EQ(oauth.Output().find("Not built yet: the OAuth integration helpers"), std::string::npos) << oauth.Output();
  oauth.Signal(SIGTERM);
  EXPECT_EQ(oauth.Wait(), 0) << oauth.Output();
}

// The level change is seen through what is no longer written. The first reload still logs its own
// loading line, the new level takes hold after it, and a second reload then has to stay silent.
TEST_F(ResolvedServer, AReloadAppliesTheNewServiceLogLevel) {
  const std::string config = writeConfig();
  // Switches off the stack dump on request, which the signal further down relies on.
  ServerProcess p({"--config", config, "--debug-stacks=false"});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // Appends to the file the server was started with, since the hang-up signal makes it read that
  // same path again.
  std::ofstream(config, std::ios::app) << "[Logging]\nServiceLogLevel = WARN\n";
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForInOrder({"Loaded server configuration from", "Loaded server configuration from"}))
      << p.Output();
  // The callback runs in a task of its own; give it a moment.
  std::this_thread::sleep_for(300ms);
  // The default action of this signal ends a process. Status 0 after the interrupt below therefore
  // also shows that the server did not fall to it.
  p.Signal(SIGUSR1);  // ignored: no dumper
  // At WARN the next reload's info line is no longer written.
  p.Signal(SIGHUP);
  // There is no line to wait for, because silence is what is expected. The pause gives the second
  // reload time to write the line it must not write.
  std::this_thread::sleep_for(500ms);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  // The process has ended and its output is complete, so the search is given no time to wait.
  // Finding a third loading line would mean the second reload still logged at the old level.
  EXPECT_FALSE(p.WaitForInOrder({"Loaded server configuration from", "Loaded server configuration from",
                                  "Loaded server configuration from"},
                                 0ms))
      << p.Output();
  EXPECT_EQ(p.Output().find("User requested a stack dump"), std::string::npos) << p.Output();
}

// Each case is a configuration that cannot be applied. The server has to end with status 1, write
// the reason as a fatal line and stop before it reports a finished start-up phase.
TEST_F(ResolvedServer, ResolutionFailuresAreFatalWithTheirMessage) {
  struct Case {
    std::string name;
    // A function and not a plain string, because some cases have to put files under the root
    // before the server starts. It returns the text to add to the configuration, which may be
    // empty when the prepared file alone causes the failure.
    std::function<std::string(const fs::path& root)> extra;
    std::string message;
  };
  const Case cases[] = {
      {"bad scheduler concurrency", [](const fs::path&) { return "[Applications]\nScheduleConcurrency = -1\n"; },
       "Error: Unable to apply the configuration: Applications.ScheduleConcurrency cannot be less-than zero"},
      {"unknown execution model", [](const fs::path&) { return "[Launcher]\nEnabled = true\n"; },
       "Error: Unable to apply the configuration: either Launcher.Local or Launcher.Kubernetes must be true when "
       "Launcher.Enabled is true"},
      {"missing run-as account", [](const fs::path&) { return "[Applications]\nRunAs = hy-no-such-user\n"; },
       "Error: Unable to apply the configuration: Cannot verify the Applications.RunAs user 'hy-no-such-user': "
       "user: unknown user hy-no-such-user"},
      {"unwritable data directory",
       [](const fs::path& root) {
         // A regular file stands where a parent directory is needed, so looking up the path below
         // it fails with "not a directory".
         std::ofstream(root / "blocker") << "a file, not a directory";
         return "[Server]\nDataDir = " + (root / "blocker" / "data").string() + "\n";
       },
       "Error: Unable to apply the configuration: stat {root}/blocker/data: not a directory"},
      {"unknown setting", [](const fs::path&) { return "[Server]\nNoSuchKey = 1\n"; },
       "Error: Unable to apply the configuration: unrecognized configuration setting Server.NoSuchKey"},
      {"server key file readable by others",
       [](const fs::path& root) {
         // Puts a key file where the server keeps its own, with a mode that lets others read it.
         // The refusal has to name the mode.
         fs::create_directories(root / "data" / "db");
         std::ofstream(root / "data" / "db" / "secret.key") << std::string(1024, 'a');
         fs::permissions(root / "data" / "db" / "secret.key", fs::perms(0644));
         return "";
       },
       "Error: Unable to apply the configuration: Error loading encryption key: Encryption key file mode must be "
       "0600: "},
      {"bootstrap key file readable by others",
       [](const fs::path& root) {
         std::ofstream(root / "bootstrap.key") << "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
         fs::permissions(root / "bootstrap.key", fs::perms(0644));
         return "[Bootstrap]\nEnabled = true\nSecretKeyFile = " + (root / "bootstrap.key").string() + "\n";
       },
       "Error: Unable to apply the configuration: Unable to load Bootstrap.SecretKeyFile: Bootstrap key file mode "
       "must be 0600: "},
      {"log format conflict", [](const fs::path&) { return "[Logging]\nAuditLog = STDOUT\nAuditLogFormat = JSON\n"; },
       // The line escapes the quotes of the message.
       "Error: log format conflict: Logging.ServiceLog (TEXT) and Logging.AuditLog (JSON) both target \\\"STDOUT\\\" "
       "but use different formats"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case function is called while the arguments are built, so its files are in place before
    // the process starts.
    ServerProcess p({"--config", writeConfig(c.extra(root_), "case.gcfg")});
    EXPECT_EQ(p.Wait(), 1) << p.Output();
    // The table writes {root} where the temporary directory belongs, and it is filled in here. The
    // braces are escaped because they have a meaning of their own in a regular expression.
    const std::string message = std::regex_replace(c.message, std::regex("\\{root\\}"), root_.string());
    // The text is matched from the start of the message but without its closing quote, so a path
    // or system error may follow what the table lists.
    EXPECT_NE(p.Output().find("level=fatal msg=\"" + message), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("Startup phase complete"), std::string::npos) << p.Output();
    // Clears what the case left behind. The key file with the wrong mode would otherwise stop the
    // next case with the previous message.
    fs::remove_all(root_ / "data");
  }
}

TEST_F(ResolvedServer, TheDataDirectoryIsCreatedWithItsModesAndOwners) {
  ServerProcess p({"--config", writeConfig()});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The server is stopped before the tree is inspected, so nothing changes while the modes and
  // owners are read.
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Output();

  const std::string runAs = runAs_;
  // The paths are relative to the temporary root. The server's own directories belong to root, and
  // those that content processes write to belong to the run-as account.
  struct Case {
    std::string path;
    unsigned mode;
    std::string owner;  // the group is the owner's primary group
  };
  const Case cases[] = {
      {"data", 0701, "root"},
      {"data/db", 0700, "root"},
      {"data/db/secret.key", 0600, "root"},
      {"data/apps", 0700, "root"},
      {"data/bookmarks", 0700, "root"},
      {"data/bundles", 0700, "root"},
      {"data/images", 0700, "root"},
      {"data/reports", 0700, "root"},
      {"data/jobs", 0701, "root"},
      {"data/jobs/0", 0701, "root"},
      {"data/overrides", 0700, "root"},
      {"data/overrides/variant", 0700, "root"},
      {"data/R", 0750, runAs},
      {"data/stowaway", 0750, runAs},
      {"data/lockbox", 0750, runAs},
      {"data/python-environments", 0750, runAs},
      {"data/git", 0700, runAs},
      {"tmp/halyard-workspaces", 0700, "root"},
      {"mnt", 0701, "root"},
      {"mnt/app", 0700, "root"},
      {"mnt/job", 0700, "root"},
      {"mnt/tmp", 0700, "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / c.path).c_str(), &st), 0);
    // The mask keeps the set-user, set-group and sticky bits next to the permissions, so one of
    // those being set would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    // getpwnam returns storage that its next call may overwrite, so the ids are compared within
    // the same round.
    const passwd* pw = ::getpwnam(c.owner.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    // The group is expected to be the owner's primary group, which the same account record
    // supplies.
    EXPECT_EQ(st.st_gid, pw->pw_gid);
  }
  // Only with persistent data directories.
  EXPECT_FALSE(fs::exists(root_ / "data/app-data"));
  EXPECT_FALSE(fs::exists(root_ / "mnt/app-data"));

  // A second start reads the key the first one made.
  std::ifstream keyFile(root_ / "data/db/secret.key");
  // The key is read as raw bytes and kept, to be compared with the file after the second start. A
  // server that made a new key on each start would fail here.
  std::string key((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  ServerProcess again({"--config", (root_ / "halyard.gcfg").string()});
  ASSERT_TRUE(again.WaitFor(kReachedTheEnd)) << again.Output();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
  std::ifstream keyAfter(root_ / "data/db/secret.key");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(keyAfter)), std::istreambuf_iterator<char>()), key);
  // The second start reports that it uses the directory. A first start on an empty root says that
  // it creates it, as the test of the generated sample checks.
  EXPECT_NE(again.Output().find("Using data directory: " + (root_ / "data").string()), std::string::npos);
}

TEST_F(ResolvedServer, AGeneratedSampleLoadsBackWithoutWarnings) {
  const std::string sample = (root_ / "out.gcfg").string();
  // Writes a sample from the current configuration and ends. Status 0 without the starting line
  // shows that no server was run for it.
  ServerProcess gen({"--config", writeConfig(), "--generate-config", sample});
  ASSERT_EQ(gen.Wait(), 0) << gen.Output();
  EXPECT_NE(gen.Output().find("Generated server configuration into: " + sample), std::string::npos)
      << gen.Output();
  EXPECT_EQ(gen.Output().find("Starting Orvane Halyard"), std::string::npos) << gen.Output();
  struct stat st {};
  ASSERT_EQ(::stat(sample.c_str(), &st), 0);
  // The sample is readable and writable by its owner alone, which matters because a configuration
  // can hold passwords and keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The settings that switch the telemetry exports on are listed, commented
  // out, although the rest of their kind stays out of the sample.
  std::ifstream in(sample);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading newline and semicolon make sure that the settings are listed commented out at the
  // start of a line, not merely mentioned in a description.
  for (const std::string want : {"\n[ClickHouse]\n; Enabled = false\n", "\n; CreateSchema = false\n",
                                 "\n; TTL = \"\"\n", "\n; PublicTracesOnly = true\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("PreloadApps"), std::string::npos) << text;

  // Strict mode makes any unknown setting a load failure.
  ServerProcess p({"--config", sample}, {"HALYARD_STRICT_CONFIG=1"});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_EQ(p.Output().find("unrecognized"), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("is deprecated"), std::string::npos) << p.Output();
  // The generated file has to carry over the data directory of the configuration it came from. The
  // directory being made now also shows that generating the sample did not create it.
  EXPECT_NE(p.Output().find("Creating data directory: " + (root_ / "data").string()), std::string::npos)
      << p.Output();
}

}  // namespace

namespace {

// Runs a command and returns the number at the start of its output. The result is -1 when the
// command cannot be started or prints nothing, as when a query fails and writes its error
// elsewhere. Output that is no number reads as 0, so a query that expects 0 can shift its result,
// as the ones with build_status + 10 do: a stored 0 comes back as 10.
int countRows(const std::string& command) {
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[64] = {};
  // Reads one byte less than the buffer holds. The buffer starts out zeroed, so the text stays
  // terminated for atoi.
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  return n == 0 ? -1 : std::atoi(buf);
}

}  // namespace

// The same command runs twice on the same root. The first run makes the database and the keys, and
// the second has to find them and succeed without replacing either.
TEST_F(ResolvedServer, InitializeSchemaCreatesTheSQLiteDatabaseSignsItAndExits) {
  const std::string config = writeConfig();
  const fs::path payloadKey = root_ / "data" / "db" / "session-payload.key";
  std::string firstKey;
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    ServerProcess p({"--config", config, "--initialize-schema"});
    EXPECT_EQ(p.Wait(30s), 0) << p.Output();
    EXPECT_NE(p.Output().find("Orvane Halyard can be restarted now."), std::string::npos) << p.Output();
    // Nothing after the key check runs: no instrumentation, no phase after "database" began.
    EXPECT_EQ(p.Output().find("startup.phase=database"), std::string::npos) << p.Output();
    // The session payload key is made in the same step as the server key, and kept.
    struct stat ks {};
    ASSERT_EQ(::stat(payloadKey.c_str(), &ks), 0);
    EXPECT_EQ(ks.st_mode & 0777, 0600u);
    std::ifstream in(payloadKey);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is checked on its own: two empty files would compare as equal in the check on the
    // key below.
    EXPECT_EQ(key.size(), 64u);
    // The first round stores the key and the second compares with it, so the comparison says
    // something from the second round on.
    if (run == 0) firstKey = key;
    EXPECT_EQ(key, firstKey);
  }
  const fs::path db = root_ / "data" / "db" / "halyard.db";
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The run stops before the instrumentation database is opened, so its file must not exist.
  EXPECT_FALSE(fs::exists(root_ / "data" / "db" / "halyard-instrumentation.db"));
  // One row after two runs: the second run recognised the signature and did not add another.
  EXPECT_EQ(countRows("sqlite3 " + db.string() + " \"SELECT count(*) FROM server_settings WHERE name='keysource'\""),
            1);
}

// Cases against a PostgreSQL server: the suite name gives them the postgres
// label.
class PostgresOnlyServer : public ResolvedServer {};

TEST_F(PostgresOnlyServer, InitializeSchemaCreatesThePostgresDatabaseOnce) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  // Without a PostgreSQL server the case is skipped and not failed, and the reason is shown in the
  // report.
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  // A database of its own keeps the counts below free of rows from other cases that use the shared
  // cluster.
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  const std::string config =
      writeConfig("[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n");
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    ServerProcess p({"--config", config, "--initialize-schema"});
    EXPECT_EQ(p.Wait(60s), 0) << p.Output();
    EXPECT_NE(p.Output().find("Orvane Halyard can be restarted now."), std::string::npos) << p.Output();
  }
  // The options -At make psql print the bare value without headings or alignment, which is what
  // countRows can parse. The address is quoted for the shell.
  EXPECT_EQ(countRows("psql -At '" + *url + "' -c \"SELECT count(*) FROM server_settings WHERE name='keysource'\""), 1);
  // The expected number has to be raised together with the schema version that the server writes.
  EXPECT_EQ(countRows("psql -At '" + *url + "' -c \"SELECT current_schema_version FROM store_metadata\""), 8);
}

namespace {

// A good database is initialized first and one part of it is then broken, so each start fails at
// the chosen step. The step's own message has to appear, and a general one about opening the
// database must not.
TEST_F(ResolvedServer, EachDatabaseStepFailsWithItsOwnText) {
  const fs::path dbDir = root_ / "data" / "db";
  struct Case {
    const char* name;
    // Runs between the initialization and the start under test. It captures the directory path by
    // reference, which is fine because both live until the test ends.
    std::function<void()> breakIt;
    const char* message;
  } cases[] = {
      {"core open",
       [&] {
         fs::remove(dbDir / "halyard.db");
         // A directory takes the place of the database file. Taking away permissions would not do,
         // since the tests run as root.
         fs::create_directories(dbDir / "halyard.db");
       },
       "Error: Unable to initialize a connection to the core database: "},
      {"server key", [&] { fs::remove(dbDir / "secret.key"); },
       "Error: Unable to initialize the database: Secret key mismatch"},
      {"instrumentation open",
       [&] {
         // The schema-only run does not make this file, so there may be nothing to remove.
         // fs::remove then reports false and is no error.
         fs::remove(dbDir / "halyard-instrumentation.db");
         fs::create_directories(dbDir / "halyard-instrumentation.db");
       },
       "Error: Unable to initialize a connection to the instrumentation database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over from an empty data directory, so the damage of one case does not reach the next.
    fs::remove_all(root_ / "data");
    const std::string config = writeConfig();
    {
      // The inner block ends this process object before the files are changed, so no running
      // server holds them.
      ServerProcess init({"--config", config, "--initialize-schema"});
      init.Wait(30s);
    }
    c.breakIt();
    ServerProcess p({"--config", config});
    EXPECT_EQ(p.Wait(30s), 1) << p.Output();
    EXPECT_NE(p.Output().find(c.message), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("Unable to open the database"), std::string::npos) << p.Output();
  }
}

// The instrumentation data gets a database of its own, so its recorded version can be changed from
// outside while the core database stays as it was.
TEST_F(PostgresOnlyServer, AChangedInstrumentationSchemaStopsTheServer) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  auto instrumentationUrl = (*cluster)->CreateDatabase();
  ASSERT_TRUE(instrumentationUrl.has_value()) << instrumentationUrl.error().Message();
  const std::string config = writeConfig("[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url +
                                         "\nInstrumentationURL = " + *instrumentationUrl + "\n");
  ServerProcess p({"--config", config});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd, 60s)) << p.Output();
  // Changes the recorded version under the running server, which was up to date when it started.
  // The server has to notice this by itself, since no signal is sent.
  ASSERT_EQ(run("psql -q '" + *instrumentationUrl +
                "' -c 'UPDATE instrumentation_store_metadata SET current_schema_version = 0'"),
            0);
  // The watch looks every 30 seconds.
  EXPECT_EQ(p.Wait(50s), 1) << p.Output();
  // The wait of 50 seconds leaves room for one full interval of 30 and the shutdown after it. The
  // status is 1 and not 0, so whatever supervises the process can tell this from a requested stop.
  EXPECT_NE(p.Output().find("Error: Schema check failed. Orvane Halyard will restart."), std::string::npos)
      << p.Output();
}

}  // namespace

namespace {

// The rows are written straight into the database between runs, as a server that stopped in the
// middle of a build would leave them. A schema-only run must keep them, and a full start must
// reset both.
TEST_F(ResolvedServer, StartUpForgetsBuildsAStoppedServerLeftRunning) {
  const std::string config = writeConfig();
  {
    ServerProcess init({"--config", config, "--initialize-schema"});
    ASSERT_EQ(init.Wait(30s), 0) << init.Output();
  }
  const std::string db = (root_ / "data" / "db" / "halyard.db").string();
  // Both tables are fresh, so the first app gets id 1 and the bundle can refer to it by that
  // number. The app is then pointed at the bundle, which makes it the current one.
  ASSERT_EQ(run("sqlite3 " + db +
                " \"INSERT INTO apps (guid, name, principal_id, build_status) VALUES (randomblob(16), 'a', 1, 1);"
                "INSERT INTO bundles (app_id, created_time, updated_time, build_status) VALUES (1, '2024-01-01', "
                "'2024-01-01', 1); UPDATE apps SET bundle_id = 1;\""),
            0);
  {
    // The schema-only run leaves them alone.
    ServerProcess init({"--config", config, "--initialize-schema"});
    ASSERT_EQ(init.Wait(30s), 0) << init.Output();
  }
  // The state is read before the full start. Without this check a reset made by the schema-only
  // run would be credited to the start.
  EXPECT_EQ(countRows("sqlite3 " + db + " \"SELECT build_status FROM apps\""), 1);
  ServerProcess p({"--config", config});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The offset tells a real 0 from output that is no number: a reset state reads as 10, an
  // untouched one as 11.
  EXPECT_EQ(countRows("sqlite3 " + db + " \"SELECT build_status + 10 FROM apps\""), 10);
  EXPECT_EQ(countRows("sqlite3 " + db + " \"SELECT build_status + 10 FROM bundles\""), 10);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace

namespace {

TEST_F(ResolvedServer, TheAuditOutputIsConfiguredAfterTheDatabase) {
  // A negative status marks a case that keeps running until it is told to stop. Otherwise the
  // number is the status with which the server ends by itself.
  struct Case {
    std::string setting;
    int status;  // -1: runs until stopped
    std::string says;
  } cases[] = {
      {"STDOUT", -1, "Writing Audit log in TEXT format to STDOUT"},
      {(root_ / "missing" / "audit.log").string(), 1, "Audit logs configuration error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string config = writeConfig("[Logging]\nAuditLog = " + c.setting + "\n");
    ServerProcess p({"--config", config});
    if (c.status < 0) {
      ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(), 0) << p.Output();
    } else {
      EXPECT_EQ(p.Wait(30s), c.status) << p.Output();
    }
    // Read after the process has ended in both branches, so the complete output is searched.
    EXPECT_NE(p.Output().find(c.says), std::string::npos) << p.Output();
  }
}

}  // namespace

namespace {

TEST_F(ResolvedServer, RunsTheFivePhasesInOrderAndReloadsDebugRegionsOnHangUp) {
  const std::string config = writeConfig();
  // The variable is passed to the server process to trigger the warning about the tracer, and
  // start-up has to go on past it.
  ServerProcess p({"--config", config}, {"DD_SERVICE=halyard-it"});
  // Waits for the last of the five phases, so the copied output holds the lines of the earlier
  // ones too.
  ASSERT_TRUE(p.WaitFor(std::regex("startup.phase=application.services"))) << p.Output();
  const std::string startup = p.Output();
  // The Datadog tracer is left out: that only warns.
  EXPECT_NE(startup.find("level=warning msg=\"Not supported: the Datadog tracer; DD_SERVICE is ignored"),
            std::string::npos)
      << startup;
  // The search for a phase starts where the line of the previous one ended. The next finished
  // phase found must be the one named, so a swapped, dropped or additional phase fails the test.
  size_t last = 0;
  for (const char* phase : {"configuration", "otel.init", "database", "launcher", "application.services"}) {
    SCOPED_TRACE(phase);
    size_t at = startup.find(std::string("msg=\"Startup phase complete\" startup.duration_s="), last);
    ASSERT_NE(at, std::string::npos) << startup;
    // Cuts out the one log line. The phase name is then looked for in that line alone and cannot
    // be satisfied by a later one.
    size_t end = startup.find('\n', at);
    EXPECT_NE(startup.substr(at, end - at).find(std::string("startup.phase=") + phase), std::string::npos)
        << startup.substr(at, end - at);
    last = end;
  }
  EXPECT_FALSE(std::regex_search(startup, std::regex("[Pp]art [0-9]+\\.[0-9]+"))) << startup;
  EXPECT_NE(startup.find("Orvane Halyard running with PID "), std::string::npos) << startup;
  // The limits are JSON inside a quoted log message, so their quotes arrive with a backslash in
  // front. The pattern has to match both characters.
  EXPECT_TRUE(std::regex_search(startup, std::regex(R"(Resource limits: \{\\"nofile\\":\{\\"soft\\":[0-9]+,)")))
      << startup;

  // The area was not switched on at start-up. The line awaited below can therefore come from the
  // reload alone.
  std::ofstream(config, std::ios::app) << "[Debug]\nLog = services\n";
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitFor(std::regex("Debug logging is now enabled for area: services"))) << p.Output();
  p.Signal(SIGTERM);
  // The time is taken after the signal, so it covers the shutdown and not the start.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Wait(15s), 0) << p.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// Stalls are looked for every second and reported beyond two seconds, so the report is due a few
// seconds after the signal. The limits of 20 seconds leave room for a slow machine.
TEST_F(ResolvedServer, AUserRequestedStallIsDetectedAndShutsTheServerDown) {
  const std::string config =
      writeConfig("[Debug]\nStaller = true\nStallCheckFrequency = 1s\nStallThreshold = 2s\n");
  ServerProcess p({"--config", config});
  // Once the web start is through: a bus stalled before it has fed the
  // metrics bus holds that start, and shutdown waits for it.
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  auto start = std::chrono::steady_clock::now();
  // The signal asks the server to stall itself, which works here because Staller is switched on.
  // No terminate signal follows: the detection has to bring the server down.
  p.Signal(SIGUSR2);
  ASSERT_TRUE(p.WaitForInOrder(
      {"User requested a stall.", "Stall detected exceeding threshold of 2s. Halyard will restart."}, 20s))
      << p.Output();
  // The server ends with status 0 although it stopped by its own decision.
  EXPECT_EQ(p.Wait(20s), 0) << p.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace

namespace {

// Staller is on but detection is off, and the second has to win: the same signal that stalls the
// server in the previous test must do nothing here.
TEST_F(ResolvedServer, WithoutStallDetectionTheStallerIsOffAndUnmountedExecutionKeepsTheScore) {
  const std::string config = writeConfig(
      "[Debug]\nStaller = true\nDetectStalls = false\nStallCheckFrequency = 1s\nStallThreshold = 1s\n"
      "[Applications]\nUnmountedExecution = true\n");
  ServerProcess p({"--config", config});
  ASSERT_TRUE(p.WaitFor(std::regex("startup.phase=application.services"))) << p.Output();
  p.Signal(SIGUSR2);
  // Longer than the check interval and the threshold together, 1 s + 1 s = 2 s, so a stall would
  // have been reported by now if one had begun.
  std::this_thread::sleep_for(2500ms);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  // The default action of the signal would have ended the process. Status 0 together with the
  // absence of this line shows that it was taken and had no effect.
  EXPECT_EQ(p.Output().find("User requested a stall."), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("Stall detected"), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("oom_score_adj"), std::string::npos) << p.Output();
}

// The server starts twice on one database with seeding switched on. The second start has to find
// the administrator and add neither a user nor an audit entry.
TEST_F(ResolvedServer, SeedsOneConfirmedAdministratorOnceWithoutLoggingThePassword) {
  // Cost 4 is the lowest that bcrypt allows and keeps the hashing of the seeded password quick.
  const std::string config =
      writeConfig("[Database]\nSeedUsers = true\nSeedPassword = open-sesame-2\n[Password]\nBcryptCost = 4\n");
  const std::string db = (root_ / "data" / "db" / "halyard.db").string();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ServerProcess p({"--config", config});
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    EXPECT_NE(p.Output().find("Using auth provider: password"), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("Groups Enabled: true"), std::string::npos) << p.Output();
    // The password stands in the configuration in plain text, so it is checked on both starts that
    // it does not reach the output.
    EXPECT_EQ(p.Output().find("open-sesame-2"), std::string::npos) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  // The first count looks for the confirmed administrator and the next for users in general.
  // Together they rule out a second account under another name.
  EXPECT_EQ(countRows("sqlite3 " + db + " \"SELECT COUNT(*) FROM users WHERE username = 'admin' AND confirmed\""), 1);
  EXPECT_EQ(countRows("sqlite3 " + db + " \"SELECT COUNT(*) FROM users\""), 1);
  // Seeding is recorded like other user creation, and a single entry after two starts shows that
  // the second one did not try again.
  EXPECT_EQ(countRows("sqlite3 " + db + " \"SELECT COUNT(*) FROM audit_logs WHERE action = 'add_user'\""), 1);
}

TEST_F(ResolvedServer, IdentitySettingsThatCannotWorkStopStartUp) {
  struct Case {
    std::string extra;
    std::string message;
  };
  // The first number is one more than the largest 32-bit value, 4294967295. The second is the
  // largest uid that is still refused, since the message asks for more than 1. The third asks for
  // seeding but gives no password.
  const Case cases[] = {
      {"[Nameservice]\nMinUID = 4294967296\n",
       "Error: Nameservice.MinUID value 4294967296 exceeds maximum allowed value 4294967295"},
      {"[Nameservice]\nMaxUID = 1\n",
       "Error: Unable to initialize nameservice: Invalid nameservice configuration: The maximum allowable uid must be "
       "greater than 1."},
      {"[Database]\nSeedUsers = true\n", "Error: Unable to seed users: Database.SeedPassword must be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The file name is the same for the cases, so each round overwrites the settings of the
    // previous one.
    ServerProcess p({"--config", writeConfig(c.extra, "identity.gcfg")});
    EXPECT_EQ(p.Wait(60s), 1) << p.Output();
    EXPECT_NE(p.Output().find("level=fatal msg=\"" + c.message), std::string::npos) << p.Output();
  }
}

}  // namespace

namespace {

// Returns the whole file as bytes. A file that cannot be opened gives an empty string and no
// error, so a caller that compares two files should know that one of them has content.
std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Removes the run-as account of the sample configuration at the end of the
// test when the test made it.
class SampleAccount {
 public:
  // Looks for the account when the object is made, so it has to be constructed before the setup
  // step runs. Later the account would be found in either case and would then be left on the host.
  SampleAccount() : existed_(run("getent passwd kelbrook-halyard > /dev/null") == 0) {}
  ~SampleAccount() {
    // Removing a user can remove the group of the same name with it. The second command may then
    // find nothing, and its message is dropped.
    if (!existed_) run("userdel kelbrook-halyard 2>/dev/null; groupdel kelbrook-halyard 2>/dev/null");
  }

 private:
  // True when the host had the account before the test; it is then not the test's to remove.
  bool existed_;
};

// Goes the way of a packager: install into a prefix, run the binary from there, check the unit,
// run the setup step, and then start the server from the configuration that step wrote. Later
// parts use the files of earlier ones, and the account helper is constructed before the first run
// of the step.
TEST_F(ResolvedServer, AnInstalledRootRunsWithoutTheHalyardVariableAndAsItsUnitAfterTheSetupStep) {
  const fs::path prefix = root_ / "install";
  // The build directory is a macro that holds a string literal and is joined with its neighbours
  // when the file is compiled. If the install fails there is nothing to look at, so the test stops
  // here.
  ASSERT_EQ(run("cmake --install " HALYARD_BUILD_DIR " --prefix " + prefix.string() + " > /dev/null"), 0);
  for (const char* path : {"bin/halyard", "ext/halyard-session", "db/core/halyarddb.lite.sql", "templates/error.html",
                           "assets/robots.txt", "assets/sockjs.min.js", "ui/index.html", "config/kelbrook-halyard.gcfg",
                           "config/kelbrook-halyard-setup", "config/sysusers.d/kelbrook-halyard.conf", "mnt"}) {
    EXPECT_TRUE(fs::exists(prefix / path)) << path;
  }
  // The debug sections stay out of a full install; the debug link names
  // the file they are installed in apart.
  for (const char* program : {"bin/halyard", "bin/accountctl", "ext/halyard-session", "ext/cellwarden"}) {
    // Lists the section names of the program. The spaces around the searched names keep the check
    // for debug sections apart from the link section, whose name also contains the word debug.
    const std::string sections = capture("readelf -S -W " + (prefix / program).string());
    EXPECT_EQ(sections.find(" .debug_"), std::string::npos) << program << "\n" << sections;
    EXPECT_NE(sections.find(" .gnu_debuglink "), std::string::npos) << program << "\n" << sections;
  }
  // The link in the programs names a separate file, and this full install must not bring the
  // folder for such files along.
  EXPECT_FALSE(fs::exists(prefix / "bin" / ".debug"));
  {
    // The third argument starts the installed binary and not the one from the build directory. The
    // environment list is empty, so the server has to find its assets by itself.
    ServerProcess p({"--config", writeConfig()}, {}, (prefix / "bin" / "halyard").string());
    ASSERT_TRUE(p.WaitFor(std::regex("startup.phase=application.services"), 30s)) << p.Output();
    // The path lies below the prefix, which shows that the files were found from the place of the
    // installed binary.
    EXPECT_NE(p.Output().find("Using Server.Robots: " + (prefix / "assets" / "robots.txt").string()),
              std::string::npos)
        << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }

  // The unit a packager installs passes systemd's own check and starts the
  // server as root from the configuration the setup step places.
  const fs::path unit = prefix / "config" / "kelbrook-halyard.service";
  EXPECT_EQ(run("systemd-analyze verify " + unit.string()), 0);
  const std::string config = "/etc/kelbrook-halyard/kelbrook-halyard.gcfg";
  const std::string unitText = fileText(unit);
  // The start line has to carry the prefix chosen at install time, so it is compared with the real
  // path. The newline on both sides makes it a complete line with no further arguments.
  ASSERT_NE(unitText.find("\nExecStart=" + (prefix / "bin" / "halyard").string() + " --config " + config + "\n"),
            std::string::npos)
      << unitText;
  // Without a User line systemd starts a system service as root, which the server needs in order
  // to run content as another account.
  EXPECT_EQ(unitText.find("\nUser="), std::string::npos) << unitText;

  // The step, with a host root of the test's own for the files and folders;
  // the account is the host's. Run again, it keeps what is there.
  SampleAccount account;
  const fs::path host = root_ / "host";
  // The host root is passed as an argument and stderr is merged in, so messages on either stream
  // are part of the compared text.
  const std::string setup = (prefix / "config" / "kelbrook-halyard-setup").string() + " " + host.string() + " 2>&1";
  const std::string firstRun = capture(setup);
  EXPECT_NE(firstRun.find("Wrote " + host.string() + config + "\n"), std::string::npos) << firstRun;
  // The whole output is compared: the second run reports that the file was kept and nothing else.
  EXPECT_EQ(capture(setup), "Kept " + host.string() + config + "\n");
  EXPECT_EQ(fileText(host.string() + config), fileText(prefix / "config" / "kelbrook-halyard.gcfg"));
  // The comparison is exact: mode 0600 for the configuration here and 0700 for the data directory
  // below.
  EXPECT_EQ(fs::status(host.string() + config).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(host / "var/lib/kelbrook-halyard").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(host / "var/log/kelbrook/kelbrook-halyard"));
  EXPECT_EQ(capture("id -gn kelbrook-halyard"), "kelbrook-halyard\n");
  // A configuration folder another account holds gets no root-only file:
  // the step stops and says why, and leaves the folder as it was.
  const fs::path foreign = root_ / "foreign";
  // The two parts are joined as strings because the second is an absolute path. The / operator of
  // fs::path would drop the left side and yield the folder of the real host.
  const fs::path folder = foreign.string() + fs::path(config).parent_path().string();
  fs::create_directories(folder);
  ASSERT_EQ(run("chown nobody:nogroup " + folder.string() + " && chmod 0750 " + folder.string()), 0);
  // The captured text is the output and not the exit status, so the shell prints the status as a
  // last line.
  const std::string refused = capture((prefix / "config" / "kelbrook-halyard-setup").string() + " " +
                                      foreign.string() + " 2>&1; echo \"exit=$?\"");
  EXPECT_NE(refused.find(folder.string() + " belongs to nobody:nogroup with mode 750; the configuration in it must "
                                           "be root's alone."),
            std::string::npos)
      << refused;
  EXPECT_TRUE(refused.ends_with("exit=1\n")) << refused;
  EXPECT_FALSE(fs::exists(foreign.string() + config));
  // Owner, group and mode are read again after the refusal, to show that the step did not adjust
  // the folder before giving up.
  EXPECT_EQ(capture("stat -c '%U:%G %a' " + folder.string()), "nobody:nogroup 750\n");
  // systemd-sysusers makes the same account from the file a packager installs.
  const fs::path sysroot = root_ / "sysroot";
  fs::create_directories(sysroot / "etc");
  // The root option makes the tool work on the account files below the test's own directory and
  // leave those of the host alone.
  ASSERT_EQ(run("systemd-sysusers --root=" + sysroot.string() + " " +
                (prefix / "config" / "sysusers.d" / "kelbrook-halyard.conf").string() + " > /dev/null 2>&1"),
            0);
  // The password field and the numeric ids are cut out of the comparison, because the two accounts
  // may have been given different numbers. What remains is the name and everything from the
  // description on.
  EXPECT_EQ(capture("grep '^kelbrook-halyard:' " + (sysroot / "etc" / "passwd").string() + " | cut -d: -f1,5-"),
            capture("getent passwd kelbrook-halyard | cut -d: -f1,5-"));

  // The unit's ExecStart line with the host's folders swapped for the
  // test's, as the sample configuration names them.
  ServerProcess sample({"--config", host.string() + config},
                       {"HALYARD_SERVER_DATADIR=" + (host / "var/lib/kelbrook-halyard").string(),
                        "HALYARD_SERVER_TEMPDIR=" + (root_ / "tmp").string(), "HALYARD_LOGGING_SERVICELOG=STDOUT",
                        "HALYARD_LOGGING_ACCESSLOG=" +
                            (host / "var/log/kelbrook/kelbrook-halyard/kelbrook-halyard.access.log").string(),
                        "HALYARD_HTTP_LISTEN=127.0.0.1:0"},
                       (prefix / "bin" / "halyard").string());
  const std::string port = httpPort(sample);
  ASSERT_FALSE(port.empty()) << sample.Output();
  ASSERT_TRUE(sample.WaitFor(kReachedTheEnd)) << sample.Output();
  // Shows that the setting came from the sample file, since none of the variables above names the
  // account.
  EXPECT_NE(sample.Output().find("Using Applications.RunAs: kelbrook-halyard"), std::string::npos) << sample.Output();
  // The first user on a fresh server can be created without credentials. The request also supplies
  // the line that is looked for in the access log at the end.
  const std::string first = capture("curl -s -i -X POST -H 'Content-Type: application/json' --data "
                                    "'{\"username\":\"boss\",\"email\":\"boss@example.com\",\"password\":\"" +
                                    kPassword + "\"}' http://127.0.0.1:" + port + "/__api__/v1/users");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first << sample.Output();
  // The SockJS client the content pages load relatively.
  const std::string client = capture("curl -s -i http://127.0.0.1:" + port + "/__assets__/sockjs.min.js");
  EXPECT_TRUE(client.starts_with("HTTP/1.1 200 OK\r\n")) << client.substr(0, 300);
  EXPECT_NE(client.find("SockJS"), std::string::npos);
  sample.Signal(SIGTERM);
  EXPECT_EQ(sample.Wait(), 0) << sample.Output();
  // Read after the server has stopped, so the log is complete. The path is the overridden one, so
  // a hit also shows that the variable took effect.
  EXPECT_NE(fileText(host / "var/log/kelbrook/kelbrook-halyard/kelbrook-halyard.access.log")
                .find("\"POST /__api__/v1/users HTTP/1.1\" 200 "),
            std::string::npos);
}

}  // namespace

namespace {


// The same paths are asked for on four listeners. The debug port and the debug socket have to
// serve them, and the public port and the public socket must not.
TEST_F(ResolvedServer, TheDebugListenersServeTheThreadDumpAndThePublicOnesDoNot) {
  const std::string debugSocket = (root_ / "run" / "debug.sock").string();
  const std::string config =
      writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Debug]\nListen = 127.0.0.1:0\nUnixDomainSocket = " + debugSocket + "\n");
  ServerProcess p({"--config", config});
  std::smatch m;
  // Waits for the line first and then searches it again with a group around the digits, because
  // the wait does not hand back what it matched.
  ASSERT_TRUE(p.WaitFor(std::regex("Starting HTTP debug server on 127\\.0\\.0\\.1:[0-9]+"))) << p.Output();
  // Kept in a variable because the match refers into this string. It has to live as long as the
  // match is read.
  const std::string out = p.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Starting HTTP debug server on 127\\.0\\.0\\.1:([0-9]+)")));
  const std::string debugPort = m[1];
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(std::regex("Starting HTTP debug \\(domain socket\\) server on " + debugSocket))) << p.Output();
  // Both forms can be put in front of a path: a plain address, or a curl option with the socket
  // followed by an address. With a socket the host name in the address is not used for connecting.
  for (const std::string& base : {"http://127.0.0.1:" + debugPort, "--unix-socket " + debugSocket + " http://d"}) {
    SCOPED_TRACE(base);
    const std::string dump = capture("curl -s -i " + base + "/debug/threads");
    EXPECT_TRUE(dump.starts_with("HTTP/1.1 200 OK\r\n")) << dump;
    EXPECT_NE(dump.find("Live threads: "), std::string::npos) << dump;
    // The dump has to name a thread of the server, so an empty list under the right heading would
    // not pass.
    EXPECT_NE(dump.find("halyard-io"), std::string::npos) << dump;
    const std::string metrics = capture("curl -s " + base + "/debug/metrics");
    EXPECT_NE(metrics.find("process_resident_memory_bytes "), std::string::npos) << metrics;
  }
  for (const std::string& base : {"http://127.0.0.1:" + port, "--unix-socket " + socketPath() + " http://halyard"}) {
    SCOPED_TRACE(base);
    const std::string refused = capture("curl -s -i " + base + "/debug/threads");
    EXPECT_EQ(refused.find("Live threads: "), std::string::npos) << refused;
    // The status is checked next to the text, so a dump in a changed wording would still be
    // noticed.
    EXPECT_FALSE(refused.starts_with("HTTP/1.1 200 ")) << refused;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  // The server removes its socket file when it stops; a file left behind could not be connected
  // to.
  EXPECT_FALSE(fs::exists(debugSocket));
}

TEST_F(ResolvedServer, AnonymousRequestsGetTheUnauthorizedPageOnBothListenersAndAreLogged) {
  const std::string config = writeConfig("[HTTP]\nListen = 127.0.0.1:0\n");
  ServerProcess p({"--config", config});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  // The two listeners announce themselves separately, so the socket is awaited on its own before
  // it is used below.
  ASSERT_TRUE(p.WaitFor(std::regex("Starting HTTP \\(domain socket\\) server on " + socketPath()))) << p.Output();
  EXPECT_NE(p.Output().find("Web sudo mode is enabled. Users will be asked to reauthenticate for sensitive actions "
                            "every 5m0s"),
            std::string::npos)
      << p.Output();

  for (const std::string& base : {"http://127.0.0.1:" + port, "--unix-socket " + socketPath() + " http://halyard"}) {
    SCOPED_TRACE(base);
    const std::string unknown = capture("curl -s -i " + base + "/no/such/page");
    // An anonymous visitor gets 401 for a page that does not exist, so the reply does not tell
    // whether there is something at that path. The share path below answers a plain 404 instead.
    EXPECT_TRUE(unknown.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << unknown;
    EXPECT_NE(unknown.find("Content-Type: text/html;charset=utf-8\r\n"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("data-view=\"unauthorized\""), std::string::npos) << unknown;

    const std::string share = capture("curl -s -i " + base + "/share/x");
    EXPECT_TRUE(share.starts_with("HTTP/1.1 404 Not Found\r\n")) << share;
    EXPECT_TRUE(share.ends_with("\r\n\r\n404 page not found\n")) << share;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  // The file is opened after the process has ended, so the entries of the last requests have been
  // written.
  std::ifstream accessFile(root_ / "access.log");
  const std::string access((std::istreambuf_iterator<char>(accessFile)), std::istreambuf_iterator<char>());
  // The 19 is the size of the plain reply: "404 page not found" has 18 characters and a newline.
  // The first and last entries tell the listeners apart, since a client on the socket has no
  // address and is logged with an at sign.
  for (const char* line : {"127.0.0.1 - - [", "\"GET /no/such/page HTTP/1.1\" 401 ", "\"GET /share/x HTTP/1.1\" 404 19",
                           "@ - - ["}) {
    EXPECT_NE(access.find(line), std::string::npos) << line << "\n" << access;
  }
}

// Covers two things on one process: a reload that changes what is logged for requests, and a stop
// while one connection is idle and another is in the middle of sending its request.
TEST_F(ResolvedServer, AReloadTurnsOnTheRequestTraceAndTerminateDrainsTheListeners) {
  const std::string config = writeConfig("[HTTP]\nListen = 127.0.0.1:0\n");
  ServerProcess p({"--config", config});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();

  std::ofstream(config, std::ios::app) << "[Debug]\nLog = services\n";
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitFor(std::regex("Debug logging is now enabled for area: services"))) << p.Output();
  // The message about the area can come slightly before the change has reached the part that logs
  // requests, so the test waits a moment before sending one.
  std::this_thread::sleep_for(300ms);
  (void)capture("curl -s -o /dev/null http://127.0.0.1:" + port + "/after/reload");
  // The path is used nowhere else in the test, so the trace line can come from no other request.
  ASSERT_TRUE(p.WaitFor(std::regex("starting ServeHTTP for /after/reload"))) << p.Output();

  // An idle keep-alive connection is closed at once; a request whose head
  // is still arriving when the signal comes is answered.
  const std::string script = R"(
import os, signal, socket, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
idle = socket.create_connection(("127.0.0.1", port))
idle.sendall(b"GET /first HTTP/1.1\r\nHost: h\r\n\r\n")
first = b""
while b"</html>" not in first:
    first += idle.recv(65536)
slow = socket.create_connection(("127.0.0.1", port))
slow.sendall(b"GET /slow HTTP/1.1\r\nHost: h\r\n")
time.sleep(0.3)
start = time.time()
os.kill(pid, signal.SIGTERM)
idle.settimeout(5)
closed = idle.recv(1) == b""
idle_s = time.time() - start
time.sleep(0.5)
slow.sendall(b"Connection: close\r\n\r\n")
slow.settimeout(10)
answer = b""
while True:
    chunk = slow.recv(65536)
    if not chunk:
        break
    answer += chunk
print("idle-closed" if closed and idle_s < 2 else "idle-open %.2f" % idle_s)
print(answer.split(b"\r\n")[0].decode())
)";
  const fs::path py = root_ / "drain.py";
  std::ofstream(py) << script;
  const auto start = std::chrono::steady_clock::now();
  // The script sends the signal itself, which is why it gets the process id: the time until the
  // idle connection closes has to be measured from that moment. The second connection has sent its
  // header lines without the blank line that ends them, and completes them about half a second
  // after the idle one closed.
  const std::string out = capture("python3 " + py.string() + " " + port + " " + std::to_string(p.Pid()));
  // An empty read means the other side closed the connection. The first line requires this within
  // two seconds, and the second shows that the late request still got its normal answer for an
  // anonymous visitor.
  EXPECT_EQ(out, "idle-closed\nHTTP/1.1 401 Unauthorized\n") << out << p.Output();
  EXPECT_EQ(p.Wait(15s), 0) << p.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The stop has to clean up the public socket too, even when it had a connection to finish.
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(ResolvedServer, WebStartCancelsTheUnfinishedSystemChecksOfThisHostOnly) {
  // Gives the host a fixed name, so the rows inserted below can be assigned to this server or to
  // another one.
  const std::string config = writeConfig("[Server]\nNodeName = it-host\n");
  const std::string db = (root_ / "data" / "db" / "halyard.db").string();
  {
    // The first start exists to create the database with its tables. It is stopped before the rows
    // are added, so that the second start is the one to meet them.
    ServerProcess first({"--config", config});
    ASSERT_TRUE(first.WaitFor(kReachedTheEnd)) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  ASSERT_EQ(run("sqlite3 " + db +
                " \"INSERT INTO selftests (state, hostname) VALUES ('running', 'it-host'), ('requested', 'it-host'), "
                "('done', 'it-host'), ('running', 'other-host')\""),
            0);
  ServerProcess p({"--config", config});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The two unfinished states of this host, running and requested, become canceled. The finished
  // check keeps its state, and so does the running one of the other host, which may still be at
  // work.
  EXPECT_EQ(capture("sqlite3 " + db + " \"SELECT state || '@' || hostname FROM selftests ORDER BY id\""),
            "canceled@it-host\ncanceled@it-host\ndone@it-host\nrunning@other-host\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(ResolvedServer, TheRedirectListenerSendsEveryPathBelowItsTarget) {
  const std::string config =
      writeConfig("[HTTPRedirect]\nListen = 127.0.0.1:0\nTarget = https://halyard.example/base/\n");
  ServerProcess p({"--config", config});
  // The listener is named because this one announces itself under another text than the plain HTTP
  // listener.
  const std::string port = httpPort(p, "HTTP redirect");
  ASSERT_FALSE(port.empty()) << p.Output();
  const std::string answer = capture("curl -s -i -X POST 'http://127.0.0.1:" + port + "/content/1/?x=1'");
  // Status 307 tells the client to repeat the request with the same method, so a POST stays a POST
  // at the new place.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) << answer;
  // The path is joined to the target with a single slash and the query is kept: /content/1/?x=1
  // below /base/ becomes /base/content/1?x=1. The slash at the end of the requested path is
  // dropped.
  EXPECT_NE(answer.find("\r\nLocation: https://halyard.example/base/content/1?x=1\r\n"), std::string::npos) << answer;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(ResolvedServer, HTTPSServesWithinTheConfiguredTLSVersionsAndBadRequestsDoNotStopServing) {
  const std::string cert = (root_ / "cert.pem").string(), key = (root_ / "key.pem").string();
  // Makes a throw-away certificate that is valid for one day, with a key that has no passphrase,
  // so the server can read it without asking.
  ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key + " -out " +
                cert + " 2>/dev/null"),
            0);
  const std::string config = writeConfig("[HTTPS]\nListen = 127.0.0.1:0\nCertificate = " + cert + "\nKey = " + key +
                                         "\nMinimumTLS = 1.3\n");
  ServerProcess p({"--config", config});
  const std::string port = httpPort(p, "HTTPS");
  ASSERT_FALSE(port.empty()) << p.Output();
  EXPECT_EQ(p.Output().find("Warning: SSL is not configured"), std::string::npos) << p.Output();
  // Empty input makes the client end once the handshake is done, so its exit status tells whether
  // the version was accepted.
  const std::string client = "openssl s_client -connect 127.0.0.1:" + port + " </dev/null >/dev/null 2>&1 ";
  // The same client is run with the next version below, so the failure here can be put down to the
  // configured minimum and not to an unreachable port.
  EXPECT_NE(run(client + "-tls1_2"), 0);
  EXPECT_EQ(run(client + "-tls1_3"), 0);
  // The certificate is signed by itself, so curl is told with -k to accept it.
  const std::string page = capture("curl -s -k -i https://127.0.0.1:" + port + "/x");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << page;

  // A malformed request line is refused and the next request is served.
  const std::string bad = capture("printf 'NOT A REQUEST\\r\\n\\r\\n' | curl -s --max-time 5 --unix-socket " +
                                  socketPath() + " telnet://halyard");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 ")) << bad;
  // A second request on the same listener. Its normal 404 shows that the malformed line ended one
  // connection and not the serving.
  const std::string after = capture("curl -s -o /dev/null -w '%{http_code}' --unix-socket " + socketPath() +
                                    " http://halyard/share/x");
  EXPECT_EQ(after, "404");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}



TEST_F(ResolvedServer, ApiRoutesAnswerBehindTheWholeFilterChain) {
  const std::string config = writeConfig("[HTTP]\nListen = 127.0.0.1:0\n");
  ServerProcess p({"--config", config});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // Every route of the table has its endpoint, so start-up names none as missing.
  EXPECT_EQ(p.Output().find("Not built yet: API routes"), std::string::npos) << p.Output();
  const std::string base = "http://127.0.0.1:" + port;
  // The headers that are kept for the comparison. Others, such as a date or a generated id, differ
  // between runs and could not be compared with a fixed text.
  const std::vector<std::string> shown = {"Cache-Control", "Pragma", "Expires", "Content-Type"};
  const std::string unauthenticated =
      "HTTP/1.1 401 Unauthorized\nCache-Control: no-cache, no-store, must-revalidate\n"
      "Content-Type: application/json; charset=utf-8\nExpires: 0\nPragma: no-cache\n\n"
      "{\"code\":24,\"error\":\"The requested operation requires authentication.\",\"payload\":null}";
  const std::string notFound = "HTTP/1.1 404 Not Found\nContent-Type: text/plain; charset=utf-8\n\n404 page not found";
  // The arguments are appended to the curl call, so a case may bring options of its own in front
  // of the address, as the one with DELETE does.
  const struct {
    std::string name, args, want;
  } cases[] = {
      {"anonymous poll", base + "/__api__/v1/tasks/x", unauthenticated},
      {"trailing slash", base + "/__api__/v1/tasks/x/", unauthenticated},
      {"unknown API path", base + "/__api__/v1/no-such-resource", notFound},
      {"method the path lacks", "-X DELETE " + base + "/__api__/v1/tasks/x", notFound},
      {"switched-off route", base + "/__api__/v1/content/6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab/share", notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Head and body are compared as one text, so a cache header that is absent on the 401, or
    // present on the 404, fails the case. A method the path does not know is answered like an
    // unknown path.
    EXPECT_EQ(headAndBody(capture("curl -s -i " + c.args), shown), c.want);
  }
  // Without a route behind it the prefix is treated as a page: the answer is the HTML for visitors
  // who are not signed in and not the JSON error of the API.
  const std::string bare = capture("curl -s -i " + base + "/__api__");
  EXPECT_TRUE(bare.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << bare;
  EXPECT_NE(bare.find("data-view=\"unauthorized\""), std::string::npos) << bare;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// A curl call and the seconds it took.
std::pair<std::string, double> timed(const std::string& command) {
  // The steady clock is not moved by changes of the system time. The measured span includes
  // starting the shell and curl, so callers should leave room above the delay they expect.
  auto start = std::chrono::steady_clock::now();
  std::string out = capture(command);
  return {out, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// One session is followed from login to logout through a cookie file, then come the refused
// credentials, then a second server with the login challenge on. The counts at the end read the
// database that both servers used.
TEST_F(ResolvedServer, PasswordLoginSessionsLogoutAndRefusedCredentials) {
  const std::string config = writeConfig(
      "[HTTP]\nListen = 127.0.0.1:0\n[Database]\nSeedUsers = true\nSeedPassword = open-sesame-2\n"
      "[Password]\nBcryptCost = 4\n[Authentication]\nBasicAuth = true\n");
  ServerProcess p({"--config", config});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const std::string base = "http://127.0.0.1:" + port;
  const std::string jar = (root_ / "jar").string();
  // The file is given for reading and for writing, so cookies set or cleared by one call are in
  // effect for the next, as in a browser.
  const std::string curl = "curl -s -i -c " + jar + " -b " + jar + " ";
  // Reads the token from the file again on every call, since a reply may have changed it. The
  // fields are separated by tabs and the value is the last one. The marker is 10 characters long,
  // 8 for the name and one tab on each side, so the value starts 10 behind the hit. Without such a
  // line the result is empty.
  auto xsrf = [&] {
    std::ifstream in(jar);
    std::string line;
    while (std::getline(in, line)) {
      if (auto at = line.find("\tHLX-XSRF\t"); at != std::string::npos) return line.substr(at + 10);
    }
    return std::string();
  };
  // Asks for a task that does not exist. What matters is whether the reply carries code 24, which
  // says that the caller is not signed in.
  auto poll = [&] { return capture(curl + "-H 'X-Hlx-Xsrf: " + xsrf() + "' " + base + "/__api__/v1/tasks/x"); };

  const std::string login = capture(curl + "-X POST --data-raw '{\"username\":\"admin\",\"password\":\"open-sesame-2\"}' " +
                                    base + "/__login__");
  EXPECT_TRUE(login.starts_with("HTTP/1.1 200 OK\r\n")) << login;
  EXPECT_TRUE(login.ends_with("\r\n\r\n{\"password_expired\":false}")) << login;
  EXPECT_NE(login.find("Set-Cookie: HLX-XSRF="), std::string::npos) << login;
  EXPECT_NE(login.find("Set-Cookie: dockhand="), std::string::npos) << login;
  // The token is used in a query and in headers below, and an empty one would make those checks
  // meaningless.
  ASSERT_FALSE(xsrf().empty());
  const std::string db = (root_ / "data" / "db" / "halyard.db").string();
  auto rows = [&db](const std::string& query) { return countRows("sqlite3 " + db + " \"" + query + "\""); };
  // The session is stored on the server and is found by the same token that the client holds.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM cookies WHERE xsrf_token = '" + xsrf() + "'"), 1);

  // The session reaches the API: the task is unknown, not the caller.
  const std::string signedIn = poll();
  EXPECT_EQ(signedIn.find("\"code\":24"), std::string::npos) << signedIn;
  EXPECT_NE(capture(curl + base + "/content/x/__logout__x").find("HTTP/1.1 "), std::string::npos);
  EXPECT_EQ(poll().find("\"code\":24"), std::string::npos) << "a path that only contains the marker keeps the session";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM cookies"), 1);

  // Someone who opens the login address in a browser is sent on to the page of the user interface,
  // since the address itself takes the credentials by POST.
  const std::string loginPage = capture(curl + base + "/__login__");
  EXPECT_TRUE(loginPage.starts_with("HTTP/1.1 303 See Other\r\n")) << loginPage;
  EXPECT_NE(loginPage.find("Location: " + base + "/halyard/#/login"), std::string::npos) << loginPage;
  const std::string logout = capture(curl + base + "/__logout__");
  EXPECT_TRUE(logout.starts_with("HTTP/1.1 302 Found\r\n")) << logout;
  EXPECT_NE(logout.find("Location: /\r\n"), std::string::npos) << logout;
  // Uses the same file and the same function as before the logout, so the change in the reply is
  // due to the ended session.
  EXPECT_NE(poll().find("\"code\":24"), std::string::npos) << "logged out";
  // The row itself is gone. A client that had kept its old cookie would find no session for it.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM cookies"), 0);

  const struct {
    std::string name, args;
    int code;
  } refused[] = {
      {"wrong password",
       "-X POST --data-raw '{\"username\":\"admin\",\"password\":\"nope\"}' " + base + "/__login__", 30},
      {"wrong Basic credentials", "-u admin:nope " + base + "/__api__/v1/tasks/x", 30},
      {"unknown API key", "-H 'Authorization: Key 0123456789abcdef0123456789abcdef' " + base + "/__api__/v1/tasks/x",
       24},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // These calls do not use the cookie file, so nothing from the earlier session can let them in.
    auto [reply, seconds] = timed("curl -s -i " + c.args);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
    EXPECT_NE(reply.find("{\"code\":" + std::to_string(c.code) + ","), std::string::npos) << reply;
    // A refused credential is answered with a delay of at least two seconds, which slows down
    // guessing. The upper bound leaves room for the start of curl and for checking the password.
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 5.5);
  }
  // Three requests were refused, but one entry is written under this action.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login_failure'"), 1);

  EXPECT_TRUE(capture("curl -s -i " + base + "/__captcha__").starts_with("HTTP/1.1 401 ")) << "no challenge while off";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();

  // With the challenge on, the login challenge is a PNG and a WAV.
  std::ofstream(config, std::ios::app) << "[Authentication]\nChallengeResponseEnabled = true\n";
  // The second server runs on the same data directory, which is possible because the first one has
  // been stopped. The setting was appended to the same file.
  ServerProcess q({"--config", config});
  const std::string qport = httpPort(q);
  ASSERT_FALSE(qport.empty()) << q.Output();
  // The image's size from its header, the sound's container from its magic.
  const std::string captcha = capture(
      "curl -s http://127.0.0.1:" + qport + "/__captcha__ | /usr/bin/python3 -c '"
      "import base64, json, struct, sys\n"
      "c = json.load(sys.stdin)\n"
      "png = base64.b64decode(c[\"challenge_data\"][0][\"payload\"])\n"
      "wav = base64.b64decode(c[\"challenge_data\"][1][\"payload\"])\n"
      "print(c[\"challenge_data\"][0][\"mime_type\"], png[1:4].decode(), *struct.unpack(\">II\", png[16:24]), "
      "c[\"challenge_data\"][1][\"mime_type\"], wav[0:4].decode(), wav[8:12].decode(), len(c[\"challenge_id\"]) > 0)'");
  // In a PNG file the letters PNG follow the first byte, and the width and height are two 32-bit
  // numbers from byte 16 on, with the high byte first. A WAV file starts with RIFF and has WAVE
  // from byte 8 on. The last value says that the challenge has an id.
  EXPECT_EQ(captcha, "image/png PNG 240 80 audio/wav RIFF WAVE True\n");
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(), 0) << q.Output();
  // One successful login was made in the whole test. Polling with the session and the refused
  // attempts must not be counted as logins.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_logs WHERE action = 'user_login'"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM users WHERE active_time IS NOT NULL"), 1);
}

// The first steps on a fresh server: an anonymous visitor becomes the
// administrator, logs in, makes an API key, and a script acts with it.
TEST_F(ResolvedServer, TheFirstAdministratorLogsInMakesAKeyAndActsWithIt) {
  // Self-registration is off from the start. The first account has to be possible all the same,
  // and the second request without credentials has to be refused.
  const std::string config = writeConfig(
      "[HTTP]\nListen = 127.0.0.1:0\n[Password]\nSelfRegistration = false\n[Server]\nAllowConfirmedUsers = true\n");
  ServerProcess p({"--config", config});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const std::string base = "http://127.0.0.1:" + port;
  const std::string jar = (root_ / "cookies").string();
  const std::string json = " -H 'Content-Type: application/json' ";
  // Takes the value of a string field out of a JSON text and gives an empty string when there is
  // none. It stops at the next quote, so it suits values without escaped quotes, such as ids and
  // keys.
  auto field = [](const std::string& body, const std::string& name) {
    std::smatch m;
    return std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]*)\"")) ? m[1].str() : "";
  };
  const std::string& password = kPassword;

  // The request asks for the viewer role, but the first user becomes a confirmed administrator
  // regardless. Otherwise the server would be left without anyone to manage it.
  const std::string first = capture("curl -s -i -X POST" + json + "--data '{\"username\":\"boss\",\"email\":\"boss@example.com\",\"password\":\"" +
                                    password + "\",\"user_role\":\"viewer\"}' " + base + "/__api__/v1/users");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first << p.Output();
  EXPECT_NE(first.find("\"user_role\":\"administrator\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"confirmed\":true"), std::string::npos) << first;
  const std::string guid = field(bodyOf(first), "guid");
  ASSERT_FALSE(guid.empty()) << first;

  // The same kind of request as the first one. What has changed is that a user exists, so the
  // setting against self-registration now applies.
  const std::string second = capture("curl -s -i -X POST" + json + "--data '{\"username\":\"bob\",\"email\":\"bob@example.com\",\"password\":\"" +
                                     password + "\"}' " + base + "/__api__/v1/users");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 400 ")) << second;
  EXPECT_NE(second.find("\"code\":90"), std::string::npos) << second;

  const std::string login = capture("curl -s -i -c " + jar + " -X POST" + json + "--data '{\"username\":\"boss\",\"password\":\"" +
                                    password + "\"}' " + base + "/__login__");
  EXPECT_NE(login.find("Set-Cookie: dockhand="), std::string::npos) << login;
  EXPECT_NE(login.find("Set-Cookie: HLX-XSRF="), std::string::npos) << login;
  std::ifstream jarFile(jar);
  // The file is read once into a string that stays in place until the end of the test, because the
  // match for the token refers into it.
  const std::string cookies((std::istreambuf_iterator<char>(jarFile)), std::istreambuf_iterator<char>());
  std::smatch xsrf;
  ASSERT_TRUE(std::regex_search(cookies, xsrf, std::regex("HLX-XSRF\\s+([^\\s]+)"))) << cookies;

  const std::string keys = base + "/__api__/v1/users/" + guid + "/keys";
  // Sends the session cookie without the token header, as a form on a foreign page could make a
  // browser do. The cookie alone must not be enough to create a key.
  const std::string forged = capture("curl -s -i -b " + jar + " -X POST" + json + "--data '{\"name\":\"script\"}' " + keys);
  EXPECT_TRUE(forged.starts_with("HTTP/1.1 403 ")) << forged;
  EXPECT_NE(forged.find("\"code\":92"), std::string::npos) << forged;
  // The same request with the header added is accepted, which shows that the header made the
  // difference.
  const std::string made = capture("curl -s -i -b " + jar + " -H 'X-Hlx-Xsrf: " + xsrf[1].str() + "' -X POST" + json +
                                   "--data '{\"name\":\"script\"}' " + keys);
  ASSERT_TRUE(made.starts_with("HTTP/1.1 200 OK\r\n")) << made;
  const std::string key = field(bodyOf(made), "key");
  // The length is needed below, where the last characters are cut off at a fixed position.
  ASSERT_EQ(key.size(), 32u) << made;

  const std::string byKey = "-H 'Authorization: Key " + key + "' ";
  const std::string listed = capture("curl -s -i " + byKey + keys);
  ASSERT_TRUE(listed.starts_with("HTTP/1.1 200 OK\r\n")) << listed;
  // The list shows a key masked: 32 characters minus the first 28 leaves the last four behind the
  // asterisks. The full key is given out once, in the reply that created it, and must not appear
  // here.
  EXPECT_NE(listed.find("\"key\":\"***********" + key.substr(28) + "\""), std::string::npos) << listed;
  EXPECT_EQ(listed.find(key), std::string::npos) << listed;
  // The key belongs to an administrator, yet the keys of another user's guid are refused to it.
  const std::string other = capture("curl -s -i " + byKey + base + "/__api__/v1/users/6f7b8c0e-5a3d-4c1e-9f2a-0123456789ab/keys");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 403 ")) << other;
  EXPECT_NE(other.find("\"code\":22"), std::string::npos) << other;

  const auto start = std::chrono::steady_clock::now();
  // Two letters and 30 more make 32 characters, the length of a real key. The refusal is therefore
  // for an unknown key and not for one of the wrong form.
  const std::string unknown = capture("curl -s -i -H 'Authorization: Key Zz" + std::string(30, 'q') + "' " + keys);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 401 ")) << unknown;
  EXPECT_NE(bodyOf(unknown).find("{\"code\":24,\"error\":\"Invalid API key. Provide a valid API key to authenticate.\","),
            std::string::npos)
      << unknown;
  // The delay for refused credentials applies to keys too: at least two seconds, with an upper
  // bound that allows for the start of curl.
  EXPECT_GE(waited, 2s);
  EXPECT_LE(waited, 5500ms);

  // A script that uses the key needs neither cookie nor token header. Here the requested viewer
  // role is honoured, unlike in the first request, because an administrator asks for it.
  const std::string viewer = capture("curl -s -i " + byKey + "-X POST" + json +
                                     "--data '{\"username\":\"vic\",\"email\":\"vic@example.com\",\"password\":\"" + password +
                                     "\",\"user_role\":\"viewer\",\"__confirmed\":true}' " + base + "/__api__/v1/users");
  ASSERT_TRUE(viewer.starts_with("HTTP/1.1 200 OK\r\n")) << viewer;
  EXPECT_NE(viewer.find("\"user_role\":\"viewer\""), std::string::npos) << viewer;
  EXPECT_NE(viewer.find("\"confirmed\":true"), std::string::npos) << viewer;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(ResolvedServer, TheFrontFiltersSetTheirHeadersNormalizePathsAndHoldClientsToTheirVersion) {
  // The custom header is split at its first colon and the space in front of it is dropped: "X-Team
  // : blue: green" is sent as X-Team with the value "blue: green".
  const std::string config = writeConfig(
      "[HTTP]\nListen = 127.0.0.1:0\nForceSecure = true\n[Server]\nCustomHeader = X-Team : blue: green\n"
      "MinDockhandVersion = 1.0.0\n");
  ServerProcess p({"--config", config});
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(std::regex("Starting HTTP \\(domain socket\\) server on " + socketPath()))) << p.Output();

  for (const std::string& base : {"http://127.0.0.1:" + port, "--unix-socket " + socketPath() + " http://halyard"}) {
    SCOPED_TRACE(base);
    // An id sent by the client comes back unchanged, so a request can be followed across systems.
    // The name of the header is written in the usual capitals whatever the client used.
    const std::string echoed = capture("curl -s -i -H 'X-Correlation-ID: trace-42' " + base + "/no/such/page");
    EXPECT_TRUE(echoed.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << echoed;
    for (const char* line : {"\r\nX-Content-Type-Options: nosniff\r\n", "\r\nServer: ", "\r\nX-Correlation-Id: trace-42\r\n",
                             "\r\nStrict-Transport-Security: max-age=2592000\r\n", "\r\nX-Team: blue: green\r\n"}) {
      EXPECT_NE(echoed.find(line), std::string::npos) << line << "\n" << echoed;
    }
    // Without an id from the client the server makes one. The pattern describes 36 characters: 8,
    // a hyphen, and 27 more digits and hyphens.
    const std::string fresh = capture("curl -s -i " + base + "/no/such/page");
    EXPECT_TRUE(std::regex_search(fresh, std::regex("\r\nX-Correlation-Id: [0-9a-f]{8}-[0-9a-f-]{27}\r\n"))) << fresh;
  }

  // A target starting "//" is a path, never a host.
  const std::string dirty = capture("curl -s -i --path-as-is 'http://127.0.0.1:" + port + "//a/./b/../c?q=1'");
  EXPECT_TRUE(dirty.starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) << dirty;
  EXPECT_NE(dirty.find("\r\nLocation: http://127.0.0.1:" + port + "/a/c?q=1\r\n"), std::string::npos) << dirty;
  EXPECT_NE(dirty.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << dirty;

  const std::string old = capture("curl -s -i -A 'dockhand/0.5.0' http://127.0.0.1:" + port + "/__api__/x");
  EXPECT_TRUE(old.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << old;
  EXPECT_NE(old.find("Your dockhand version is lower than the minimum version allowed."), std::string::npos) << old;
  // The minimum itself is allowed: version 1.0.0 is not below the configured 1.0.0, so the request
  // gets through to the normal 404.
  const std::string current = capture("curl -s -o /dev/null -w '%{http_code}' -A 'dockhand/1.0.0' http://127.0.0.1:" +
                                      port + "/share/x");
  EXPECT_EQ(current, "404");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(ResolvedServer, TheHostsPythonIsDetectedAndTheStartUpChecksPass) {
  ServerProcess p({"--config", writeConfig()});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const std::string out = p.Output();
  // Ties the test to a host with Python 3.11 at this path. On a host with another version the
  // pattern has to be changed.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Detected Python version 3\.11\.\d+ at /usr/bin/python3\.11)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Product version v\d{4}\.\d{2}\.\d+\S* end-of-support: \d{4}-\d{2}-\d{2})")))
      << out;
  EXPECT_NE(out.find("R support is disabled"), std::string::npos) << out;
  EXPECT_NE(out.find("Checking R external packages..."), std::string::npos) << out;
  EXPECT_EQ(out.find("Not built yet: the execution environments"), std::string::npos) << out;
  // No validator is left in either directory.
  for (const fs::path& dir : {root_ / "data", root_ / "tmp"}) {
    // Looks at the entries directly in the two directories, which is where a validator program
    // would have been left, and does not go into subdirectories.
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("executable-validator-")) << e.path();
    }
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Each case replaces the section about the language runtimes and not the additional settings. The
// server has to end with status 1 and say what is wrong.
TEST_F(ResolvedServer, AHostThatCannotRunContentStopsStartUp) {
  // An existing directory where a program is expected: the path is found but cannot be run.
  fs::create_directories(root_ / "pydir");
  const std::string standIn = std::string(HALYARD_SOURCE_ROOT) + "/python/testdata/python3.7.9";
  struct Case {
    std::string runtimes, message;
  } cases[] = {
      {"[Python]\nEnabled = true\nExecutable = " + (root_ / "pydir").string() + "\n[R]\nEnabled = false\n",
       "Error: Unable to configure execution environments: unable to initialize local environment: Unable to use "
       "Python on this system: Please fix the Python installation(s) above or remove them from the configuration file"},
      {"[Python]\nEnabled = true\nExecutable = " + standIn + "\n[R]\nEnabled = false\n",
       "Python version 3.7.9 is not compatible: Orvane Halyard requires Python 3.8 or higher."},
      {runtimes_ + "[Python]\nExternal = nosuchpkg\n",
       "Fatal Error: External packages must be available in all Python installations. To proceed anyway, disable "
       "'Python.ExternalsCheckIsFatal'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // writeConfig picks the member up when it is called. The change ends with the test, since
    // GoogleTest makes a new fixture object for each one.
    runtimes_ = c.runtimes;
    ServerProcess p({"--config", writeConfig()});
    EXPECT_EQ(p.Wait(), 1) << p.Output();
    EXPECT_NE(p.Output().find(c.message), std::string::npos) << p.Output();
  }
  // Runs the case with the old version once more, because it reports two things: the reason,
  // checked in the loop, and the closing summary, checked here.
  runtimes_ = cases[1].runtimes;
  ServerProcess old({"--config", writeConfig()});
  EXPECT_EQ(old.Wait(), 1);
  EXPECT_NE(old.Output().find("Unable to use Python on this system: Please fix the Python installation error(s) "
                              "listed above"),
            std::string::npos)
      << old.Output();
}

TEST_F(ResolvedServer, MissingExternalPackagesOnlyWarnWhenTheCheckIsNotFatal) {
  ServerProcess p({"--config", writeConfig("[Python]\nExternal = nosuchpkg\nExternalsCheckIsFatal = false\n")});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The order matters: the finding has to come after the check begins and before the start is
  // complete, which shows that the start went on past it.
  EXPECT_TRUE(p.WaitForInOrder({"Checking Python external packages...", "is missing packages: nosuchpkg",
                                "Startup complete"}))
      << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(ResolvedServer, ADataDirectoryMountedNoexecStopsStartUp) {
  const fs::path data = root_ / "data";
  fs::create_directories(data);
  // The mount makes the restriction real, since root could run a file whatever its mode but not
  // one on a noexec file system. Mounting needs the rights of root.
  ASSERT_EQ(run("mount -t tmpfs -o noexec,size=16m,mode=0755 tmpfs " + data.string()), 0);
  ServerProcess p({"--config", writeConfig()});
  // The status is kept and the mount is released before anything is checked. A mount left in place
  // would keep the temporary directory from being removed.
  const int status = p.Wait();
  // Lazily: the run-as checks may still hold the mount for a moment.
  run("umount -l " + data.string());
  EXPECT_EQ(status, 1) << p.Output();
  EXPECT_NE(p.Output().find("Error: Unable to run an executable program as '" + runAs_ + "' within the Server.DataDir='" +
                            data.string() + "'; this directory may be mounted 'noexec'"),
            std::string::npos)
      << p.Output();
}

// The supervisor is a small script that the server has to put in front of the programs it runs.
// Detecting R and checking its packages have to work through it.
TEST_F(ResolvedServer, TheHostsRIsDetectedAndRunsThroughTheSupervisor) {
  const fs::path wrap = root_ / "wrap.sh";
  // The script writes its note to stderr, so the output of the wrapped program stays as it is.
  // With exec the program takes the place of the shell and its exit status and signals reach the
  // caller directly.
  std::ofstream(wrap) << "#!/bin/sh\necho wrapping >&2\nexec \"$@\"\n";
  // Mode 0755. The run-as account is neither owner nor root, and a script has to be readable as
  // well as executable for the account that runs it.
  fs::permissions(wrap, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  runtimes_ = "[Python]\nEnabled = true\nExecutable = /usr/bin/python3\n[R]\nEnabled = true\nExecutable = /usr/bin/R\n"
              "ExecutableScanning = false\nExternal = stats\n[Applications]\nSupervisor = " + wrap.string() + "\n";
  ServerProcess p({"--config", writeConfig()});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The package check comes after the supervisor has been verified, and the line naming the path
  // has to follow the version.
  EXPECT_TRUE(p.WaitForInOrder({"Detected R version ", " at /usr/bin/R", "Applications.Supervisor has been verified.",
                                "Checking R external packages...", "Startup complete"}))
      << p.Output();
  EXPECT_EQ(p.Output().find("Unavailable external"), std::string::npos) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace

// Takes one site through the whole way: create an item, upload the archive, deploy, follow the
// task, and open the page. This is done for two access types, and the viewer's session then shows
// the difference between them.
TEST_F(ResolvedServer, AStaticSiteIsUploadedDeployedAndServedToItsViewers) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  const auto pub = SetUpPublishing(p, root_);
  ASSERT_TRUE(pub);
  const std::string& base = pub->base;
  const std::string& byKey = pub->byKey;
  const std::string& vicJar = pub->viewerJar;
  const std::string json = " -H 'Content-Type: application/json' ";

  // One site bundle, deployed to an item for signed-in users and to one for
  // its access list only.
  const fs::path site = root_ / "site";
  fs::create_directories(site);
  // The manifest says that the content is static and which file is the start page. The request for
  // the bare item address below has to return that file.
  std::ofstream(site / "manifest.json") << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
  std::ofstream(site / "index.html") << "<p>deployed site</p>";
  const std::string archive = (root_ / "site.tar.gz").string();
  // The option -C makes tar store the two files without a directory in front, so the manifest is
  // at the top of the archive.
  ASSERT_EQ(std::system(("tar czf " + archive + " -C " + site.string() + " manifest.json index.html").c_str()), 0);

  // Keeps the guid of each item by its access type, because the pages are opened after the loop.
  std::map<std::string, std::string> guids;
  for (const std::string access : {"logged_in", "acl"}) {
    SCOPED_TRACE(access);
    const std::string created = capture("curl -s -i" + byKey + "-X POST" + json + "--data '{\"name\":\"site-" +
                                        (access == "acl" ? std::string("private") : std::string("open")) +
                                        "\",\"access_type\":\"" + access + "\"}' " + base + "/__api__/v1/content");
    ASSERT_TRUE(created.starts_with("HTTP/1.1 200 OK\r\n")) << created;
    const std::string guid = jsonField(bodyOf(created), "guid");
    ASSERT_EQ(guid.size(), 36u) << created;
    guids[access] = guid;
    const std::string uploaded = capture("curl -s -i" + byKey + "-X POST -H 'Content-Type: application/gzip' --data-binary @" +
                                         archive + " " + base + "/__api__/v1/content/" + guid + "/bundles");
    ASSERT_TRUE(uploaded.starts_with("HTTP/1.1 200 OK\r\n")) << uploaded;
    const std::string bundle = jsonField(bodyOf(uploaded), "id");
    ASSERT_FALSE(bundle.empty()) << uploaded;

    // The id is accepted as a string and not as a number. This request differs from the next one
    // just in the quotes.
    const std::string numeric = capture("curl -s -i" + byKey + "-X POST" + json + "--data '{\"bundle_id\":" + bundle + "}' " +
                                        base + "/__api__/v1/content/" + guid + "/deploy");
    EXPECT_NE(numeric.find("\"code\":121"), std::string::npos) << numeric;
    const std::string deployed = capture("curl -s -i" + byKey + "-X POST" + json + "--data '{\"bundle_id\":\"" + bundle +
                                         "\"}' " + base + "/__api__/v1/content/" + guid + "/deploy");
    // Status 202 says that the deployment was taken on and not that it is done, so the reply names
    // a task to follow.
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 202 ")) << deployed;
    const std::string task = jsonField(bodyOf(deployed), "task_id");
    ASSERT_FALSE(task.empty()) << deployed;
    std::string polled;
    // Asks up to 20 times and lets the server hold each request for a while. The loop may also end
    // without success, so the result is checked after it.
    for (int i = 0; i < 20; ++i) {
      polled = capture("curl -s" + byKey + base + "/__api__/v1/tasks/" + task + "?wait=1");
      if (polled.find("\"finished\":true") != std::string::npos) break;
    }
    EXPECT_NE(polled.find("\"finished\":true"), std::string::npos) << polled;
    // A task that is finished may have failed, so its code is checked as well.
    EXPECT_NE(polled.find("\"code\":0"), std::string::npos) << polled;
    EXPECT_NE(polled.find("Building static"), std::string::npos) << polled;

    const std::string listed = capture("curl -s" + byKey + base + "/__api__/v1/content/" + guid + "/bundles");
    EXPECT_NE(listed.find("\"active\":true"), std::string::npos) << listed;
  }

  const std::string open = base + "/content/" + guids["logged_in"] + "/";
  // The viewer is signed in and on no access list, which is enough for this item.
  const std::string page = capture("curl -s -i -b " + vicJar + " " + open);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("<p>deployed site</p>"), std::string::npos) << page;
  EXPECT_TRUE(capture("curl -s -i " + open).starts_with("HTTP/1.1 401 "));
  // The manifest was uploaded in the same archive as the page, but it describes the content and is
  // not served, even to someone who may open the site.
  EXPECT_TRUE(capture("curl -s -i -b " + vicJar + " " + open + "manifest.json").starts_with("HTTP/1.1 404 "));
  // The viewer gets 404 and not 403, so the reply does not reveal that a private item exists.
  const std::string closed = capture("curl -s -i -b " + vicJar + " " + base + "/content/" + guids["acl"] + "/");
  EXPECT_TRUE(closed.starts_with("HTTP/1.1 404 ")) << closed;
  // The owner sees the access-list item.
  const std::string own = capture("curl -s -i" + byKey + base + "/content/" + guids["acl"] + "/");
  EXPECT_TRUE(own.starts_with("HTTP/1.1 200 OK\r\n")) << own;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// However the server keeps the files of the pages it served, it answers
// from the bundle in force: a new one from its deployment on, an earlier
// one deployed again with the time of that deployment, and nothing of an
// item once it is removed.
TEST_F(ResolvedServer, AStaticSiteIsServedFromTheBundleInForceAndNotOnceRemoved) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  const auto pub = SetUpPublishing(p, root_);
  ASSERT_TRUE(pub);
  // Makes an archive whose files contain the given name, so a reply shows from which bundle it
  // came. EXPECT is used because ASSERT returns without a value, which a function with a result
  // does not allow.
  auto archive = [&](const std::string& name) {
    const fs::path site = root_ / name;
    fs::create_directories(site);
    std::ofstream(site / "manifest.json") << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
    std::ofstream(site / "index.html") << "<p>" << name << "</p>";
    std::ofstream(site / "style.css") << "p{} /* " << name << " */";
    const std::string path = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(std::system(("tar czf " + path + " -C " + site.string() + " manifest.json index.html style.css").c_str()), 0);
    return path;
  };
  // The item is open to everyone, so the requests for its pages below need no credentials.
  const std::string created = pub->PostJSON("/__api__/v1/content", R"({"name":"bundles","access_type":"all"})");
  const std::string guid = jsonField(bodyOf(created), "guid");
  ASSERT_EQ(guid.size(), 36u) << created;
  // Starts the deployment and follows it to its end. When it returns, the bundle is in force and
  // the next request must already be answered from it.
  auto deploy = [&](const std::string& bundle) {
    const auto done = pub->Follow(pub->StartDeploy(guid, bundle));
    EXPECT_NE(done.last.find("\"code\":0"), std::string::npos) << done.output;
  };
  const std::string page = pub->base + "/content/" + guid + "/";
  // Returns the whole header line up to its line end, or an empty string when there is none. The
  // lines are compared with each other, so the date is not parsed.
  auto lastModified = [](const std::string& answer) {
    const size_t at = answer.find("Last-Modified: ");
    return at == std::string::npos ? std::string() : answer.substr(at, answer.find("\r\n", at) - at);
  };

  const std::string first = pub->Upload(guid, archive("first"));
  deploy(first);
  std::string served;
  // Asks three times, so that answers which come after the first one, and may come from files the
  // server has kept, are compared as well. The style sheet is asked for along with the page
  // because it is a file of its own.
  for (int i = 0; i < 3; i++) {
    served = capture("curl -s -i " + page);
    EXPECT_NE(served.find("<p>first</p>"), std::string::npos) << served;
    EXPECT_NE(capture("curl -s " + page + "style.css").find("first"), std::string::npos);
  }
  const std::string firstTime = lastModified(served);
  // An empty line would differ from a later one and make the comparison of the times below pass
  // for the wrong reason.
  EXPECT_FALSE(firstTime.empty()) << served;

  deploy(pub->Upload(guid, archive("second")));
  EXPECT_NE(capture("curl -s " + page).find("<p>second</p>"), std::string::npos);
  EXPECT_NE(capture("curl -s " + page + "style.css").find("second"), std::string::npos);

  // The files of the first bundle are as they were; their times are not.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  deploy(first);
  const std::string again = capture("curl -s -i " + page);
  EXPECT_NE(again.find("<p>first</p>"), std::string::npos) << again;
  // The content is the same as at the beginning, so a client that asks whether the page has
  // changed can tell from the time alone that it was deployed again.
  EXPECT_NE(lastModified(again), firstTime) << again;
  EXPECT_NE(capture("curl -s " + page + "style.css").find("first"), std::string::npos);
  // And the bundle in force deployed once more.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  deploy(first);
  const std::string once = capture("curl -s -i " + page);
  EXPECT_NE(once.find("<p>first</p>"), std::string::npos) << once;
  // Here the bundle did not change between the two deployments. A server that renews its kept
  // files just when the bundle id changes would fail this check.
  EXPECT_NE(lastModified(once), lastModified(again)) << once;

  const std::string removed = capture("curl -s -i" + pub->byKey + "-X DELETE " + pub->base + "/__api__/v1/content/" + guid);
  EXPECT_TRUE(removed.starts_with("HTTP/1.1 204 ")) << removed;
  // The style sheet is asked for as well, because a file kept from earlier could still be served
  // after the page itself is gone.
  for (const std::string& url : {page, page + "style.css"}) {
    const std::string gone = capture("curl -s -i " + url);
    EXPECT_FALSE(gone.starts_with("HTTP/1.1 200 ")) << gone;
    // The status alone would not show a refusal page that still contains the old text, so the
    // content is ruled out too.
    EXPECT_EQ(gone.find("first"), std::string::npos) << gone;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}
