/*
 * Runs the whole resolution of a configuration record against a real temporary directory and a
 * real system account, and compares errors, derived values and log lines. The account is made once
 * for the suite, while the directory, the log buffer and the record belong to a single test.
 * Records come from fresh() and share that one buffer, so log checks see the output of earlier
 * records until it is reset. The processor count and the edition are process-wide, which is why
 * they are put back after a test and why the engine case runs in a forked child.
 */
#include "config/resolve.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "auth/privileges.h"
#include "config/configuration.h"
#include "config/editions.h"
#include "config/git_settings.h"
#include "config/task_runner.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "project/project.h"
#include "util/testing/fs.h"
#include "util/testing/shell.h"
#include "zqlog/test_support.h"

namespace halyard::config {
namespace {

namespace fs = std::filesystem;
using zqlog::testing::MemoryWriter;
using zqlog::testing::NewTestLogger;

// 32 bytes in standard base64.
constexpr const char* kBootstrapKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// A server record of the built-in defaults whose directories lie in a
// temporary root and whose content runs as a throw-away account.
class ResolveTest : public ::testing::Test {
 protected:
  // Without root nothing is created and runAs_ stays empty, which TearDownTestSuite reads as
  // nothing to delete. The pid keeps test processes that run side by side from sharing an account:
  // pid 4711 gives hyrt4711.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    runAs_ = "hyrt" + std::to_string(::getpid());
    // An account of this name can only be left by a killed test process
    // that had this pid: it is no one's now.
    (void)std::system(("userdel " + runAs_ + " >/dev/null 2>&1").c_str());
    // Only the outcome is stored here; SetUp asserts it, so a failed creation is reported by the
    // tests themselves.
    accountMade_ = util::testing::RunAccountTool("useradd -M -r -s /usr/sbin/nologin " + runAs_);
  }
  // Also runs userdel when the creation failed; its message is discarded and its exit status
  // ignored.
  static void TearDownTestSuite() {
    if (!runAs_.empty()) (void)std::system(("userdel " + runAs_ + " 2>/dev/null").c_str());
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts and give directories away";
    // A failure, not a skip: a test runner counts skipped tests as passed.
    ASSERT_TRUE(accountMade_) << "cannot create the account " << runAs_;
    root_ = tmp_.path();
    // The data directory is deliberately not made along with this one: resolution has to create
    // it, and the engine test checks that it stays absent.
    fs::create_directories(root_ / "tmp");
    cfg_ = fresh();
    // A test may replace the global numCPU; without this copy its fake count would carry over into
    // later tests.
    savedNumCPU_ = numCPU;
  }
  void TearDown() override {
    numCPU = savedNumCPU_;
    project::SetEditionOnPremises();
  }

  // Each call gives an independent record, so a table test can start every row from the defaults.
  // The log buffer is shared and not emptied here.
  std::shared_ptr<Configuration> fresh() {
    auto cfg = *NewDefaultConfiguration();
    cfg->SetLogger(NewTestLogger(out_));
    cfg->SetExecer(NewSysExecer());
    cfg->Debug.Stacks = false;
    cfg->Server.DataDir = (root_ / "data").string();
    cfg->Server.TempDir = (root_ / "tmp").string();
    cfg->Mount.BaseDir = (root_ / "mnt").string();
    // Must name an existing account other than root, since resolveRunAs looks it up and refuses
    // root.
    cfg->Applications.RunAs = runAs_;
    return cfg;
  }
  // Reduces the result to success or the unchanged error. The task runner is dropped, so a test
  // that wants to run the queued tasks calls Resolve itself.
  Status resolve() {
    auto r = cfg_->Resolve();
    if (!r) return Unexpected(r.error());
    return Ok();
  }
  // Searches everything written since the last Reset, so it cannot tell which of several records
  // logged the text.
  bool logged(const std::string& text) const { return out_->Text().find(text) != std::string::npos; }

  static std::string runAs_;
  static bool accountMade_;
  util::testing::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<Configuration> cfg_;
  std::function<int()> savedNumCPU_;
};

std::string ResolveTest::runAs_;
bool ResolveTest::accountMade_ = false;

// Each row alters a default record and expects the exact message. Comparing the whole text means
// that a check moved ahead of another, or a reworded message, shows up here.
TEST_F(ResolveTest, TheFirstFailedCheckIsTheError) {
  struct Case {
    std::string name;
    std::function<void(Configuration&, const fs::path&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"no provider", [](Configuration& c, auto&) { c.Authentication.Provider = AuthProvider(""); },
       "Authentication.Provider was not configured"},
      {"DN credentials without LDAP", [](Configuration& c, auto&) { c.Authorization.ContentCredentialsUseDN = true; },
       "Authorization.ContentCredentialsUseDN requires LDAP authentication"},
      {"no default role", [](Configuration& c, auto&) { c.Authorization.DefaultUserRole = DefaultAuthRole(""); },
       "Authorization.DefaultUserRole cannot be empty."},
      {"two role mappings",
       [](Configuration& c, auto&) { c.Authorization.UserRoleMapping = c.Authorization.UserRoleGroupMapping = true; },
       "Authorization.UserRoleMapping and Authorization.UserRoleGroupMapping cannot be both enabled"},
      {"negative concurrency", [](Configuration& c, auto&) { c.Applications.ScheduleConcurrency = -1; },
       "Applications.ScheduleConcurrency cannot be less-than zero"},
      {"image size zero", [](Configuration& c, auto&) { c.Applications.MaxAppImageSize = ByteSize(0); },
       "Applications.MaxAppImageSize cannot be 0"},
      {"image size above 1 GB", [](Configuration& c, auto&) { c.Applications.MaxAppImageSize = ByteSize(1000000001); },
       "Applications.MaxAppImageSize cannot be larger than 1 GB"},
      {"job temporary space zero", [](Configuration& c, auto&) { c.Applications.JobTempSize = ByteSize(0); },
       "Applications.JobTempSize cannot be 0"},
      {"persistence size", [](Configuration& c, auto&) { c.OpenTelemetry.PersistenceMaxSizeMb = 0; },
       "OpenTelemetry.PersistenceMaxSizeMb must be greater than 0 when persistence is enabled"},
      {"persistence backups", [](Configuration& c, auto&) { c.OpenTelemetry.PersistenceNumBackups = -1; },
       "OpenTelemetry.PersistenceNumBackups cannot be negative"},
      {"persistence days", [](Configuration& c, auto&) { c.OpenTelemetry.PersistenceMaxDays = -1; },
       "OpenTelemetry.PersistenceMaxDays cannot be negative"},
      {"persistence keeps nothing",
       [](Configuration& c, auto&) { c.OpenTelemetry.PersistenceNumBackups = c.OpenTelemetry.PersistenceMaxDays = 0; },
       "OpenTelemetry.PersistenceNumBackups or OpenTelemetry.PersistenceMaxDays must be greater than 0 when "
       "persistence is enabled"},
      {"not a version", [](Configuration& c, auto&) { c.Applications.MinimumPandoc211ProsedownVersion = "2.5.1.1"; },
       "Applications.MinimumPandoc211ProsedownVersion must be a version string"},
      {"missing converter directory", [](Configuration& c, auto&) { c.Applications.Pandoc2Dir = "/nonexistent/p2"; },
       "Applications.Pandoc2Dir must exist: stat /nonexistent/p2: no such file or directory"},
      {"no access type", [](Configuration& c, auto&) { c.Applications.MostPermissiveAccessType = AccessType(""); },
       "Applications.MostPermissiveAccessType must be specified"},
      {"administrators more restricted",
       [](Configuration& c, auto&) {
         // The pair would give administrators less than other users: "acl" is narrower than "all".
         c.Applications.MostPermissiveAccessType = AccessType("all");
         c.Applications.AdminMostPermissiveAccessType = AccessType("acl");
       },
       "Applications.AdminMostPermissiveAccessType cannot be more restrictive than "
       "Applications.MostPermissiveAccessType"},
      {"unknown access type", [](Configuration& c, auto&) { c.Applications.MostPermissiveAccessType = AccessType("x"); },
       "Applications.AdminMostPermissiveAccessType cannot be more restrictive than "
       "Applications.MostPermissiveAccessType"},
      {"strict repositories without one",
       [](Configuration& c, auto&) { ASSERT_TRUE(c.R.PackageRepositoryResolution.UnmarshalText("strict")); },
       "When R.PackageRepositoryResolution is set to 'strict', at least one RPackageRepository must be configured."},
      {"postgres without URL",
       [](Configuration& c, auto&) { ASSERT_TRUE(c.Database.Provider.UnmarshalText("postgres")); },
       "Must supply Postgres.URL property when selecting Postgres as your Database.Provider"},
      {"azure without tenant",
       [](Configuration& c, auto&) {
         // An earlier row passes "postgres" and this one "Postgres", so the parser is held to
         // accepting both spellings. A failing ASSERT_TRUE leaves only this lambda; the loop still
         // goes on to resolve the record.
         ASSERT_TRUE(c.Database.Provider.UnmarshalText("Postgres"));
         // The URL, client id and secret are filled in so that the tenant is the one value the
         // expected message can complain about.
         c.Postgres.URL = "postgres://db/h";
         c.Postgres.AzureClientId = "app";
         c.Postgres.AzureClientSecret.SetValue("s");
       },
       "Postgres.AzureTenantId cannot be empty when Postgres.AzureClientId is set"},
      {"azure with a password",
       [](Configuration& c, auto&) {
         ASSERT_TRUE(c.Database.Provider.UnmarshalText("Postgres"));
         c.Postgres.URL = "postgres://db/h";
         c.Postgres.AzureClientId = "app";
         c.Postgres.AzureClientSecret.SetValue("s");
         c.Postgres.AzureTenantId = "t";
         // The tenant is given this time, which leaves the password as the only conflict.
         c.Postgres.Password.SetValue("p");
       },
       "Postgres.Password must be empty when Postgres.AzureClientId is set"},
      {"sqlite without a name", [](Configuration& c, auto&) { c.SQLite.Name = ""; },
       "The SQLite database name must be defined."},
      {"previous key fails",
       [](Configuration& c, auto&) { c.Server.PreviousEncryptionKeyFile = "/nonexistent/old.key"; },
       "Error loading previous encryption key: open /nonexistent/old.key: no such file or directory"},
      {"missing client secret file",
       [](Configuration& c, auto&) { c.OAuth2.ClientSecretFile = "/nonexistent/secret"; },
       "The OAuth2.ClientSecretFile path does not exist: /nonexistent/secret"},
      {"password score", [](Configuration& c, auto&) { c.Password.MinimumScore = 5; },
       "Password.MinimumScore must be between 0 and 4."},
      {"bootstrap without a key", [](Configuration& c, auto&) { c.Bootstrap.Enabled = true; },
       "Bootstrap.SecretKeyFile or Bootstrap.SecretKey must be provided to enable bootstrapping"},
      {"bootstrap with both",
       [](Configuration& c, auto&) {
         c.Bootstrap.Enabled = true;
         c.Bootstrap.SecretKey = kBootstrapKey;
         // The file does not need to exist: the clash between the two settings has to be reported
         // before either key is loaded.
         c.Bootstrap.SecretKeyFile = "/k";
       },
       "Only one of Bootstrap.SecretKeyFile or Bootstrap.SecretKey can be provided to enable bootstrapping"},
      {"bootstrap key too short",
       [](Configuration& c, auto&) {
         c.Bootstrap.Enabled = true;
         // Eight base64 characters with one pad hold 8 / 4 * 3 - 1 = 5 bytes, well under the 32
         // the message demands.
         c.Bootstrap.SecretKey = "c2hvcnQ=";
       },
       "Unable to load Bootstrap.SecretKey: JWT secret key must be at least 32 bytes in length"},
      {"bootstrap key file open to others",
       [](Configuration& c, const fs::path& root) {
         // The temporary stream is closed at the end of the statement, so the key is on disk
         // before the mode is changed and the file resolved.
         std::ofstream(root / "boot.key") << kBootstrapKey;
         // The content is a valid key and 0640 adds just the group's read bit to the required
         // 0600, so the mode alone must cause the refusal.
         fs::permissions(root / "boot.key", fs::perms(0640));
         c.Bootstrap.Enabled = true;
         c.Bootstrap.SecretKeyFile = (root / "boot.key").string();
       },
       "Unable to load Bootstrap.SecretKeyFile: Bootstrap key file mode must be 0600: {root}/boot.key"},
      {"smtp without host", [](Configuration& c, auto&) { ASSERT_TRUE(c.Server.EmailProvider.UnmarshalText("smtp")); },
       "SMTP.Host must be configured"},
      {"smtp password and integration",
       [](Configuration& c, auto&) {
         ASSERT_TRUE(c.Server.EmailProvider.UnmarshalText("SMTP"));
         // Without a host this row would stop at the message of the row before it.
         c.SMTP.Host = "mail";
         c.SMTP.OAuthIntegration = "guid";
         c.SMTP.Password.SetValue("p");
       },
       "SMTP.Password and SMTP.OAuthIntegration cannot both be set"},
      {"smtp integration while integrations are off",
       [](Configuration& c, auto&) {
         ASSERT_TRUE(c.Server.EmailProvider.UnmarshalText("SMTP"));
         c.SMTP.Host = "mail";
         c.SMTP.OAuthIntegration = "guid";
         // No password is set here, so the conflict of the previous row cannot hide this one.
         c.Applications.OAuthIntegrationsEnabled = false;
       },
       "SMTP.OAuthIntegration requires Applications.OAuthIntegrationsEnabled to be true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolution changes the record in place, so a used one would carry defaults and the previous
    // row's setting into this row.
    cfg_ = fresh();
    c.setup(*cfg_, root_);
    Status st = resolve();
    ASSERT_FALSE(st.has_value());
    std::string want = c.want;
    // The temporary path is known only at run time, so a row writes {root} for it. The 6 is the
    // length of that marker: "{root}/boot.key" becomes the real path of boot.key. Only the first
    // marker is replaced.
    if (size_t at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root_.string());
    EXPECT_EQ(st.error().Message(), want);
    // A row that fails late may already have created the data directory. Removing it gives the
    // next row the same empty start, and a directory that was never made is no error for
    // remove_all.
    fs::remove_all(root_ / "data");
  }
}

// An unset concurrency starts at 10 and is lowered to one less than the processors, but not below
// 1: 4 processors give 3, and 1 gives 1. The configured 2 and 0 come back as they were set.
TEST_F(ResolveTest, ScheduledReportsAreCappedByTheProcessorsOfTheHost) {
  struct Case {
    // An empty optional stands for a setting left out, which is different from an explicit 0 that
    // turns scheduled reports off.
    std::optional<int64_t> configured;
    int cpus;
    int64_t want;
    // Empty means that no capping line may be logged.
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, 4, 3, "Capping Applications.ScheduleConcurrency from 10 to 3 based on 4 available CPUs"},
      {std::nullopt, 1, 1, "Capping Applications.ScheduleConcurrency from 10 to 1 based on 1 available CPUs"},
      {2, 16, 2, ""},
      {0, 4, 0, "Execution of scheduled reports is disabled because Applications.ScheduleConcurrency is set to zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpus);
    // Needed for the row that expects silence: the capping lines of the rows before it would
    // otherwise still be in the buffer.
    out_->Reset();
    // The data directory stays between these rows, so from the second row on resolution also has
    // to accept an existing hierarchy.
    cfg_ = fresh();
    cfg_->Applications.ScheduleConcurrency = c.configured;
    // The count is captured by value because numCPU keeps the function after this iteration is
    // over.
    numCPU = [n = c.cpus] { return n; };
    ASSERT_TRUE(resolve()) << out_->Text();
    EXPECT_EQ(cfg_->Applications.ScheduleConcurrency, c.want);
    if (c.message.empty()) {
      EXPECT_FALSE(logged("Capping")) << out_->Text();
    } else {
      EXPECT_TRUE(logged(c.message)) << out_->Text();
    }
  }
}

// Feeds in values that resolution must complete, tidy or switch off rather than refuse, then reads
// the results from the same record.
TEST_F(ResolveTest, AResolvedServerRecordHoldsItsDerivedValues) {
  // With API keys off, the environment default on the next line has nothing to hand out and must
  // be switched off with a log line.
  cfg_->Authentication.APIKeyAuth = false;
  cfg_->Applications.DefaultAPIKeyEnv = true;
  cfg_->Server.ServerName = "Orvane Halyard vX.Y.Z-NNNN";
  // Three entries go in and two come out: the blank one is dropped and the others lose their outer
  // spaces.
  cfg_->Server.CustomHeaders = StringSliceType({"  X-A: 1 ", "   ", "X-B: 2"});
  cfg_->Applications.MostPermissiveAccessType = AccessType("logged_in");
  // An empty administrator type must take over the general one, here logged_in, instead of failing
  // the comparison between the two.
  cfg_->Applications.AdminMostPermissiveAccessType = AccessType("");
  // Customised reports cannot stay on when on-demand reports are off, so the next setting must end
  // up false.
  cfg_->Applications.ViewerOnDemandReports = false;
  cfg_->Applications.ViewerCustomizedReports = true;
  // A relative socket path has to come back as project::Path gives it.
  cfg_->HTTP.UnixDomainSocket = "run/http.sock";
  cfg_->Git.Executable = "/nonexistent/git";
  cfg_->Authorization.PublishersCanManageRunAs = true;
  ASSERT_TRUE(cfg_->Server.EmailProvider.UnmarshalText("SMTP"));
  cfg_->SMTP.Host = "mail";
  cfg_->SMTP.OAuthIntegration = "guid";
  // SMTP.User is left alone here; the check below expects it to be filled from this address.
  cfg_->Server.SenderEmail = "halyard@example.com";
  cfg_->Bootstrap.Enabled = true;
  cfg_->Bootstrap.SecretKey = kBootstrapKey;

  // Called directly rather than through resolve(), because the returned runner is needed at the
  // end.
  auto runner = cfg_->Resolve();
  ASSERT_TRUE(runner.has_value()) << runner.error().Message() << out_->Text();
  const Configuration& c = *cfg_;

  EXPECT_EQ(c.Authentication.Name, "Orvane Halyard");
  EXPECT_FALSE(c.Applications.DefaultAPIKeyEnv);
  EXPECT_TRUE(logged("Disabling Applications.DefaultAPIKeyEnv, as API key authentication is disabled."));
  EXPECT_EQ(c.Server.ServerName, project::ServerFullDisplayName());
  EXPECT_EQ(c.Server.CustomHeaders.Get(), (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
  EXPECT_EQ(c.Applications.AdminMostPermissiveAccessType.String(), "logged_in");
  EXPECT_FALSE(c.Applications.ViewerCustomizedReports);
  EXPECT_EQ(c.HTTP.UnixDomainSocket, project::Path("run/http.sock"));
  EXPECT_EQ(c.OpenTelemetry.CollectorBindHost, "127.0.0.1");
  EXPECT_EQ(c.SMTP.ClientAddress, c.Server.NodeName);
  EXPECT_EQ(c.SMTP.User, "halyard@example.com");
  EXPECT_EQ(c.Applications.Pandoc211Dir, project::Path("ext/pandoc/2.16"));
  // The effect of PublishersCanManageRunAs is looked up in the role privileges, not in the record.
  EXPECT_TRUE(auth::RoleHasPrivilege(auth::authroles::AuthRole("publisher"), auth::AuthPrivilege::EditRunAs));

  // A broken git only takes git away.
  EXPECT_FALSE(c.Git.Available);
  EXPECT_TRUE(logged("Warning: Disabling Git support due to an error encountered while validating Git requirements: "));

  // Keys: the default key file was made, and the crypter holds that key alone.
  ASSERT_NE(c.Crypter(), nullptr);
  EXPECT_FALSE(c.Crypter()->SecondaryKeyId().has_value());
  // Sealing and opening through the record shows that the key made during resolution is usable,
  // not merely present.
  auto sealed = c.EncryptWithKey("secret");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*c.DecryptWithKey(*sealed), "secret");
  // The stored secret is the decoded key and not its text: 44 base64 characters become 32 bytes.
  EXPECT_EQ(std::string(c.JWTSecretKey().begin(), c.JWTSecretKey().end()), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(logged("Loaded Bootstrap.SecretKey successfully"));

  // No SQLite directory was configured, so it follows the database directory. Both file names come
  // from the database name: halyard gives halyard.db and halyard-instrumentation.db.
  EXPECT_EQ(c.SQLite.Dir, c.Database.Dir);
  EXPECT_EQ(c.SQLite.dbPath, (root_ / "data/db/halyard.db").string());
  EXPECT_EQ(c.SQLite.instrumentationDbPath, (root_ / "data/db/halyard-instrumentation.db").string());

  // The visibility repairs wait in the runner.
  ASSERT_TRUE((*runner)->Run(Context::Background()));
  // The line is looked for after the run, so it shows that the repair was queued and also
  // finished.
  EXPECT_TRUE(logged("Configuration task: Git repository cache visibility: complete"));
}

TEST_F(ResolveTest, APreviousKeyJoinsTheCrypterAndABootstrapFileIsRead) {
  auto previous = keysmith::crypt::NewKey();
  const fs::path old = root_ / "old.key";
  // The key file holds the key as hexadecimal text.
  std::ofstream(old) << previous->HexString();
  fs::permissions(old, fs::perms(0600));
  cfg_->Server.PreviousEncryptionKeyFile = old.string();
  const fs::path boot = root_ / "boot.key";
  // The line break at the end must not become part of the key; the size check below would then not
  // give 32.
  std::ofstream(boot) << kBootstrapKey << "\n";
  // The mode is required: a bootstrap key file that is open to its group is refused.
  fs::permissions(boot, fs::perms(0600));
  cfg_->Bootstrap.Enabled = true;
  cfg_->Bootstrap.SecretKeyFile = boot.string();

  ASSERT_TRUE(resolve()) << out_->Text();
  ASSERT_NE(cfg_->Crypter(), nullptr);
  ASSERT_TRUE(cfg_->Crypter()->SecondaryKeyId().has_value());
  // The previous key must take the second place, beside the key that resolution made for itself.
  EXPECT_EQ(cfg_->Crypter()->SecondaryKeyId()->Fingerprint, previous->Fingerprint());
  // A secret sealed under the previous key still opens.
  auto sealed = previous->Encrypt("old secret");
  ASSERT_TRUE(sealed.has_value());
  // The new primary key did not seal this text, so opening it proves that the secondary key is
  // used.
  EXPECT_EQ(*cfg_->DecryptWithKey(*sealed), "old secret");
  EXPECT_EQ(cfg_->JWTSecretKey().size(), 32u);
  EXPECT_TRUE(logged("Loaded Bootstrap.SecretKeyFile successfully"));
}

// The engine refuses to run as root, so its resolution runs in a forked
// child that has become the throw-away account; the child reports a mismatch
// on standard error and in its exit status.
TEST_F(ResolveTest, TheEngineSkipsServerStepsAndDerivesSQLitePathsOnlyWithADirectory) {
  const struct passwd* pw = ::getpwnam(runAs_.c_str());
  ASSERT_NE(pw, nullptr);
  // getpwnam returns static storage that a later lookup may overwrite, so both ids are copied out
  // before the fork.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  auto body = [&] {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Status 3 tells a failed switch apart from a mismatch, which ends with 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) std::_Exit(3);
    // Changes the edition of the child alone; the parent keeps its own.
    project::SetEditionEngine();
    // Ends the child at the first mismatch. A gtest assertion would be recorded only in the
    // child's copy of the test state and never reach the parent; standard error is unbuffered, so
    // the message survives _Exit.
    auto check = [](bool ok, const std::string& what) {
      if (!ok) {
        std::fprintf(stderr, "mismatch: %s\n", what.c_str());
        std::_Exit(1);
      }
    };
    auto engine = *NewDefaultConfiguration();
    engine->SetLogger(NewTestLogger(out_));
    // The server refuses an empty provider, so a successful resolution shows that this check is
    // skipped in the engine.
    engine->Authentication.Provider = AuthProvider("");
    auto r = engine->Resolve();
    check(r.has_value(), r ? "" : r.error().Message() + out_->Text());
    // No server-only check ran, no directory was made, no key was loaded.
    check(!engine->Applications.ScheduleConcurrency.has_value(), "concurrency left unset");
    check(engine->Crypter() == nullptr, "no crypter");
    check(engine->SQLite.dbPath.empty() && engine->SQLite.instrumentationDbPath.empty(), "no SQLite paths");

    auto withDir = *NewDefaultConfiguration();
    withDir->SetLogger(NewTestLogger(out_));
    // Only the derived paths are compared: the name content gives content.db and
    // content-instrumentation.db below this directory.
    withDir->SQLite.Dir = (root_ / "engine-db").string();
    withDir->SQLite.Name = "content";
    auto r2 = withDir->Resolve();
    check(r2.has_value(), r2 ? "" : r2.error().Message());
    check(withDir->SQLite.dbPath == (root_ / "engine-db/content.db").string(), withDir->SQLite.dbPath);
    check(withDir->SQLite.instrumentationDbPath == (root_ / "engine-db/content-instrumentation.db").string(),
          withDir->SQLite.instrumentationDbPath);
    // Returning instead would let the child carry on as a second copy of the test program.
    std::_Exit(0);
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each path through body ends in _Exit, so what follows runs in the parent only.
  if (child == 0) body();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

}  // namespace
}  // namespace halyard::config
