/*
 * Runs the rebuilding runner through real renders, with a fake build manager in place of the
 * restore and a local SMTP server to catch the mail. The fixture deploys a small document whose
 * package library is missing, so the first render asks for a restore. Each test then steers what
 * the fake does and checks the result, the number of restores, the mails received and the stored
 * renderings. The last test only asks the factory for runners and renders nothing.
 */
#include "reports/runner_factory.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/runas/run_as_fn.h"
#include "auth/providers/password/password.h"
#include "branding/branding.h"
#include "builders/builders.h"
#include "cerrors/cerrors.h"
#include "logger/debug/regions.h"
#include "mailsender/factory.h"
#include "mailsender/internal/mime_tree.h"
#include "reports/internal/render_test_fixture.h"
#include "reports/recipients/recipients.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/email_sends.h"
#include "store/renderings.h"
#include "store/subscriptions.h"
#include "store/users.h"
#include "store/variants.h"
#include "util/testing/ports.h"
#include "worker/appspec/factory.h"
#include "zqlog/logger.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using worker::apptypes::AppMode;

// Restores as the R builder does for a lock without packages: the library
// directory the render looks for appears in the bundle.
class restoringBuilds final : public builders::BuildManager {
 public:
  // Only Rebuild below has an effect; the other overrides succeed at once and leave the counter
  // alone.
  Status AsyncRebuild(const builders::BuildMetadata&, const manifest::Manifest&) override { return Ok(); }
  Status AsyncRebuildForRegistry(int64_t) override { return Ok(); }
  Status Build(builders::JobLog, const builders::BuildMetadata&, const manifest::Manifest&,
               store::BundleRecord&) override {
    return Ok();
  }
  Result<bool> Buildable(builders::JobLog, const builders::BuildMetadata&, const manifest::Manifest&) override {
    return true;
  }
  Status Rebuild(builders::JobLog, const builders::BuildMetadata& meta, const manifest::Manifest&) override {
    // Counted before the failure check, so a restore that fails is counted too.
    ++restores;
    mode = meta.AppMode();
    // Returns before the library is created, so a failed restore leaves the bundle as it was. The
    // error stays set for later calls as well.
    if (failWith) return Unexpected(*failWith);
    fs::create_directories(library);
    ::chown(library.c_str(), 65534, 65534);
    return Ok();
  }
  int restores = 0;
  AppMode mode;
  // The directory Rebuild creates. The fixture points it at the place the render looks in; a test
  // can point it elsewhere to make a restore that succeeds but doesn't help.
  std::string library;
  std::optional<Error> failWith;
};

// aiosmtpd writing each mail it receives into a maildir of the test.
class smtpServer {
 public:
  // Starts the server as a child process on a free loopback port and returns once it has had time
  // to listen.
  explicit smtpServer(std::string dir) : dir_(std::move(dir)) {
    port_ = util::testing::FreeLoopbackPort();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    pid_ = ::fork();
    // The child only calls exec. If that fails, _exit ends it at once, so it never goes on to run
    // the test program's own code or destructors.
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", "-m", "aiosmtpd", "-n", "-l", listen.c_str(), "-c",
              "aiosmtpd.handlers.Mailbox", dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 100 times 50 ms, 5 seconds in all, for the maildir to appear. Running out of
    // time raises no error here; a test would notice by its missing mails.
    for (int i = 0; i < 100 && !fs::exists(dir_ + "/new"); i++) std::this_thread::sleep_for(50ms);
    // The directory shows that the mail handler exists, not that the port accepts connections yet,
    // hence the extra pause.
    std::this_thread::sleep_for(200ms);
  }
  // Waiting after the signal reaps the child, so no server outlives its test.
  ~smtpServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // Returns the full text of each mail received so far. Nothing is removed from the maildir, so
  // counts add up over a whole test.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir_ + "/new", ec)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Collects the childless nodes depth first: a root holding A and B, where B holds C and D, gives
// A, C, D. A mail with a single part gives its root. The pointers lead into the tree, which must
// outlive them.
std::vector<const mailsender::internal::MimeNode*> leaves(const mailsender::internal::MimeNode& n) {
  if (n.Children.empty()) return {&n};
  std::vector<const mailsender::internal::MimeNode*> out;
  for (const auto& c : n.Children) {
    for (const auto* l : leaves(c)) out.push_back(l);
  }
  return out;
}

class RebuildingRender : public testing::RenderJobTest {
 public:
  void SetUp() override {
    RenderJobTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    smtp_ = std::make_unique<smtpServer>((root_ / "mail").string());
    cfg_->Server.EmailProvider = config::EmailProviderType("SMTP");
    cfg_->SMTP.Host = "127.0.0.1";
    cfg_->SMTP.Port = config::PortNumber(smtp_->port());
    cfg_->Server.SenderEmail = "halyard@example.com";

    const std::string dataDir = cfg_->Server.DataDir;
    store::SetContentSettingsSource([dataDir] { return store::ContentSettings{dataDir}; });
    owner_ = *store::GetUserRecordByPrincipalId(*store_, app_.PrincipalId);
    // Gives the content's owner a mail address before any mail is due.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET email = ? WHERE id = ?"), "owner@example.com",
                             owner_.Id));
    store::BundleRecord bundle;
    bundle.AppId = app_.Id;
    ASSERT_TRUE(store::CreateBundleRecord(*store_, bundle));
    bundleDir_ = cfg_->Applications.appsDir + "/" + std::to_string(app_.Id) + "/" + bundle.Id.String();
    fs::create_directories(bundleDir_);
    // Makes the new bundle the active one. Without it rebuild would stop at "app has no active
    // bundle and cannot be rebuilt".
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET bundle_id = ?, app_mode = ?, r_version = ?, "
                                            "r_environment_management = ? WHERE id = ?"),
                             bundle.Id.Int64(), int64_t{3}, rVersion_, true, app_.Id));
    variant_.AppId = app_.Id;
    variant_.IsDefault = true;
    variant_.Name = "default";
    variant_.CreatedTime = std::chrono::system_clock::now();
    ASSERT_TRUE(store::CreateVariant(*store_, variant_));
    // The lock names no real packages, so creating the library directory is all a restore has to
    // do.
    writeBundle({{"metadata", {{"appmode", "xdm-static"}}}},
                {{"index.Xdm", "# Weekly\n\nAll good.\n"}, {"stowaway/stowaway.lock", "Package: none\n"}});
    // The path ends in the platform and the R version, both taken from the R on this machine.
    builds_->library = bundleDir_ + "/stowaway/lib/" + platform() + "/" + rVersion_;

    auto provider = auth::providers::password::NewAuthProvider(store_, nullptr);
    ASSERT_TRUE(provider) << provider.error().Message();
    RunnerFactoryDeps d;
    d.environments = environments_;
    d.branding = branding::NewService();
    d.store = store_;
    d.ownersService = std::make_shared<worker::testing::FixedOwners>();
    d.msf = mailsender::NewMailSenderFactory(store_, nullptr, zqlog::DefaultLogger(),
                                             zqlog::NewDebugLogger(logger::debug::MailSender));
    d.recipientsService =
        recipients::NewService(zqlog::NewDebugLogger(logger::debug::Recipients), store_, *provider);
    // The test keeps its own reference to the same object, so it can steer the restore and read
    // the counter after the factory is made.
    d.buildman = builds_;
    d.asFactory = worker::appspec::NewFactory(
        zqlog::DefaultLogger(),
        [](const store::AppRecord&, int64_t) -> Result<apps::runas::RunAs> { return apps::runas::RunAs{"nobody", "nobody"}; },
        {}, false);
    d.keyProvisioner = apps::apikey::NewProvisioner(store_);
    d.runnerCtx = worker::testing::NewRunnerContext(job::runners::NewNativeRunner(store_, nullptr, nullptr, nullptr),
                                                    cfg_->Server.DataDir);
    d.sessionTLSProvider = util::crypt::NewNoOpSessionTLSProvider();
    factory_ = NewRunnerFactory(std::move(d));

    control_.Source.Name = "Weekly";
    control_.Source.AppId = app_.Id;
    control_.Source.AppGuid = app_.Guid.String();
    control_.Source.BundleId = bundle.Id;
    control_.Source.VariantId = variant_.Id;
    control_.Reason = "scheduled";
    control_.Activate = true;
    control_.Email = true;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; smtp_ is then null and the reset does nothing.
    smtp_.reset();
    // The settings source is set through a free function, not held by the fixture, so it is taken
    // back here rather than left for the next test.
    store::SetContentSettingsSource(nullptr);
    RenderJobTest::TearDown();
  }

  static std::string platform() {
    FILE* p = ::popen("/usr/bin/Rscript -e 'cat(R.version$platform)' 2>/dev/null", "r");
    char buf[128] = {};
    // A missing Rscript or no output gives an empty string.
    std::string out = p != nullptr && fgets(buf, sizeof buf, p) != nullptr ? buf : "";
    if (p != nullptr) ::pclose(p);
    return out;
  }

  // Polls for up to 5 seconds and returns early once n mails are there. It can return fewer, so
  // callers check the size themselves. Asking for one more than expected waits out the whole time
  // and so shows that no further mail comes.
  std::vector<std::string> waitForMails(size_t n) const {
    std::vector<std::string> mails;
    for (int i = 0; i < 100 && mails.size() < n; i++) {
      mails = smtp_->mails();
      if (mails.size() < n) std::this_thread::sleep_for(50ms);
    }
    return mails;
  }

  std::unique_ptr<smtpServer> smtp_;
  store::UserRecord owner_;
  store::Variant variant_;
  std::shared_ptr<restoringBuilds> builds_ = std::make_shared<restoringBuilds>();
  std::shared_ptr<RunnerFactory> factory_;
  ExecutionControl control_;
};

TEST_P(RebuildingRender, AMissingLibraryIsRestoredOnceAndTheReportMailed) {
  auto st = factory_->NewRebuildingReportRunner(log_, control_)->Run(Context::Background(), {});
  ASSERT_TRUE(st) << st.error().Message() << "\n" << lines_->text();
  EXPECT_EQ(builds_->restores, 1);
  EXPECT_EQ(builds_->mode, AppMode::XdmStatic);

  // The failed first attempt's error notice, then the one report.
  const auto mails = waitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  int reports = 0;
  for (const auto& mail : mails) {
    auto tree = mailsender::internal::ParseMimeTree(mail);
    ASSERT_TRUE(tree) << tree.error().Message();
    bool attached = false;
    for (const auto* leaf : leaves(*tree)) attached = attached || leaf->Filename == "index.html";
    // The error notice carries no index.html, so only the report gets past this line.
    if (!attached) continue;
    ++reports;
    const auto subject = mail.find("Subject: ");
    ASSERT_NE(subject, std::string::npos);
    // Cuts out the subject line alone, so the name has to be there and not just somewhere in the
    // body.
    EXPECT_NE(mail.substr(subject, mail.find('\n', subject) - subject).find("Weekly"), std::string::npos);
  }
  EXPECT_EQ(reports, 1);

  auto renderings = store::ListVariantRenderings(*store_, variant_.Id);
  ASSERT_TRUE(renderings);
  // The failed first attempt leaves no rendering behind, and of the two mails only the report is
  // recorded as a send for this one.
  ASSERT_EQ(renderings->size(), 1u);
  auto sends = store::ListEmailSendsByRendering(*store_, (*renderings)[0].Id);
  ASSERT_TRUE(sends);
  ASSERT_EQ(sends->size(), 1u);
  EXPECT_TRUE((*sends)[0].Success);
}

TEST_P(RebuildingRender, ASecondMissingLibraryIsTheResultWithoutAThirdAttempt) {
  // The restore now succeeds but fills the wrong directory, so the second render fails in the same
  // way as the first.
  builds_->library = (root_ / "elsewhere").string();
  auto st = factory_->NewRebuildingReportRunner(log_, control_)->Run(Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(cerrors::IsRebuildError(st.error()));
  EXPECT_EQ(builds_->restores, 1);
  EXPECT_NE(lines_->text().find("Error executing content: The packages for this content are out-of-date."),
            std::string::npos);
}

TEST_P(RebuildingRender, ARestoreFailureMailsTheRestorationError) {
  builds_->failWith = errors::New("restore job failed");
  auto st = factory_->NewRebuildingReportRunner(log_, control_)->Run(Context::Background(), {});
  ASSERT_FALSE(st);
  // The restore's own error is the result, not the rebuild error that led to it.
  EXPECT_EQ(st.error().Message(), "restore job failed");
  // The first attempt's error notice and the restoration's.
  const auto mails = waitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(std::count_if(mails.begin(), mails.end(),
                          [](const std::string& m) { return m.find("Environment restoration") != std::string::npos; }),
            1);
  EXPECT_TRUE(store::ListVariantRenderings(*store_, variant_.Id)->empty());

  // Without mail the restore error alone is the result.
  control_.Email = false;
  auto quiet = factory_->NewRebuildingReportRunner(log_, control_)->Run(Context::Background(), {});
  ASSERT_FALSE(quiet);
  EXPECT_NE(lines_->text().find("unable to email restore error: required services not available"),
            std::string::npos);
  // Only the render's own error notice this time.
  EXPECT_EQ(waitForMails(4).size(), 3u);

  // With mail off neither error mail is tried, whatever Email says.
  cfg_->Server.EmailProvider = config::EmailProviderType("none");
  control_.Email = true;
  auto off = factory_->NewRebuildingReportRunner(log_, control_)->Run(Context::Background(), {});
  ASSERT_FALSE(off);
  EXPECT_EQ(lines_->text().find("Failed to send restore error email"), std::string::npos) << lines_->text();
  EXPECT_EQ(lines_->text().find("Failure emailing the error"), std::string::npos) << lines_->text();
  // Still the two mails of the first run and the one of the second.
  EXPECT_EQ(smtp_->mails().size(), 3u);
}

TEST_P(RebuildingRender, RunnerSelectionFollowsModeAndSite) {
  struct Case {
    AppMode mode;
    bool site;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {AppMode::XdmStatic, false, ""},
      {AppMode::JupyterStatic, false, ""},
      {AppMode::JupyterStatic, true, "Content type does not support sites: jupyter-static"},
      {AppMode::Brisca, false, "Content type does not support rendering: brisca"},
      {AppMode::XdmStatic, true, ""},
      {AppMode::ScrivelStatic, false, ""},
      {AppMode::ScrivelStatic, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.String());
    spec_.Mode = c.mode;
    spec_.IsSite = c.site;
    auto runner = factory_->NewReportRunner(spec_, log_, control_);
    // An empty wantErr means that a runner is expected.
    if (c.wantErr.empty()) {
      EXPECT_TRUE(runner) << runner.error().Message();
    } else {
      ASSERT_FALSE(runner);
      EXPECT_EQ(runner.error().Message(), c.wantErr);
    }
  }
}

// Each test runs once per database backend.
INSTANTIATE_TEST_SUITE_P(, RebuildingRender,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
