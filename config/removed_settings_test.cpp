#include "config/removed_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/configuration.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::config {

struct resolveTestAccess {
  static void deprecated(Configuration& c) { c.resolveDeprecatedSettings(); }
  static Status removed(Configuration& c) { return c.resolveRemovedSettings(); }
};

namespace {

namespace fs = std::filesystem;
using zqlog::testing::MemoryWriter;
using zqlog::testing::NewTestLogger;

TEST(UnknownSettingTest, NamesTheSectionAndKeyButNotTheEntry) {
  struct Case {
    UnknownSetting unknown;
    std::string name;
    std::string warning;
  };
  const Case cases[] = {
      {{"Server", std::nullopt, "ViewerKiosk"}, "Server.ViewerKiosk",
       "can't store data at section \"Server\", variable \"ViewerKiosk\""},
      {{"LDAP", "corp", "Nope"}, "LDAP.Nope", "can't store data at section \"LDAP\", subsection \"corp\", variable \"Nope\""},
      {{"Snowpark", std::nullopt, std::nullopt}, "Snowpark", "can't store data at section \"Snowpark\""},
      {{"Server", "x", std::nullopt}, "Server", "can't store data at section \"Server\", subsection \"x\""},
      // A quote in a name stays inside the quoted form.
      {{"Server", "a\"b", "K"}, "Server.K", "can't store data at section \"Server\", subsection \"a\\\"b\", variable \"K\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    EXPECT_EQ(c.unknown.SettingName(), c.name);
    EXPECT_EQ(c.unknown.Warning(), c.warning);
  }
}

class RemovedSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.SetLogger(NewTestLogger(out_)); }

  void load(const std::string& text) {
    const std::string path = (dir_ / "c.gcfg").string();
    std::ofstream(path) << text;
    ASSERT_TRUE(cfg_.LoadFromFile(path).has_value());
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    std::istringstream in(out_->Text());
    for (std::string line; std::getline(in, line);) {
      if (line.find("level=warning") == std::string::npos) continue;
      size_t msg = line.find("msg=\"");
      out.push_back(line.substr(msg + 5, line.rfind('"') - msg - 5));
    }
    return out;
  }

  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  Configuration cfg_;
};

TEST_F(RemovedSettingsTest, RemovedSettingsWarnUnderTheTableSpelling) {
  load("[server]\nviewerkiosk = true\n");
  ASSERT_TRUE(resolveTestAccess::removed(cfg_).has_value());
  EXPECT_TRUE(cfg_.UsesDeprecatedSettings());
  ASSERT_EQ(cfg_.GetDeprecatedSettings().size(), 1u);
  EXPECT_EQ(cfg_.GetDeprecatedSettings()[0].Name, "Server.ViewerKiosk");
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Warning: The setting Server.ViewerKiosk is deprecated and will be removed in an upcoming "
                            "release. This setting was removed in 2026.01.0. Use "
                            "Authorization.ViewersCanRequestPrivileges instead."});
}

TEST_F(RemovedSettingsTest, OtherUnknownSettingsFailWithTheirFileSpelling) {
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"[Server]\nNoSuchKey = 1\n", "unrecognized configuration setting Server.NoSuchKey"},
      {"[LDAP \"corp\"]\nNoSuchKey = 1\n", "unrecognized configuration setting LDAP.NoSuchKey"},
      {"[Snowpark]\nEnabled = true\n", "unrecognized configuration setting Snowpark"},
      {"[Server \"x\"]\nAddress = http://h/\n", "unrecognized configuration setting Server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    cfg_ = Configuration();
    load(c.file);
    Status st = resolveTestAccess::removed(cfg_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(RemovedSettingsTest, DeprecatedSettingsHandOnTheirValuesAndComeFirst) {
  load(
      "[Server]\nSelfTestOnStartup = true\nSystemCheckOnStartup = false\nViewerKiosk = true\n"
      "[Applications]\nStreamLogs = true\nManifestImageSelectionEnabled = false\n"
      "[Logging]\nContentLog = /var/log/content.log\n"
      "[Metrics]\nGraphitePort = 2004\n");
  resolveTestAccess::deprecated(cfg_);
  ASSERT_TRUE(resolveTestAccess::removed(cfg_).has_value());

  EXPECT_TRUE(cfg_.Server.SystemCheckOnStartup);
  EXPECT_FALSE(cfg_.Applications.ManifestEnvironmentSelectionEnabled);
  EXPECT_EQ(cfg_.Logging.ContentLog, "/var/log/content.log");
  std::vector<std::string> names;
  for (const DeprecatedSetting& d : cfg_.GetDeprecatedSettings()) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Server.SelfTestOnStartup", "Applications.ManifestImageSelectionEnabled",
                                             "Applications.StreamLogs", "Metrics.GraphitePort",
                                             "Server.ViewerKiosk"}));
  EXPECT_EQ(cfg_.GetDeprecatedSettings()[3].Guidance,
            "Use OpenTelemetry for metrics collection. See the Getting Started with OpenTelemetry guide in the admin "
            "documentation.");
}

TEST_F(RemovedSettingsTest, StreamLogsSendsContentToTheServiceLogWhenNoneIsSet) {
  load("[Applications]\nStreamLogs = true\n[Logging]\nServiceLogFormat = JSON\n");
  resolveTestAccess::deprecated(cfg_);
  EXPECT_EQ(cfg_.Logging.ContentLog, "SERVICE");
  EXPECT_EQ(cfg_.Logging.ContentLogFormat.String(), "JSON");
  EXPECT_EQ(warnings(), std::vector<std::string>{"Warning: The setting Applications.StreamLogs is deprecated and will "
                                                 "be removed in an upcoming release. Use Logging.ContentLog instead."});
}

TEST_F(RemovedSettingsTest, LeftoverDirectoriesAreRemovedWhenPresent) {
  cfg_.Server.DataDir = (dir_ / "data").string();
  cfg_.Applications.overridesDir = (dir_ / "data/overrides").string();
  fs::create_directories(dir_ / "data/overrides/manual/sub");
  fs::create_directories(dir_ / "data/python-packages");
  std::ofstream(dir_ / "data/overrides/manual/sub/f") << "x";
  cfg_.removeManualOverrides();
  cfg_.removeDeprecatedPyPackageCacheDir();
  EXPECT_FALSE(fs::exists(dir_ / "data/overrides/manual"));
  EXPECT_FALSE(fs::exists(dir_ / "data/python-packages"));
  EXPECT_TRUE(fs::exists(dir_ / "data/overrides"));
  EXPECT_NE(out_->Text().find("Removing manual document customization directory: " +
                              (dir_ / "data/overrides/manual").string()),
            std::string::npos);

  // Nothing there: nothing logged. Unresolved: nothing relative is touched.
  out_->Reset();
  cfg_.removeManualOverrides();
  Configuration unresolved;
  unresolved.SetLogger(NewTestLogger(out_));
  unresolved.removeManualOverrides();
  EXPECT_EQ(out_->Text(), "");
}

}  // namespace
}  // namespace halyard::config
