#include "startup/validations.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "store/groups.h"
#include "store/testing/report_test_fixture.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

bool anyValidatorLeft(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("executable-validator-")) return true;
  }
  return false;
}

class ExecutableDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts a file system and runs programs as another account";
    ::chmod(dir_.path().c_str(), 0755);
  }
  util::testing::TempDir dir_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::unique_ptr<commands::CommandRunner> runner_ =
      commands::NewDirectCommandRunner("nobody", "nogroup", Duration(seconds(10)));
};

TEST_F(ExecutableDir, AnExecutableDirectoryPassesAndKeepsNoValidator) {
  EXPECT_TRUE(VerifyExecutableDir(*logger_, *runner_, "Server.DataDir", dir_.path()));
  EXPECT_FALSE(anyValidatorLeft(dir_.path()));
}

TEST_F(ExecutableDir, ANoexecMountFailsWithTheRunnersOutput) {
  const std::string mnt = dir_ / "noexec";
  fs::create_directory(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOEXEC, "size=1m,mode=0755"), 0) << std::strerror(errno);
  Status st = VerifyExecutableDir(*logger_, *runner_, "Server.DataDir", mnt);
  const bool left = anyValidatorLeft(mnt);
  ::umount(mnt.c_str());
  ASSERT_FALSE(st.has_value());
  const std::string prefix = "Unable to run an executable program as 'nobody' within the Server.DataDir='" + mnt +
                             "'; this directory may be mounted 'noexec': Unable to run validator: ";
  EXPECT_TRUE(st.error().Message().starts_with(prefix)) << st.error().Message();
  EXPECT_NE(st.error().Message().find("; output: "), std::string::npos);
  EXPECT_FALSE(left);
}

TEST_F(ExecutableDir, AParentFolderTheAccountCannotEnterIsNamed) {
  const std::string home = dir_ / "home";
  const std::string data = home + "/checkout/data";
  fs::create_directories(data);
  ::chmod(home.c_str(), 0700);
  Status st = VerifyExecutableDir(*logger_, *runner_, "Server.DataDir", data);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Unable to run an executable program as 'nobody' within the Server.DataDir='" + data +
                                      "': 'nobody' cannot enter the folder '" + home +
                                      "'; give it search permission there or move Server.DataDir to a folder it can "
                                      "reach");
  EXPECT_FALSE(anyValidatorLeft(data));
}

TEST_F(ExecutableDir, AMissingDirectoryCannotHoldTheValidator) {
  Status st = VerifyExecutableDir(*logger_, *runner_, "Server.TempDir", dir_ / "missing");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Unable to run an executable program as 'nobody' within the Server.TempDir='" +
                                      (dir_ / "missing") +
                                      "'; this directory may be mounted 'noexec': Unable to create validator in " +
                                      (dir_ / "missing") + ": No such file or directory; output: ");
}

TEST(ProductSupport, EndsOnTheLastDayOfTheEighteenthMonth) {
  struct Case {
    std::string version;
    sys_days today;
    std::string line;
  } cases[] = {
      {"2025.03.1-7", sys_days(2026y / 9 / 30), "Product version v2025.03.1-7 end-of-support: 2026-09-30"},
      {"2025.03.1-7", sys_days(2026y / 10 / 1), "Warning: Product version v2025.03.1-7 end-of-support: 2026-09-30"},
      {"2024.11.0", sys_days(2025y / 1 / 1), "Product version v2024.11.0 end-of-support: 2026-05-31"},
      {"2024.08.0", sys_days(2025y / 1 / 1), "Product version v2024.08.0 end-of-support: 2026-02-28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    ASSERT_TRUE(ReportProductSupport(*logger, c.version, c.today + hours(23)));
    EXPECT_EQ(logger->Messages(), std::vector<std::string>{c.line});
  }
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  Status bad = ReportProductSupport(*logger, "unversioned", system_clock::now());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "Unable to determine product support: Unable to parse product version: unversioned: invalid version");
}

class StoredSettings : public store::testing::ReportTest {
 protected:
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

TEST_P(StoredSettings, MailingAllUsersIsSwitchedOffWithAnAuditEntryEach) {
  for (const char* name : {"a", "b", "c"}) {
    store::Variant v = MakeVariant(app_.Id, name);
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE variants SET email_all = ? WHERE id = ?"), true, v.Id));
  }
  auto changed = ClearEmailAllForVariants(*logger_, *store_);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(*changed, 3);
  EXPECT_EQ(logger_->Messages(),
            std::vector<std::string>{"Updating 3 piece(s) of content by disabling emailing all users because "
                                     "Server.MailAll is disabled; more information in audit logs"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM variants WHERE email_all IS TRUE"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'clear_variant_email_all'"), 3);
  EXPECT_EQ(*ClearEmailAllForVariants(*logger_, *store_), 0);
}

TEST_P(StoredSettings, StrayGroupsOfTheOtherKindAreReported) {
  auto cfg = *config::NewDefaultConfiguration();
  ASSERT_TRUE(cfg->Authentication.Provider.UnmarshalText("ldap"));
  config::LDAPConfig& ldap = cfg->LDAP["corp"];
  ldap.GroupNameAttribute = "cn";
  ldap.GroupSearchBaseDN = "ou=groups,dc=example,dc=com";
  ldap.GroupFilterBase = "objectClass=groupOfNames";
  ldap.BindDN = "cn=reader,dc=example,dc=com";
  ldap.BindPassword.SetValue("secret");
  store::GroupRecord local;
  local.Name = "made-here";
  local.ProviderKey = store::ProviderKey("made-here");
  local.OwnerId = owner_.Id;
  Status made = store::CreateGroupRecord(*store_, local);
  ASSERT_TRUE(made) << made.error().Message();

  ASSERT_TRUE(CheckHybridGroupsForLDAP(*logger_, *cfg, *store_));
  EXPECT_EQ(logger_->Messages(),
            std::vector<std::string>{"Found 1 local group(s) but server is configured for remote groups. Learn how to "
                                     "resolve mixed group management states in the CLI Appendix of the Orvane "
                                     "Halyard Admin Guide."});
  // Without a way to bind the directory, groups are local and this one is fine.
  logger_->Clear();
  ldap.BindDN.clear();
  ASSERT_TRUE(CheckHybridGroupsForLDAP(*logger_, *cfg, *store_));
  EXPECT_TRUE(logger_->Messages().empty());
  // Another provider is never checked.
  ldap.BindDN = "cn=reader,dc=example,dc=com";
  ASSERT_TRUE(cfg->Authentication.Provider.UnmarshalText("password"));
  ASSERT_TRUE(CheckHybridGroupsForLDAP(*logger_, *cfg, *store_));
  EXPECT_TRUE(logger_->Messages().empty());
}

HALYARD_INSTANTIATE_BACKENDS(StoredSettings);

}  // namespace
}  // namespace halyard::startup
