/*
 * Runs the sender endpoint against a real store and rendering directories, with a mail sender that
 * keeps the mails in memory. The fixture gives public_ an active rendering with an output file,
 * and serveWithMail puts the recording factory into the services before serving. Tests then send
 * requests as different users and compare the reply with the recorded mails, the stored sends and
 * the audit log. Recorded mails pile up over a whole test, so a check at the end covers each
 * request before it.
 */
#include "api/variants/sender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/variants/testing/variants_fixture.h"
#include "mailsender/message.h"
#include "mailsender/sender.h"
#include "reports/output.h"
#include "store/email_sends.h"
#include "store/feature_usage.h"
#include "store/renderings.h"
#include "util/fmt.h"

namespace halyard::api::variants {
namespace {

namespace fs = std::filesystem;
using router::testing::APICodeOf;
using router::testing::Reply;

struct sentMail {
  std::string subject, to;
  std::vector<std::string> attachments;
};

// Records every mail instead of delivering it.
class recordingSender final : public mailsender::MailSender {
 public:
  bool IsConfigured() const override { return configured; }
  // Keeps the first value of the Bcc header as the recipient, since that is where the tests look
  // for addresses. A header that is not there is recorded as an empty string instead of being
  // indexed.
  Status Send(const Context&, const mailsender::Message& m) const override {
    std::lock_guard lock(mu);
    const auto subject = m.GetHeader("Subject"), to = m.GetHeader("Bcc");
    mails.push_back({subject.empty() ? "" : subject[0], to.empty() ? "" : to[0], m.Attachments()});
    return Ok();
  }
  // Drops the mail and does not call the callback, so a mail sent by this route would show up in
  // the tests as not sent.
  void SendAsync(const Context&, std::shared_ptr<const mailsender::Message>,
                 std::function<void(const Error&)>) const override {}

  bool configured = true;
  // Mutable because Send is const in the interface but has to record.
  mutable std::mutex mu;
  mutable std::vector<sentMail> mails;
};

// Create hands out the same sender each time, so a test can read its mails, or switch configured
// off, while the server is already running.
class recordingFactory final : public mailsender::MailSenderFactory {
 public:
  std::shared_ptr<const mailsender::MailSender> Create() const override { return sender; }
  std::shared_ptr<recordingSender> sender = std::make_shared<recordingSender>();
};

class VariantSenderTest : public testing::VariantRecordTest {
 protected:
  void SetUp() override {
    VariantRecordTest::SetUp();
    cfg_->Server.Address = "https://halyard.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    ASSERT_TRUE(store_->Exec("UPDATE users SET email = username || '@example.com'"));
    // Mode 7 passes the endpoint's static report check; a later test sets mode 1 to be refused
    // with code 39.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET app_mode = 7, title = 'Sales' WHERE id = ?"), app_.Id));
    viewer_.Email = "vic@example.com";
    rendering_ = rendered(public_);
  }
  // Stores the row first because the directory name needs its id, then writes the output and its
  // .index and activates the rendering. The variant is read back so that the caller's copy knows
  // its active rendering. dir_ moves to the newest rendering, so after a second call index()
  // writes there and no longer to the first one.
  store::Rendering rendered(store::Variant& v) {
    store::Rendering r;
    r.AppId = v.AppId;
    r.VariantId = v.Id;
    r.RenderTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_TRUE(store::CreateRendering(*store_, r));
    dir_ = reports::GetRenderingDir(v.AppId, v.Id.Int64(), r.Id.Int64());
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/index.html") << "<p>sales</p>";
    index("index.html");
    EXPECT_TRUE(store::ActivateRendering(*store_, r));
    v = store::GetVariant(*store_, v.Id).value();
    return r;
  }
  // Replaces the whole .index file. The temporary stream closes at the end of the statement, so
  // the name is on disk before the next request.
  void index(const std::string& name) { std::ofstream(dir_ + "/.index") << name << "\n"; }
  void serveWithMail() {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->msf = mail_;
    Serve(*services);
  }
  Reply send(const store::UserRecord& as, const store::Variant& v, const std::string& query) {
    return call(as, "POST", at(v) + "/sender" + query);
  }
  const std::vector<sentMail>& mails() const { return mail_->sender->mails; }

  std::shared_ptr<recordingFactory> mail_ = std::make_shared<recordingFactory>();
  store::Rendering rendering_;
  std::string dir_;
};

TEST_P(VariantSenderTest, AViewerMailsThemselfTheRenderingWithItsOutputAndTheSendIsRecorded) {
  serveWithMail();
  Reply r = send(viewer_, public_, "?email=me");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_NE(mails()[0].subject.find("Sales (Q4)"), std::string::npos) << mails()[0].subject;
  EXPECT_NE(mails()[0].to.find("vic@example.com"), std::string::npos) << mails()[0].to;
  // The attachment is the file that .index names, given by its full path in the rendering
  // directory.
  EXPECT_EQ(mails()[0].attachments, std::vector<std::string>{dir_ + "/index.html"});
  auto sends = store::ListEmailSendsByRendering(*store_, rendering_.Id);
  ASSERT_TRUE(sends && sends->size() == 1u);
  EXPECT_EQ(sends->front().SendSource, "manual");
  EXPECT_EQ(sends->front().SenderUserGuid.GUID.String(), viewer_.Guid.String());
  EXPECT_EQ(sends->front().Recipients, std::vector<store::GUID>{viewer_.Guid});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_sender'"), 1);

  // A site's rendering goes without its output.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET content_category = 'site' WHERE id = ?"), app_.Id));
  ASSERT_EQ(send(viewer_, public_, "?email=me").status, 200);
  ASSERT_EQ(mails().size(), 2u);
  EXPECT_TRUE(mails()[1].attachments.empty());
}

TEST_P(VariantSenderTest, EveryMailTheMetadataListsGoesOutAndIsAudited) {
  // Only the second mail turns its attachment off. The first and third leave that key out, and the
  // third is checked below to still carry the file.
  std::ofstream(dir_ + "/.output_metadata.json")
      << R"({"hlx_email_version":2,"emails":[{"email_id":1,"subject":"one"},)"
      << R"({"email_id":2,"subject":"two","send_report_as_attachment":false},{"email_id":3,"subject":"three"}]})";
  serveWithMail();
  Reply r = send(editor_, public_, "?email=me");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(mails().size(), 3u);
  EXPECT_NE(mails()[1].subject.find("two"), std::string::npos) << mails()[1].subject;
  EXPECT_TRUE(mails()[1].attachments.empty());
  EXPECT_EQ(mails()[2].attachments.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_sender'"), 3);
  auto used = store::GetFeatureUsage(*store_, "custom_email");
  ASSERT_TRUE(used) << used.error().Message();
  // The hour is a loose bound: it shows that this run marked the feature without depending on
  // exact clock values.
  EXPECT_GT(used->LastUsedTime, std::chrono::system_clock::now() - std::chrono::hours(1));
}

// The cases follow the order of the checks: the query in Setup, the role in Authorize, then
// Handle. default_ has no active rendering and gives 59, a rendering of another variant gives 116,
// and "all" ends in 200, the code for no mail sent.
TEST_P(VariantSenderTest, RequestsAreJudgedInOrderAndNothingIsSentOnAFailure) {
  store::Variant other = stored(app_.Id, "other", false, store::VisibilityPublic, owner_.Id);
  const store::Rendering foreign = rendered(other);
  serveWithMail();
  struct Case {
    const store::UserRecord* who;
    const store::Variant* variant;
    std::string query;
    int status, code;
  } cases[] = {
      {&viewer_, &public_, "", 400, 12},
      {&viewer_, &public_, "?email=nobody", 500, 0},
      {&viewer_, &public_, "?email=none", 500, 0},
      {&viewer_, &public_, "?email=collaborators", 403, 22},
      {&editor_, &default_, "?email=me", 400, 59},
      {&editor_, &public_, Sprintf("?email=me&rendering_id=%d", foreign.Id.Int64()), 400, 116},
      {&editor_, &public_, "?email=all", 400, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = send(*c.who, *c.variant, c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
  }
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET app_mode = 1 WHERE id = ?"), app_.Id));
  EXPECT_EQ(APICodeOf(send(editor_, public_, "?email=me")), 39);
  // The app is still in mode 1 here, so getting 89 and not 39 shows that the sender is checked
  // before the app's mode.
  mail_->sender->configured = false;
  EXPECT_EQ(APICodeOf(send(editor_, public_, "?email=me")), 89);
  EXPECT_TRUE(mails().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_sends"), 0);
}

TEST_P(VariantSenderTest, AnOutputNameOutsideTheRenderingIsNeverMailed) {
  const std::string outside = TempDir() + "/secret.txt";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, dir_ + "/link.html");
  fs::create_directories(dir_ + "/sub");
  serveWithMail();
  // In turn: a relative path that climbs out, an absolute path, a link inside the directory to a
  // file outside it, a directory, and a name with no file behind it.
  for (const std::string& name : {std::string("../../secret.txt"), outside, std::string("link.html"),
                                  std::string("sub"), std::string("missing.html")}) {
    SCOPED_TRACE(name);
    index(name);
    Reply r = send(viewer_, public_, "?email=me");
    // A plain failure with an empty body, so the reply says nothing about the path that was
    // refused.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(mails().empty());
}

// The TEST_P bodies above run only through this instantiation.
HALYARD_INSTANTIATE_BACKENDS(VariantSenderTest);

}  // namespace
}  // namespace halyard::api::variants
