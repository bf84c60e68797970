/*
 * Checks how logging settings become options, conflicts, levels and loggers. The first tests are
 * tables of plain LoggingConfig values passed to the free functions, with the exact results or
 * error texts expected. The content log tests run a Configuration whose own messages are captured
 * in memory, and write a real file in a temporary directory. The alias tests fill the feature
 * switches by hand and compare the resulting region list, order included.
 */
#include "config/logging_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/configuration.h"
#include "project/project.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::config {
namespace {

namespace fs = std::filesystem;
using zqlog::testing::MemoryWriter;
using zqlog::testing::NewTestLogger;

// The arguments are three pairs of destination and format, for service, audit and content in that
// order. All are strings, so a swapped pair would still compile.
LoggingConfig logging(std::string service, std::string serviceFormat, std::string audit, std::string auditFormat,
                      std::string content, std::string contentFormat) {
  LoggingConfig l;
  l.ServiceLog = std::move(service);
  l.ServiceLogFormat = zqlog::OutputFormat(serviceFormat);
  l.AuditLog = std::move(audit);
  l.AuditLogFormat = zqlog::OutputFormat(auditFormat);
  l.ContentLog = std::move(content);
  l.ContentLogFormat = zqlog::OutputFormat(contentFormat);
  return l;
}

TEST(LoggingSettingsTest, ServiceLogDestinationFollowsTheDefaultRule) {
  struct Case {
    std::string serviceLog;
    std::string output;
    std::string path;
  };
  // Expected paths come from the same constant and project::Path that the program uses: a relative
  // name such as "logs/h.log" is placed under the project, while an absolute one stays as written.
  const std::string def(zqlog::DefaultServerLogFile);
  const Case cases[] = {
      {"DEFAULT", "FILE", def},
      // Only the upper-case word is the default; "default" is a file name.
      {"default", "FILE", project::Path("default")},
      {"stdout", "STDOUT", ""},
      {"StdErr", "STDERR", ""},
      {"/var/log/h.log", "FILE", "/var/log/h.log"},
      {"logs/h.log", "FILE", project::Path("logs/h.log")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceLog);
    LoggingConfig l;
    l.ServiceLog = c.serviceLog;
    // Level and format have no part in choosing the destination; they are set to see that they
    // arrive in the options unchanged.
    l.ServiceLogLevel = zqlog::LogLevel("WARN");
    l.ServiceLogFormat = zqlog::OutputFormat("JSON");
    EXPECT_EQ(ServiceLogOutputType(l), c.output);
    zqlog::LoggerOptionsImpl o = ServiceLogOptions(l);
    ASSERT_EQ(o.Output.size(), 1u);
    EXPECT_EQ(o.Output[0].Output.String(), c.output);
    EXPECT_EQ(o.Output[0].Filepath, c.path);
    // The default file is expected in every case, even for STDOUT and STDERR, where the path
    // itself is empty.
    EXPECT_EQ(o.Output[0].DefaultFile, def);
    EXPECT_EQ(o.Level.String(), "WARN");
    EXPECT_EQ(o.Format.String(), "JSON");
  }
}

TEST(LoggingSettingsTest, AuditLinesAreWrittenUnlessTheAuditLogIsExactlyDefault) {
  LoggingConfig l;
  // Only the first element names its type; the bare braces after it take that type. The empty text
  // counts as a log destination, so audit lines are written for it.
  for (auto [audit, want] : {std::pair{"DEFAULT", false}, {"", true}, {"default", true}, {"STDOUT", true}}) {
    SCOPED_TRACE(audit);
    l.AuditLog = audit;
    EXPECT_EQ(WriteAuditLogs(l), want);
  }
}

TEST(LoggingSettingsTest, CategoriesSharingADestinationMustShareAFormat) {
  struct Case {
    std::string name;
    LoggingConfig l;
    std::string want;  // empty: no conflict
  };
  // The cases cover one target reached in different ways: by another letter case, through
  // "service", through an empty value that counts as STDERR, and through a path with "..". The
  // last three conflict-free rows show that equal formats may share a file, that separate files
  // may differ, and that the service log's own value "SERVICE" is not followed.
  const Case cases[] = {
      {"stdout text and json", logging("stdout", "TEXT", "DEFAULT", "JSON", "STDOUT", "JSON"),
       "log format conflict: Logging.ServiceLog (TEXT) and Logging.ContentLog (JSON) both target \"STDOUT\" but use "
       "different formats"},
      {"content to the service log", logging("/l/s.log", "TEXT", "DEFAULT", "TEXT", "service", "JSON"),
       "log format conflict: Logging.ServiceLog (TEXT) and Logging.ContentLog (JSON) both target \"/l/s.log\" but "
       "use different formats"},
      {"default service log and stderr audit", logging("DEFAULT", "TEXT", "STDERR", "JSON", "", "TEXT"),
       "log format conflict: Logging.ServiceLog (TEXT) and Logging.AuditLog (JSON) both target \"STDERR\" but use "
       "different formats"},
      {"empty audit log is stderr", logging("stderr", "JSON", "", "TEXT", "", "TEXT"),
       "log format conflict: Logging.ServiceLog (JSON) and Logging.AuditLog (TEXT) both target \"STDERR\" but use "
       "different formats"},
      {"audit kept in the database", logging("STDERR", "TEXT", "DEFAULT", "JSON", "", "JSON"), ""},
      {"same file, same format", logging("/l/a.log", "JSON", "/l/a.log", "JSON", "/l/../l/a.log", "JSON"), ""},
      {"different files", logging("/l/a.log", "JSON", "/l/b.log", "TEXT", "", "TEXT"), ""},
      {"a service log named SERVICE is a file", logging("SERVICE", "JSON", "DEFAULT", "TEXT", "", "TEXT"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ValidateLogFormats(c.l);
    if (c.want.empty()) {
      // The message is streamed only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // This has to be an ASSERT, because the next line reads the error and must not run on a
      // success.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(LoggingSettingsTest, EnabledRegionsRaiseTheServiceLevelToDebugOnly) {
  struct Case {
    std::string level;
    std::vector<zqlog::ProductRegion> regions;
    bool raised;
    std::string after;
  };
  // Only whether the region list is empty matters to ResolveDebug, so the numbers are arbitrary.
  // WARN with one region becomes DEBUG, TRACE already shows more and stays, and ERROR with no
  // region stays as well.
  const Case cases[] = {
      {"WARN", {1}, true, "DEBUG"},   {"ERROR", {1, 4}, true, "DEBUG"}, {"INFO", {3}, true, "DEBUG"},
      {"TRACE", {1}, false, "TRACE"}, {"DEBUG", {1}, false, "DEBUG"},   {"ERROR", {}, false, "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    LoggingConfig l;
    l.ServiceLogLevel = zqlog::LogLevel(c.level);
    // The return value and the new level are checked separately, as a caller may use the result to
    // learn that the configured level was replaced.
    EXPECT_EQ(ResolveDebug(l, c.regions), c.raised);
    EXPECT_EQ(l.ServiceLogLevel.String(), c.after);
  }
}

class ContentLogTest : public ::testing::Test {
 protected:
  // InitContentLogger reports through the configuration's own logger, so one must be set before a
  // test calls it.
  void SetUp() override { cfg_.SetLogger(NewTestLogger(out_)); }

  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  Configuration cfg_;
};

TEST_F(ContentLogTest, OffServiceAndFileDestinations) {
  // This logger has its own writer and is not the one in cfg_, so the pointer comparisons below
  // can tell whether the argument itself came back.
  auto service = NewTestLogger(std::make_shared<MemoryWriter>());
  const zqlog::Fields fields{{"job", "k1"}};

  cfg_.Logging.ContentLog = "";
  ASSERT_TRUE(cfg_.InitContentLogger().has_value());
  EXPECT_EQ(cfg_.ContentLogger(service, fields), nullptr);
  // A content log that is off is silent: no logger is built and no message is written.
  EXPECT_EQ(out_->Text(), "");

  // The mixed case shows that the word is matched without regard to case.
  cfg_.Logging.ContentLog = "Service";
  cfg_.Logging.ServiceLog = "STDOUT";
  cfg_.Logging.ServiceLogFormat = zqlog::OutputFormat("TEXT");
  ASSERT_TRUE(cfg_.InitContentLogger().has_value());
  // The same pointer is expected, so the fields are not attached when content goes to the service
  // log.
  EXPECT_EQ(cfg_.ContentLogger(service, fields), service);
  EXPECT_NE(out_->Text().find("Writing content process logs to the service log (STDOUT, TEXT format)."),
            std::string::npos);

  // A fresh configuration starts without a content logger. It shares out_ with cfg_, whose message
  // is already there, so the check below searches the text and does not compare the whole of it.
  Configuration toFile;
  toFile.SetLogger(NewTestLogger(out_));
  const fs::path file = dir_ / "content.log";
  toFile.Logging.ContentLog = file.string();
  toFile.Logging.ContentLogFormat = zqlog::OutputFormat("JSON");
  ASSERT_TRUE(toFile.InitContentLogger().has_value());
  EXPECT_NE(out_->Text().find("Writing content process logs in JSON format to FILE."), std::string::npos);
  auto content = toFile.ContentLogger(service, fields);
  ASSERT_NE(content, nullptr);
  EXPECT_NE(content, service);
  content->Infof("hello from R");
  // The file is read while the logger is still alive, so the test also relies on the line being
  // written out without waiting for the logger to be destroyed.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"msg\":\"hello from R\""), std::string::npos) << text.str();
  // The job field was passed to ContentLogger and not to Infof, so finding it shows that the
  // fields are attached to the logger that was returned.
  EXPECT_NE(text.str().find("\"job\":\"k1\""), std::string::npos) << text.str();
}

TEST_F(ContentLogTest, AnUnopenableDestinationIsAnError) {
  // A regular file where a directory is needed.
  const fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker) << "x";
  // A path below a regular file cannot be opened by any user, so the test also holds when run as
  // root, where denied permissions might not stop the open.
  cfg_.Logging.ContentLog = (blocker / "content.log").string();
  Status st = cfg_.InitContentLogger();
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared, since the rest is the text of the underlying error.
  EXPECT_TRUE(st.error().Message().starts_with("unable to initialize content logging: ")) << st.error().Message();
  // A failed start leaves no content logger behind, so the lookup gives null.
  EXPECT_EQ(cfg_.ContentLogger(nullptr, {}), nullptr);
}

TEST(LoggingAliasTest, SwitchesAppendTheirRegionsOnceAfterTheConfiguredOnes) {
  struct Case {
    std::string name;
    std::function<void(Configuration&)> setup;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"providers after the configured names",
       [](Configuration& c) {
         // An ASSERT may be used in these lambdas because they return nothing; on failure it
         // leaves only the lambda. SAML is switched on before PAM, yet "pam" is expected first, as
         // the order comes from the code and not from the settings.
         ASSERT_TRUE(c.Debug.Log.UnmarshalText("config").has_value());
         c.SAML.Logging = true;
         c.PAM.Logging = true;
       },
       {"config", "pam", "saml"}},
      {"one ldap for many entries and a name already present",
       [](Configuration& c) {
         // The name is already in the list and two entries ask for it again, so a single "ldap"
         // must remain.
         ASSERT_TRUE(c.Debug.Log.UnmarshalText("ldap").has_value());
         c.LDAP["a"].Logging = true;
         c.LDAP["b"].Logging = true;
       },
       {"ldap"}},
      {"public features first, in order",
       [](Configuration& c) {
         // The switches are set in the reverse of the expected order, so the list can only come
         // out right if the parser imposes its own order.
         c.OAuth2.Logging = true;
         c.ProxyAuth.Logging = true;
         c.Server.ProxyHeaderLogging = true;
         c.TableauIntegration.Logging = true;
       },
       {"tableau-integration", "proxy-headers", "proxy-auth", "oauth2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration cfg;
    c.setup(cfg);
    cfg.ParseLoggingAliases();
    EXPECT_EQ(cfg.Debug.Log.Items(), c.want);
  }
}

TEST(LoggingAliasTest, ResetSwitchesOffTheProvidersOnly) {
  Configuration cfg;
  ASSERT_TRUE(cfg.Debug.Log.UnmarshalText("config").has_value());
  cfg.LDAP["a"].Logging = true;
  cfg.PAM.Logging = cfg.SAML.Logging = cfg.OAuth2.Logging = cfg.ProxyAuth.Logging = true;
  cfg.TableauIntegration.Logging = cfg.Server.ProxyHeaderLogging = true;
  cfg.ResetDebugRegions();
  // The name "config" was entered directly and not through a switch, and it is removed too: the
  // reset empties the whole list.
  EXPECT_TRUE(cfg.Debug.Log.Items().empty());
  EXPECT_FALSE(cfg.LDAP["a"].Logging || cfg.PAM.Logging || cfg.SAML.Logging || cfg.OAuth2.Logging ||
               cfg.ProxyAuth.Logging);
  // These two are not provider switches and must survive, so a reset on its own does not turn
  // their logging settings off.
  EXPECT_TRUE(cfg.TableauIntegration.Logging && cfg.Server.ProxyHeaderLogging);
}

}  // namespace
}  // namespace halyard::config
