#include "reports/report_action.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/providers/password/password.h"
#include "branding/branding.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/runners/errors.h"
#include "logger/debug/regions.h"
#include "mailsender/sender.h"
#include "reports/internal/report_action.h"
#include "reports/output.h"
#include "reports/recipients/recipients.h"
#include "store/email_sends.h"
#include "store/subscriptions.h"
#include "store/testing/report_test_fixture.h"
#include "util/testing/fs.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;

// Composes each message as a real sender does and keeps it; fails the send
// when asked to, after composing.
class capturingSender final : public mailsender::MailSender {
 public:
  bool IsConfigured() const override { return configured; }
  // The steps are ordered so that a failed send can be told from one never tried: a message that
  // cannot be exported leaves no trace, a send refused through fail leaves its trigger but no
  // message, and a good one leaves both.
  Status Send(const Context& ctx, const mailsender::Message& message) const override {
    auto parsed = message.Export();
    if (!parsed) return Unexpected(parsed.error());
    std::lock_guard lock(mu);
    // Only the first attribute on the context is read, so the trigger has to be put there first; a
    // context without attributes still adds an entry, keeping one per composed message.
    const auto* attrs = ctx.Value(mailsender::emailAttributesCtxKey);
    triggers.push_back(attrs && !attrs->empty() ? attrs->front().Value.AsString() : "");
    if (fail) return Unexpected(errors::New("connection refused"));
    sent.push_back(*parsed);
    return Ok();
  }
  void SendAsync(const Context& ctx, std::shared_ptr<const mailsender::Message> message,
                 std::function<void(const Error&)> callback) const override {
    // The send runs on the caller's thread, and the callback is called before the return and only
    // on failure.
    if (Status s = Send(ctx, *message); !s && callback) callback(s.error());
  }
  bool fail = false;
  bool configured = true;
  // Send is const in the interface, hence the mutable members. The lock covers the writes made
  // while sending; the tests read the vectors directly once the action has returned.
  mutable std::mutex mu;
  mutable std::vector<mailsender::ParsedMessage> sent;
  mutable std::vector<std::string> triggers;
};

class senderFactory final : public mailsender::MailSenderFactory {
 public:
  // Hands out the same sender at each call, so flags set by a test reach the action and its
  // messages come back to the test.
  std::shared_ptr<const mailsender::MailSender> Create() const override { return sender; }
  std::shared_ptr<capturingSender> sender = std::make_shared<capturingSender>();
};

// Every message of the job log.
class keptLines final : public job::jogger::ListeningLogger, public std::enable_shared_from_this<keptLines> {
 public:
  // Returning this same object keeps lines logged through a derived logger in the one list.
  // shared_from_this throws unless a shared_ptr owns the object, which is why the fixture creates
  // it with make_shared.
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override { return shared_from_this(); }
  // Stores the formatted text and drops the level, so an expected line is compared without any
  // level prefix.
  void Logv(zqlog::Level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(mu_);
    lines_.push_back(VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
  // Matches a whole line exactly, not a part of one; to look for a fragment, search the result of
  // all().
  bool has(std::string_view line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The file name may be written with or without quotes in the part's header, so both forms count as
// attached.
bool attachesFile(const mailsender::ParsedMessage& m, std::string_view name) {
  return m.body.find(Sprintf("filename=\"%s\"", name)) != std::string::npos ||
         m.body.find(Sprintf("filename=%s", name)) != std::string::npos;
}

class ReportAction : public store::testing::ReportTest {
 protected:
  // The base fixture must run first, since the store, app, default variant and owner used below
  // come from it.
  void SetUp() override {
    ReportTest::SetUp();
    // Kept before SetConfig replaces it, because TearDown has to put it back for the tests that
    // follow in the same process.
    previous_ = config::Config();
    cfg_ = config::NewDefaultConfiguration().value();
    cfg_->Server.DataDir = tmp_.path();
    cfg_->Applications.outputDir = tmp_ / "reports";
    cfg_->Server.Address = "https://reports.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    config::SetConfig(cfg_);
    SetUserEmail(owner_, "owner@example.com");
    subscriber_ = MakeMailUser("subscriber");
    ASSERT_TRUE(store::CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, subscriber_.PrincipalId, true));
    auto provider = auth::providers::password::NewAuthProvider(store_, nullptr);
    ASSERT_TRUE(provider) << provider.error().Message();
    deps_.branding = branding::NewService();
    deps_.store = store_;
    deps_.msf = factory_;
    deps_.recipientsService =
        recipients::NewService(zqlog::NewDebugLogger(logger::debug::Recipients), store_, *provider);
    control_.Source.Name = "report";
    control_.Source.AppId = app_.Id;
    control_.Source.AppGuid = app_.Guid.String();
    control_.Source.BundleId = store::storetypes::BundleId(5);
    control_.Source.VariantId = default_.Id;
    control_.Reason = "requested";
    control_.Activate = true;
    control_.Email = true;
    // Connects the captured lines to the action's logger; without this listener has() would find
    // nothing.
    log_->AddListener(job::jogger::NewListener(lines_, {"system", "stdout", "stderr"}));
  }
  void TearDown() override {
    config::SetConfig(previous_);
    ReportTest::TearDown();
  }

  // A finished render's private output in the variant's directory.
  std::string output(const std::string& index = "index.html") {
    // The counter gives each call its own directory, temp.output.0, then temp.output.1 and so on,
    // so a test can publish several renderings of one variant.
    const std::string dir = GetVariantOutputDir(app_.Id, default_.Id.Int64()) + "/temp.output." +
                            std::to_string(counter_++);
    fs::create_directories(dir);
    std::ofstream(dir + "/index.html") << "<html>rendered</html>";
    // The .index file names the main output file. Since index.html is written whatever the
    // argument, a test can name another main file without changing the rest of the output.
    std::ofstream(dir + "/.index") << index << "\n";
    return dir;
  }
  // Builds a new action on each call, so changes a test made to control_ since the last one take
  // effect. The job key and the two-second duration are fixed here and checked again on the stored
  // rendering.
  Status succeed(const std::string& dir, bool prohibit = false) {
    return newReportAction(deps_, control_, log_, prohibit)
        ->continueSuccess(Context::Background(), store::storetypes::JobKey("job7"), dir,
                          std::chrono::system_clock::now(), Duration(std::chrono::seconds(2)));
  }
  std::vector<store::Rendering> renderings() { return *store::ListVariantRenderings(*store_, default_.Id); }
  const std::vector<mailsender::ParsedMessage>& sent() const { return factory_->sender->sent; }

  util::testing::TempDir tmp_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  store::UserRecord subscriber_;
  std::shared_ptr<senderFactory> factory_ = std::make_shared<senderFactory>();
  reportMailDeps deps_;
  ExecutionControl control_;
  std::shared_ptr<keptLines> lines_ = std::make_shared<keptLines>();
  std::shared_ptr<job::jogger::Logger> log_ = job::jogger::NewLogger();
  int counter_ = 0;
};

TEST_P(ReportAction, ActivateAndEmailDecideWhatBecomesOfAPublishedRendering) {
  struct Case {
    bool activate, email;
    bool wantActive;
    size_t wantMails;
  };
  // The first row shows that mail depends on activation too: with activate false and email true
  // the rendering is published, but nothing is mailed.
  for (const Case& c : std::vector<Case>{{false, true, false, 0}, {true, false, true, 0}, {true, true, true, 1}}) {
    SCOPED_TRACE(Sprintf("activate %v email %v", c.activate, c.email));
    // Clears the messages but not the triggers, which is why the trigger is checked with back()
    // below.
    factory_->sender->sent.clear();
    control_.Activate = c.activate;
    control_.Email = c.email;
    const std::string dir = output();
    // Renderings of earlier rows stay in the store, so the count is compared with the one just
    // before this publish.
    const auto before = renderings().size();
    ASSERT_TRUE(succeed(dir)) << lines_->all();
    const auto all = renderings();
    ASSERT_EQ(all.size(), before + 1);
    const store::Rendering& r = all.back();
    EXPECT_EQ(r.JobKey.String, "job7");
    EXPECT_EQ(r.BundleId.Int64, 5);
    // The two seconds passed by succeed() are stored as nanoseconds.
    EXPECT_EQ(r.RenderDuration, 2'000'000'000);
    EXPECT_FALSE(fs::exists(dir));
    const std::string placed = GetRenderingDir(app_.Id, default_.Id.Int64(), r.Id.Int64());
    EXPECT_EQ(*GetOutputFileName(placed), "index.html");
    // The rendering belongs to the server alone now.
    EXPECT_EQ(fs::status(placed).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    auto variant = store::GetVariant(*store_, default_.Id);
    ASSERT_TRUE(variant);
    // Validity is tested together with the id, so the row that does not activate passes whether
    // the variant has no active rendering or a different one.
    EXPECT_EQ(variant->ActiveRenderingId.Valid && variant->ActiveRenderingId.Int64 == r.Id.Int64(), c.wantActive);
    ASSERT_EQ(sent().size(), c.wantMails);
    EXPECT_TRUE(lines_->has("Completed requested execution"));
    if (c.wantMails == 0) continue;
    EXPECT_TRUE(attachesFile(sent()[0], "index.html"));
    // The report name is the subject a file does not replace.
    EXPECT_NE(sent()[0].header.at("Subject")[0].find("report"), std::string::npos);
    EXPECT_EQ(factory_->sender->triggers.back(), "report.completion");
    // A mail handed to the sender leaves one record under the rendering's id, with its outcome,
    // source and recipients.
    auto sends = store::ListEmailSendsByRendering(*store_, r.Id);
    ASSERT_TRUE(sends);
    ASSERT_EQ(sends->size(), 1u);
    EXPECT_TRUE((*sends)[0].Success);
    EXPECT_EQ((*sends)[0].SendSource, "scheduled");
    EXPECT_FALSE((*sends)[0].Recipients.empty());
  }
}

TEST_P(ReportAction, VersionTwoMetadataMailsEachEntryInTurn) {
  const std::string dir = output();
  // Extra files and metadata must be in place before succeed(), because publishing takes the
  // directory away.
  std::ofstream(dir + "/extra.csv") << "a,b\n";
  // The three entries cover a suppressed mail, one that swaps the report for its own attachment,
  // and one with defaults, which carries the report.
  std::ofstream(dir + "/.output_metadata.json") << R"({"hlx_email_version":2,"emails":[
      {"subject":"first","suppress_scheduled":true},
      {"subject":"second","attachments":["extra.csv"],"send_report_as_attachment":false},
      {"subject":"third"}]})";
  ASSERT_TRUE(succeed(dir)) << lines_->all();
  // The position counts all entries, suppressed ones included, while the closing line counts only
  // mails sent: here 2/3 is the first mail to go out, and the total is 2.
  EXPECT_TRUE(lines_->has("Email 1/3 suppressed: suppress_scheduled = true")) << lines_->all();
  EXPECT_TRUE(lines_->has("Email 2/3 sent successfully"));
  EXPECT_TRUE(lines_->has("All 2 emails sent successfully"));
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_NE(sent()[0].header.at("Subject")[0].find("second"), std::string::npos);
  EXPECT_TRUE(attachesFile(sent()[0], "extra.csv"));
  EXPECT_FALSE(attachesFile(sent()[0], "index.html"));
  EXPECT_TRUE(attachesFile(sent()[1], "index.html"));

  // A site or project render never carries its output.
  factory_->sender->sent.clear();
  const std::string site = output();
  // The entry asks for the report explicitly, which shows that the prohibition passed to the
  // action outranks the metadata.
  std::ofstream(site + "/.output_metadata.json") << R"({"hlx_email_version":2,"emails":[
      {"send_report_as_attachment":true}]})";
  ASSERT_TRUE(succeed(site, true));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_FALSE(attachesFile(sent()[0], "index.html"));
}

TEST_P(ReportAction, AMainFileNamedOutsideTheOutputIsNeverMailed) {
  fs::create_directories(tmp_ / "elsewhere");
  // The link's target really exists, so the refusal cannot come from a missing file.
  std::ofstream(tmp_ / "elsewhere/secret.txt") << "server only";
  // A relative path, an absolute path and a link. The link's name lies inside the output directory
  // and only its target is outside, so comparing names alone would let it through.
  for (const std::string& index : {std::string("../../../../etc/passwd"), std::string("/etc/passwd"),
                                   std::string("link.html")}) {
    SCOPED_TRACE(index);
    factory_->sender->sent.clear();
    const std::string dir = output(index);
    if (index == "link.html") fs::create_symlink(tmp_ / "elsewhere/secret.txt", dir + "/link.html");
    // The render itself succeeds; only its mail is refused.
    ASSERT_TRUE(succeed(dir));
    EXPECT_TRUE(sent().empty());
    // The log gives the name as .index has it, not the resolved path, so each round expects a
    // different line even though the log is never cleared.
    EXPECT_TRUE(lines_->has("Unable to email the requested content: attachment is not in the output directory: " +
                            index))
        << lines_->all();
  }
}

TEST_P(ReportAction, AMailWithoutAnyAddressIsSkipped) {
  // Without a WHERE clause this changes the owner and the subscriber alike. Rebind puts the
  // placeholder into the form the backend expects.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET email = ?"), ""));
  ASSERT_TRUE(succeed(output()));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(lines_->has("Email 1/1 skipped: no recipients")) << lines_->all();
  EXPECT_TRUE(lines_->has("No emails sent: all emails were skipped or suppressed."));
  // A skipped mail never reaches the sender, so nothing is recorded for it.
  EXPECT_TRUE(store::ListEmailSendsByRendering(*store_, renderings().back().Id)->empty());
}

TEST_P(ReportAction, AFailedSendIsRecordedAndLeavesTheRenderDone) {
  // The message is still composed before the send fails, so the failure is one of delivery, and
  // the render must report success regardless.
  factory_->sender->fail = true;
  ASSERT_TRUE(succeed(output()));
  const store::Rendering r = renderings().back();
  auto sends = store::ListEmailSendsByRendering(*store_, r.Id);
  ASSERT_TRUE(sends);
  ASSERT_EQ(sends->size(), 1u);
  EXPECT_FALSE((*sends)[0].Success);
  EXPECT_TRUE(lines_->has("Unable to email the requested content: failed to send some emails: [email 1: "
                          "connection refused]"))
      << lines_->all();
}

TEST_P(ReportAction, AFailedRenderBecomesItsErrorAndAnErrorMail) {
  // Email governs only the mail of a successful render, so an error mail is still expected below.
  control_.Email = false;
  auto action = newReportAction(deps_, control_, log_, false);
  const Error failure = job::runners::NewProcessResultError(1, errors::New("exit status 1"));
  auto st = action->continueError(Context::Background(), store::storetypes::JobKey("job7"), failure, std::nullopt);
  ASSERT_FALSE(st);
  // With exit code 1 and no logged error, the process error is kept whole behind a prefix, and the
  // same text appears in the job log.
  EXPECT_EQ(st.error().Message(), "rendering exited abnormally: process exited with code 1: exit status 1");
  // The owner hears of it whatever Email says.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(factory_->sender->triggers.back(), "report.error");
  EXPECT_TRUE(lines_->has("Unable to render the requested content: " + st.error().Message()));
}

TEST_P(ReportAction, WithMailOffAFailedRenderOnlyLogsItsError) {
  factory_->sender->configured = false;
  // Nothing of the mail is even prepared: no address is needed.
  cfg_->Server.Address = "";
  config::SetConfig(cfg_);
  auto action = newReportAction(deps_, control_, log_, false);
  const Error failure = job::runners::NewProcessResultError(1, errors::New("exit status 1"));
  auto st = action->continueError(Context::Background(), store::storetypes::JobKey("job7"), failure, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(lines_->has("Unable to render the requested content: " + st.error().Message()));
  EXPECT_TRUE(lines_->has("Not emailing the error: the system has not been configured to send email"))
      << lines_->all();
  // Searches the joined log because such a line would end in a cause not known beforehand, which
  // has() could not match.
  EXPECT_EQ(lines_->all().find("Failure emailing the error"), std::string::npos) << lines_->all();
  // Checks triggers rather than sent, since a refused send would also leave sent empty.
  EXPECT_TRUE(factory_->sender->triggers.empty());
}

// Codes 13 and 15 win over a logged error and ask for a rebuild, 14 and 16 become a version error
// for R or Python, and code 1 yields the logged error if there is one, otherwise the wrapped
// process error.
TEST(TransformError, ExitStatusesFirstThenTheLoggedError) {
  const auto logged = logparser::NewLoggedError("render-r-code-error", "An error occurred while running your content.");
  struct Case {
    int exit;
    bool withLogged;
    std::string want;
    bool rebuild;
  };
  const std::vector<Case> cases = {
      {13, false, "The packages for this content are out-of-date.", true},
      {15, true, "The packages for this content are out-of-date.", true},
      {1, true, logged.Error(), false},
      {1, false, "rendering exited abnormally: process exited with code 1: exit status 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    const Error failure = job::runners::NewProcessResultError(c.exit, errors::New("exit status " + std::to_string(c.exit)));
    const Error got = transformError(failure, c.withLogged ? std::optional(logged) : std::nullopt);
    EXPECT_EQ(got.Message(), c.want);
    EXPECT_EQ(cerrors::IsRebuildError(got), c.rebuild);
  }
  for (int exit : {14, 16}) {
    SCOPED_TRACE(exit);
    // No underlying cause is given, so the exit code alone must select the version error.
    const Error got = transformError(job::runners::NewProcessResultError(exit, std::nullopt), std::nullopt);
    const auto* version = errors::As<cerrors::inconsistentVersionError>(got);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->Kind(), exit == 14 ? cerrors::RuntimeKind::R : cerrors::RuntimeKind::Python);
  }
}

// Runs each fixture test once per backend, named by BackendName; the plain TransformError test
// runs just once.
INSTANTIATE_TEST_SUITE_P(, ReportAction,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
