/*
 * Tests the notifier against a real store with a mail sender that records instead of sending. The
 * fixture holds a configuration, an owner, a requester and an item; a test changes these, makes a
 * notifier over them, runs operations and inspects the recorded mails, the stored requests and the
 * log. The order matters, because some settings are read when the notifier is made and others at
 * each mail. The cases cover the content of each mail kind, who receives it, what stays stored
 * after a failure, and two requests at once.
 */
#include "api/sharing/notifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_error.h"
#include "branding/branding.h"
#include "config/configuration.h"
#include "store/permissions.h"
#include "store/testing/identity_test_fixture.h"
#include "store/variants.h"
#include "zqlog/capturing_logger.h"

namespace halyard::api::sharing {
namespace {

// Keeps each mail it is handed, with its trigger; a failing one reports
// its failure through the callback as the mail queue does.
class recordingSender final : public mailsender::MailSender {
 public:
  bool IsConfigured() const override { return configured; }
  Status Send(const Context&, const mailsender::Message&) const override { return Ok(); }
  void SendAsync(const Context& ctx, std::shared_ptr<const mailsender::Message> message,
                 std::function<void(const Error&)> callback) const override {
    // The race test sends from two threads. The recording members are mutable because SendAsync is
    // const.
    std::lock_guard lock(mu);
    const auto* attrs = ctx.Value(mailsender::emailAttributesCtxKey);
    // Takes the first attribute, as the notifier sets just one, the trigger; a context without
    // attributes records an empty string.
    triggers.push_back(attrs && !attrs->empty() ? attrs->front().Value.AsString() : "");
    mails.push_back(message);
    // Runs at once and within the call, so the log entry is there when the operation returns and
    // the test need not wait. The lock is still held, so the callback must not use this sender
    // again.
    if (fail) callback(errors::New("dial tcp 127.0.0.1:1: connection refused"));
  }
  bool configured = true;
  bool fail = false;
  mutable std::mutex mu;
  mutable std::vector<std::shared_ptr<const mailsender::Message>> mails;
  mutable std::vector<std::string> triggers;
};

class recordingFactory final : public mailsender::MailSenderFactory {
 public:
  // Hands out the same sender each time, so a test can flip configured or fail after the notifier
  // is made and still affect its next operation.
  std::shared_ptr<const mailsender::MailSender> Create() const override { return sender; }
  std::shared_ptr<recordingSender> sender = std::make_shared<recordingSender>();
};

// The values the builder set, joined; "<absent>" for a header it left out.
std::string header(const mailsender::Message& m, const std::string& name) {
  std::vector<std::string> values = m.GetHeader(name);
  if (values.empty()) return "<absent>";
  // Joined in the order they were set, so comparisons also check the order of recipients.
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// Installs its configuration process-wide through SetConfig, so tests change cfg_ and then call
// notifier() rather than passing settings in.
class NotifierTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    cfg_ = config::NewDefaultConfiguration().value();
    cfg_->Server.Address = "https://halyard.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    cfg_->Server.EmailSubjectPrefix = "[Halyard]";
    config::SetConfig(cfg_);
    owner_ = named("olga", "Olga", "Owner", "olga@example.com", "publisher");
    requester_ = named("rita", "Rita", "Requester", "rita@example.com", "viewer");
    app_ = MakeApp(owner_.PrincipalId, "sales-report");
    // The title goes into both the record and its row, so that code reading either one sees
    // "Sales".
    app_.Title = store::NullString{"Sales", true};
    auto s = store_->Exec(store_->Rebind("UPDATE apps SET title = ? WHERE id = ?"), "Sales", app_.Id);
    ASSERT_TRUE(s) << s.error().Message();
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  }
  // Clears the process-wide configuration so that the next test does not inherit this one's.
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  store::UserRecord named(const std::string& name, const std::string& first, const std::string& last,
                          const std::string& email, const std::string& role) {
    // Names and address are set on the record and in the row as well: the owner and requester are
    // passed in as records, while collaborators are loaded from the store.
    store::UserRecord u = MakeUser(name, name, role);
    u.FirstName = first;
    u.LastName = last;
    u.Email = email;
    auto s = store_->Exec(store_->Rebind("UPDATE users SET first_name = ?, last_name = ?, email = ? WHERE id = ?"),
                            first, last, email, u.Id);
    EXPECT_TRUE(s) << s.error().Message();
    return u;
  }
  // The notifier over the configuration as it is now.
  std::shared_ptr<ContentSharingNotifier> notifier() {
    // Installs cfg_ again because a test may have replaced the object it points to. Owner-only and
    // the notification addresses are copied on the next line, so they must be changed before this
    // call.
    config::SetConfig(cfg_);
    return NewContentSharingNotifier(branding::NewService(), store_, msf_);
  }
  Result<store::PermissionRequest> ask(ContentSharingNotifier& n, const std::string& role) {
    // Positional, in the order of CreateRequestArgs: owner, requester, item, role.
    return n.CreateAndNotify(logger_, {owner_, requester_, app_, role});
  }
  int64_t requestRows() {
    // Stays -1 if the query fails, which matches no expected count.
    int64_t n = -1;
    Status s = store_->Get(n, "SELECT COUNT(*) FROM permission_requests");
    EXPECT_TRUE(s) << s.error().Message();
    return n;
  }
  // A reference to the live list, read without the lock, so use it only when no send is running.
  const std::vector<std::shared_ptr<const mailsender::Message>>& mails() const { return msf_->sender->mails; }

  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<recordingFactory> msf_ = std::make_shared<recordingFactory>();
  std::shared_ptr<zqlog::CapturingLogger> logger_;
  store::UserRecord owner_, requester_;
  store::AppRecord app_;
};

TEST_P(NotifierTest, EachMailKindCarriesItsSubjectPartiesBodiesImagesAndLink) {
  store::UserRecord gus = named("gus", "Gus", "Member", "gus@example.com", "viewer");
  store::UserRecord hal = named("hal", "Hal", "Member", "hal@example.com", "viewer");
  // Has no address and stands between the two who have one, to show that such a member is left out
  // without stopping the mail to the others.
  store::UserRecord mute = named("mute", "No", "Address", "", "viewer");
  store::GroupRecord group = MakeGroup("analysts", gus);
  group.Users = std::vector<store::UserRecord>{gus, mute, hal};
  // Appears as To in the group mail, whose members go into Bcc; the mails with one recipient name
  // that person in To instead.
  cfg_->Server.EmailTo = "undisclosed@example.com";
  auto n = notifier();
  // The order is fixed: the approval needs the request stored here, and the cases below match the
  // mails by position.
  auto request = ask(*n, "viewer");
  ASSERT_TRUE(request) << request.error().Message();
  ASSERT_TRUE(n->ApproveAndNotify(logger_, {owner_.Id, requester_, app_}));
  ASSERT_TRUE(n->NotifyDirectShareGroup(logger_, {owner_, group, app_}));
  ASSERT_EQ(mails().size(), 3u);

  const std::string dashboard = "https://halyard.example.com/halyard/#/apps/" + app_.Guid.String();
  struct Case {
    // htmlHas and link are searched for in the HTML body, while the other strings must match in
    // full.
    std::string name, trigger, subject, to, bcc, replyTo, text, htmlHas, link;
  } cases[] = {
      {"request", "sharing.request", "[Halyard] Request for viewing access - Sales", "\"Olga Owner\" <olga@example.com>",
       "<absent>", "\"Rita Requester\" <rita@example.com>",
       "Rita Requester has requested viewing access to Sales.\n\nPlease visit the following link to manage access:\n" +
           dashboard + "/access?permission_request=" + request->Token + "\n\n",
       "<strong>Rita Requester</strong> has requested viewing access", "permission_request=" + request->Token},
      {"approval", "sharing.approval", "[Halyard] Shared with you - Sales", "\"Rita Requester\" <rita@example.com>",
       "<absent>", "\"Olga Owner\" <olga@example.com>",
       "Olga Owner has shared Sales with you.\n\nPlease visit the following link to view the content:\n" + dashboard +
           "\n\n",
       "<strong>Olga Owner</strong> has shared <strong>Sales</strong> with you.", dashboard},
      {"group share", "sharing.direct", "[Halyard] Shared with you - Sales", "undisclosed@example.com",
       "\"Gus Member\" <gus@example.com>, \"Hal Member\" <hal@example.com>", "\"Olga Owner\" <olga@example.com>",
       "Olga Owner has shared Sales with you.\n\nPlease visit the following link to view the content:\n" + dashboard +
           "\n\n",
       "has shared <strong>Sales</strong>", dashboard},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const mailsender::Message& m = *mails()[i];
    // Composes the whole message, so a header or body that cannot be encoded shows up here.
    auto composed = m.Export();
    EXPECT_TRUE(composed) << composed.error().Message();
    EXPECT_EQ(msf_->sender->triggers[i], c.trigger);
    EXPECT_EQ(header(m, "Subject"), c.subject);
    EXPECT_EQ(header(m, "From"), "\"Orvane Halyard\" <halyard@example.com>");
    EXPECT_EQ(header(m, "To"), c.to);
    EXPECT_EQ(header(m, "Bcc"), c.bcc);
    EXPECT_EQ(header(m, "Reply-To"), c.replyTo);
    EXPECT_EQ(m.GetContentType(), "text/plain");
    EXPECT_EQ(m.GetBody(), c.text);
    // The plain text is the main body and the HTML its one alternative.
    ASSERT_EQ(m.GetAlternatives().size(), 1u);
    const mailsender::alternative& html = m.GetAlternatives()[0];
    EXPECT_EQ(html.ContentType, "text/html");
    EXPECT_NE(html.Body.find(c.htmlHas), std::string::npos) << html.Body;
    EXPECT_NE(html.Body.find(c.link), std::string::npos);
    // The HTML refers to the logo by content ID, so the name must agree with an image listed in
    // ContentIDs below.
    EXPECT_NE(html.Body.find("cid:logo.png"), std::string::npos);
    EXPECT_NE(html.Body.find("https://halyard.example.com/__docs__/admin"), std::string::npos);
    EXPECT_EQ(m.ContentIDs(), (std::vector<std::string>{"logo.png", "qmark.png"}));
  }
}

TEST_P(NotifierTest, RequestMailLinksTheDefaultVariantAndAsksForEditingAsOwner) {
  store::Variant v;
  v.AppId = app_.Id;
  v.Key = store::storetypes::VariantKey("abcdEFGH");
  // Being the default is what makes CreateAndNotify find this variant and pass its Id on; without
  // it the link would have no variant part.
  v.IsDefault = true;
  v.Name = "default";
  v.OwnerId = owner_.Id;
  ASSERT_TRUE(store::CreateVariant(*store_, v));
  auto n = notifier();
  auto request = ask(*n, "owner");
  ASSERT_TRUE(request) << request.error().Message();
  ASSERT_EQ(mails().size(), 1u);
  // A request for the owner role is worded as "editing"; the viewer role in the test above gives
  // "viewing".
  EXPECT_EQ(header(*mails()[0], "Subject"), "[Halyard] Request for editing access - Sales");
  EXPECT_NE(mails()[0]->GetBody().find(app_.Guid.String() + "/access/" + v.Id.String() +
                                       "?permission_request=" + request->Token),
            std::string::npos)
      << mails()[0]->GetBody();
}

TEST_P(NotifierTest, MailThatCannotGoOutStoresNothingAndNoRecipientKeepsTheRequest) {
  // rows tells on which side of the store step a case fails. The first three are refused by the
  // mail check, before anything is stored; the missing address is noticed when the mail is built,
  // so one row remains.
  struct Case {
    std::string name;
    std::function<void()> change;
    int code;
    int64_t rows;
  } cases[] = {
      {"provider none", [&] { msf_->sender->configured = false; }, 89, 0},
      {"no server address", [&] { cfg_->Server.Address.clear(); }, 103, 0},
      {"no sender", [&] { cfg_->Server.SenderEmail.clear(); }, 43, 0},
      {"owner without address", [&] { owner_.Email.clear(); }, 160, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no rows, so the count belongs to that case alone.
    ASSERT_TRUE(store_->Exec("DELETE FROM permission_requests"));
    const store::UserRecord savedOwner = owner_;
    // A copy of the object, not of the pointer: the change edits cfg_ in place and would alter a
    // shared one too.
    const std::shared_ptr<config::Configuration> saved = std::make_shared<config::Configuration>(*cfg_);
    c.change();
    // The change has to come before notifier(), which installs the configuration the operation
    // then reads.
    auto request = ask(*notifier(), "viewer");
    ASSERT_FALSE(request);
    EXPECT_TRUE(IsApiErrorCode(request.error(), c.code)) << request.error().Message();
    EXPECT_EQ(requestRows(), c.rows);
    // No case records a mail, so the list needs no clearing between them.
    EXPECT_TRUE(mails().empty());
    cfg_ = saved;
    owner_ = savedOwner;
    msf_->sender->configured = true;
  }
}

TEST_P(NotifierTest, AskingAgainRefreshesThePendingRequestAndKeepsItsToken) {
  auto n = notifier();
  auto first = ask(*n, "viewer");
  ASSERT_TRUE(first) << first.error().Message();
  // The insert meets the unique key this time, so the call updates the pending row and returns it
  // as read back.
  auto second = ask(*n, "owner");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Id, first->Id);
  EXPECT_EQ(second->Token, first->Token);
  EXPECT_EQ(second->Role, "owner");
  // Not strictly greater, since both requests may fall within the same tick of the database clock.
  EXPECT_GE(second->LastRequestedTime, first->LastRequestedTime);
  EXPECT_EQ(requestRows(), 1);
  // Asking again stores no second row but does send a second mail.
  EXPECT_EQ(mails().size(), 2u);
}

TEST_P(NotifierTest, TwoFirstRequestsAtOnceLeaveOnePendingRequest) {
  auto n = notifier();
  // Result needs a value to start from; with an error there, a thread that never wrote its element
  // fails the check below. Each thread writes its own element.
  std::vector<Result<store::PermissionRequest>> results(2, Unexpected(errors::New("not run")));
  std::thread a([&] { results[0] = ask(*n, "viewer"); });
  std::thread b([&] { results[1] = ask(*n, "viewer"); });
  a.join();
  b.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  // Equal tokens show that whichever request came second took over the first one's row.
  EXPECT_EQ(results[0]->Token, results[1]->Token);
  EXPECT_EQ(requestRows(), 1);
}

TEST_P(NotifierTest, OwnerOnlyLeavesCollaboratorsOutButNotConfiguredAddresses) {
  store::UserRecord colleague = named("cole", "Cole", "Laborator", "cole@example.com", "publisher");
  // The role on the item makes this user a collaborator; the owner is added separately by
  // CreateAndNotify.
  Permit(colleague.PrincipalId, app_.Id, "owner");
  cfg_->Notifications["permission_requests"].Emails = {"ops@example.com"};
  // The "*" entry counts for this kind of notification too, and its address comes ahead of the
  // specific one. It repeats the owner's address to show that duplicates are kept.
  cfg_->Notifications["*"].Emails = {"olga@example.com"};
  struct Case {
    bool ownerOnly;
    std::string bcc;
  } cases[] = {
      {false, "\"Olga Owner\" <olga@example.com>, \"Cole Laborator\" <cole@example.com>, "
              "\"Olga Owner\" <olga@example.com>, <ops@example.com>"},
      {true, "\"Olga Owner\" <olga@example.com>, \"Olga Owner\" <olga@example.com>, <ops@example.com>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ownerOnly);
    // The sender lives across both cases, so the first one's mail must go before the count is
    // checked.
    msf_->sender->mails.clear();
    cfg_->Applications.NotificationsToOwnerOnly = c.ownerOnly;
    ASSERT_TRUE(ask(*notifier(), "viewer"));
    ASSERT_EQ(mails().size(), 1u);
    EXPECT_EQ(header(*mails()[0], "Bcc"), c.bcc);
    // With several recipients and no EmailTo set, everyone is in Bcc and the mail has no To.
    EXPECT_EQ(header(*mails()[0], "To"), "<absent>");
  }
}

TEST_P(NotifierTest, GroupsWithNothingToDoSucceedWithoutMailEvenWhenMailIsOff) {
  msf_->sender->configured = false;
  auto n = notifier();
  store::UserRecord gus = named("gus", "Gus", "Member", "gus@example.com", "viewer");
  store::GroupRecord group = MakeGroup("analysts", gus);
  group.Users = std::vector<store::UserRecord>{gus};
  // The member has no pending request, so the call returns before it looks at the sender that is
  // switched off.
  EXPECT_TRUE(n->ApproveAndNotifyForGroup(logger_, {owner_.Id, group, app_}));
  group.Users = std::vector<store::UserRecord>{};
  EXPECT_TRUE(n->NotifyDirectShareGroup(logger_, {owner_, group, app_}));
  EXPECT_TRUE(mails().empty());
  // Without a pending request there is nothing to approve.
  auto none = n->ApproveAndNotify(logger_, {owner_.Id, requester_, app_});
  ASSERT_FALSE(none);
  // Code 4 and not 89, although mail is off: the look-up of the pending request comes first.
  EXPECT_TRUE(IsApiErrorCode(none.error(), 4));
}

TEST_P(NotifierTest, GroupApprovalApprovesMembersRequestsBeforeCheckingMail) {
  auto n = notifier();
  ASSERT_TRUE(ask(*n, "viewer"));
  store::GroupRecord group = MakeGroup("readers", requester_);
  group.Users = std::vector<store::UserRecord>{requester_};
  // Switched off only now, because the request above could not have been stored without working
  // mail.
  msf_->sender->configured = false;
  auto approved = n->ApproveAndNotifyForGroup(logger_, {owner_.Id, group, app_});
  ASSERT_FALSE(approved);
  EXPECT_TRUE(IsApiErrorCode(approved.error(), 89));
  // The look-up fails because the request is no longer pending: the approval was kept although the
  // call returned an error.
  EXPECT_FALSE(store::GetPendingPermissionRequest(*store_, app_.Id, requester_.Id));
}

TEST_P(NotifierTest, FailedSendIsLoggedThroughTheCallersLoggerOnly) {
  msf_->sender->fail = true;
  auto n = notifier();
  // Succeeds although the send fails, since that failure goes to the callback and not into the
  // result.
  ASSERT_TRUE(ask(*n, "viewer"));
  ASSERT_TRUE(n->NotifyDirectShareUser(logger_, {owner_, requester_, app_}));
  // One entry for each failed mail, in call order, each beginning with the message of its own
  // operation.
  EXPECT_EQ(logger_->Messages(),
            (std::vector<std::string>{
                "Permissions request email could not be sent: dial tcp 127.0.0.1:1: connection refused",
                "Direct share notification email could not be sent: dial tcp 127.0.0.1:1: connection refused"}));
}

TEST_P(NotifierTest, LineBreaksInNamesAndTitlesAddNoHeaders) {
  auto s = store_->Exec(store_->Rebind("UPDATE apps SET title = ? WHERE id = ?"), "Q1\r\nBcc: evil@example.com",
                          app_.Id);
  ASSERT_TRUE(s) << s.error().Message();
  app_.Title = store::NullString{"Q1\r\nBcc: evil@example.com", true};
  // The name goes into Reply-To and the title into the subject, so the two line breaks try
  // different headers.
  requester_.FirstName = "Rita\r\nBcc: evil@example.com";
  auto n = notifier();
  ASSERT_TRUE(ask(*n, "viewer"));
  ASSERT_EQ(mails().size(), 1u);
  auto parsed = mails()[0]->Export();
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Checked on the composed message after parsing, where a break left in a value would show up as
  // a Bcc header of its own.
  EXPECT_TRUE(parsed->header["Bcc"].empty());
  // The carriage return and line feed together become one space, and the rest of the title stays
  // as harmless text.
  EXPECT_EQ(header(*mails()[0], "Subject"), "[Halyard] Request for viewing access - Q1 Bcc: evil@example.com");
  EXPECT_EQ(header(*mails()[0], "Reply-To").find('\n'), std::string::npos);
}

TEST_P(NotifierTest, UntitledContentIsNamedSo) {
  // Title and name are both emptied, in the row and in the record, so that neither can supply a
  // name for the item.
  auto s = store_->Exec(store_->Rebind("UPDATE apps SET title = NULL, name = '' WHERE id = ?"), app_.Id);
  ASSERT_TRUE(s) << s.error().Message();
  app_.Title = {};
  app_.Name.clear();
  ASSERT_TRUE(notifier()->NotifyDirectShareUser(logger_, {owner_, requester_, app_}));
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_EQ(header(*mails()[0], "Subject"), "[Halyard] Shared with you - Untitled Content");
  // rfind with position 0 can match only at the start, so this tests how the body begins.
  EXPECT_EQ(mails()[0]->GetBody().rfind("Olga Owner has shared Untitled Content with you.", 0), 0u);
}

// TEST_P bodies run only for parameters that are instantiated; without this line none of the tests
// above would run.
HALYARD_INSTANTIATE_BACKENDS(NotifierTest);

}  // namespace
}  // namespace halyard::api::sharing
