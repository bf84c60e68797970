/*
 * Checks the recipient lists against a real store and a stub login provider. The fixture makes one
 * user for each way of being reached or left out, so a missing or extra key in a result points at
 * the rule that went wrong. Tests change the shared configuration and then build a service, in
 * that order, because the mail settings are copied at construction. The stored members of the
 * editors group differ from those the stub reports, which shows who answered for the group.
 */
#include "reports/recipients/recipients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "auth/providers/baseprovider/baseprovider.h"
#include "config/configuration.h"
#include "logger/debug/regions.h"
#include "store/subscriptions.h"
#include "store/testing/report_test_fixture.h"
#include "store/users.h"
#include "zqlog/capturing_logger.h"

namespace halyard::reports::recipients {
namespace {

using targeting::EmailTargeting;
using Keys = std::set<std::string>;

// A provider whose directory knows group members the database does not:
// which of the two answered shows in the collaborators.
class directoryProvider final : public auth::providers::baseprovider::ProviderBase {
 public:
  // The name matters: "ldap" lets the service consider stored group members, while another name
  // sends it to ListMembers.
  explicit directoryProvider(std::string name) : ProviderBase(nullptr, nullptr), name_(std::move(name)) {}
  auth::authcontext::ProviderAttributes Attributes() override { return {}; }
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const auth::authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  Status HandleLogin(project::ResponseWriter&, const auth::authcontext::Request&,
                     auth::authcontext::LoginResult&) override {
    return {};
  }
  std::string Name() override { return name_; }
  Result<const users::usernames::UsernameValidator*> UsernameValidator() override {
    return std::unexpected(auth::authcontext::ErrNoUsernameValidator);
  }
  Result<std::vector<store::UserRecord>> ListMembers(const store::ProviderKey& group, int limit) override {
    EXPECT_EQ(limit, -1);
    if (failure) return Unexpected(*failure);
    // A group that was not set up yields an empty list, since the map creates a missing entry.
    return directory[group.String()];
  }

  std::map<std::string, std::vector<store::UserRecord>> directory;
  // When set, ListMembers returns this error and not the members.
  std::optional<Error> failure;

 private:
  std::string name_;
};

// Also checks that no user is listed twice, which collecting into a set would otherwise hide.
Keys keysOf(const UserList& users) {
  Keys k;
  for (const auto& u : users) EXPECT_TRUE(k.insert(u->ProviderKey.String()).second) << u->ProviderKey.String();
  return k;
}

class RecipientsTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // The configuration is global to the process, so the earlier one is kept for TearDown to put
    // back.
    previous_ = config::Config();
    cfg_ = config::NewDefaultConfiguration().value();
    // The first address belongs to no user made here and is expected back under the address itself
    // as key. The second is the viewer's, and is expected to resolve to that user.
    cfg_->Notifications["errors"].Emails = {"ops@example.com", "viewer@example.com"};
    config::SetConfig(cfg_);
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    debug_ = std::make_shared<zqlog::DebugLogger>(logger_, logger::debug::Recipients);

    SetUserEmail(owner_, "owner@example.com");
    ed_ = MakeMailUser("ed");
    // Known only to the directory as an editor, while grped below is an editor only through the
    // stored group.
    dirEd_ = MakeMailUser("dired");
    grpEd_ = MakeMailUser("grped");
    viewer_ = MakeMailUser("viewer");
    sub_ = MakeMailUser("sub");
    optout_ = MakeMailUser("optout");
    locked_ = MakeMailUser("locked");
    // Has no permission and no subscription, so it can turn up only when everyone is mailed.
    MakeMailUser("bystander");
    // Shows that a user without an address is still listed.
    noEmail_ = MakeUser("noemail");

    Permit(ed_.PrincipalId, app_.Id, "editor");
    // An editor who opts out below: expected to be missing from the report but present among the
    // error notices.
    Permit(optout_.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    store::GroupRecord editors = MakeGroup("editors", grpEd_);
    Permit(editors.PrincipalId, app_.Id, "editor");
    provider_ = std::make_shared<directoryProvider>("test");
    provider_->directory["editors"] = {dirEd_};

    Subscribe(sub_, true);
    Subscribe(ed_, true);
    // Subscribed on purpose, so that only the lock can explain this user's absence from To.
    Subscribe(locked_, true);
    Subscribe(noEmail_, true);
    Subscribe(optout_, false);
    // Changes the stored row only; the locked_ record held by the fixture keeps its old value.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET locked = ? WHERE id = ?"), true, locked_.Id));
    // Anything but "acl" lets the mail-all setting take effect.
    app_.AccessType = "logged_in";
  }
  void TearDown() override {
    config::SetConfig(previous_);
    ReportTest::TearDown();
  }

  // The assertion ends only this helper, so SetUp carries on after a failed subscription, with the
  // test marked as failed.
  void Subscribe(const store::UserRecord& u, bool include) {
    auto s = store::CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, u.PrincipalId, include);
    ASSERT_TRUE(s) << s.error().Message();
  }
  // Takes the provider and the settings as they are at this moment; change either one before
  // calling.
  std::shared_ptr<Service> NewSvc() { return NewService(debug_, store_, provider_); }

  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<directoryProvider> provider_;
  store::UserRecord ed_, dirEd_, grpEd_, viewer_, sub_, optout_, locked_, noEmail_;
};

TEST_P(RecipientsTest, AudienceOfEachTargeting) {
  // The viewer is here through the "errors" notification and not through the viewer permission,
  // and optout is here because opting out covers reports only.
  const Keys errAll = {"owner", "ed", "dired", "optout", "viewer", "ops@example.com"};
  // Everybody in the store but the locked and the opted-out user. Even grped counts, although the
  // directory does not name it as an editor.
  const Keys everyone = {"owner", "ed", "dired", "grped", "viewer", "sub", "bystander", "noemail"};
  // The owner comes with this targeting without a subscription; locked is subscribed but dropped.
  const Keys subscribers = {"owner", "sub", "ed", "noemail"};
  struct Case {
    std::string name;
    EmailTargeting targeting;
    // The rows give these flags by position. In the acl row with emailViewers, To starts as owner,
    // sub, ed, locked, noemail and viewer; the access check then drops sub, locked and noemail,
    // leaving owner, ed and viewer.
    bool mailAll = false, ownerOnly = false, acl = false;
    bool emailCollaborators = false, emailViewers = false, emailAll = false;
    Keys to, errTo;
  } cases[] = {
      {"none mails nobody", EmailTargeting::kNone, false, false, false, false, false, false, {}, errAll},
      {"me is the caller's", EmailTargeting::kMe, true, false, false, false, false, false, {}, errAll},
      {"unknown number", static_cast<EmailTargeting>(9), true, false, false, false, false, false, {}, errAll},
      {"collaborators without the opted out", EmailTargeting::kCollaborators, false, false, false, false, false,
       false, {"owner", "ed", "dired"}, errAll},
      {"collaborators and viewers", EmailTargeting::kCollaboratorsViewers, false, false, false, false, false,
       false, {"owner", "ed", "dired", "viewer"}, errAll},
      {"all not allowed", EmailTargeting::kAll, false, false, false, false, false, false, {}, errAll},
      {"all on acl content", EmailTargeting::kAll, true, false, true, false, false, false, {}, errAll},
      {"all allowed", EmailTargeting::kAll, true, false, false, false, false, false, everyone, errAll},
      {"subscribers", EmailTargeting::kSubscribers, true, false, false, false, false, false, subscribers, errAll},
      {"subscribers and collaborators", EmailTargeting::kSubscribers, false, false, false, true, false, false,
       {"owner", "sub", "ed", "noemail", "dired"}, errAll},
      {"subscribers and viewers on acl content drop those without access", EmailTargeting::kSubscribers, true,
       false, true, false, true, false, {"owner", "ed", "viewer"}, errAll},
      {"variant's all flag allowed", EmailTargeting::kSubscribers, true, false, false, false, false, true, everyone,
       errAll},
      {"variant's all flag not allowed", EmailTargeting::kSubscribers, false, false, false, false, false, true,
       subscribers, errAll},
      {"error notices to the owner only", EmailTargeting::kCollaborators, false, true, false, false, false, false,
       {"owner", "ed", "dired"}, {"owner", "viewer", "ops@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings must be in place before NewSvc, which copies them.
    cfg_->Server.MailAll = c.mailAll;
    cfg_->Applications.NotificationsToOwnerOnly = c.ownerOnly;
    auto svc = NewSvc();
    // Copies of the content and the variant keep one row's flags from leaking into the next.
    auto app = app_;
    app.AccessType = c.acl ? "acl" : "logged_in";
    auto variant = default_;
    variant.EmailCollaborators = c.emailCollaborators;
    variant.EmailViewers = c.emailViewers;
    variant.EmailAll = c.emailAll;
    auto got = svc->List(app, variant, c.targeting);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(keysOf(got->To), c.to);
    EXPECT_EQ(keysOf(got->ErrTo), c.errTo);
  }
}

TEST_P(RecipientsTest, SettingsAreReadWhenTheServiceIsBuilt) {
  cfg_->Server.MailAll = true;
  auto svc = NewSvc();
  // If List read the setting again, mailing everyone would now be refused and To would be empty.
  cfg_->Server.MailAll = false;
  auto got = svc->List(app_, default_, EmailTargeting::kAll);
  ASSERT_TRUE(got) << got.error().Message();
  // The eight are owner, ed, dired, grped, viewer, sub, bystander and noemail.
  EXPECT_EQ(got->To.size(), 8u);
}

TEST_P(RecipientsTest, DirectoryWithoutBindCredentialsListsStoredMembers) {
  provider_ = std::make_shared<directoryProvider>("ldap");
  provider_->directory["editors"] = {dirEd_};
  // A reference into the live configuration, so the changes made in the loop reach the next List
  // call.
  config::LDAPConfig& ldap = cfg_->LDAP["corp"];
  // The group settings are filled in so that the outcome of the rows depends on the bind settings
  // alone.
  ldap.GroupNameAttribute = "cn";
  ldap.GroupSearchBaseDN = "ou=groups,dc=example,dc=com";
  ldap.GroupFilterBase = "groupOfNames";
  struct Case {
    std::string name;
    std::string bindDN;
    bool anonymous;
    // Exactly one of grped and dired should appear: grped when the stored members answered, dired
    // when the directory did.
    Keys want;
  } cases[] = {
      {"no bind credentials", "", false, {"owner", "ed", "grped"}},
      {"anonymous bind", "", true, {"owner", "ed", "dired"}},
      {"bind credentials", "cn=reader", false, {"owner", "ed", "dired"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ldap.BindDN = c.bindDN;
    ldap.AnonymousBind = c.anonymous;
    // The password stays set once assigned, which does no harm because only the last row sets it.
    if (!c.bindDN.empty()) ldap.BindPassword.SetValue("secret");
    auto got = NewSvc()->List(app_, default_, EmailTargeting::kCollaborators);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(keysOf(got->To), c.want);
  }
}

TEST_P(RecipientsTest, LockedOwnerIsInNeitherList) {
  // List reads the owner afresh from the store, so the lock is seen although owner_ itself is
  // unchanged.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET locked = ? WHERE id = ?"), true, owner_.Id));
  auto got = NewSvc()->List(app_, default_, EmailTargeting::kSubscribers);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(keysOf(got->To), (Keys{"sub", "ed", "noemail"}));
  EXPECT_EQ(keysOf(got->ErrTo), (Keys{"ed", "dired", "optout", "viewer", "ops@example.com"}));
}

TEST_P(RecipientsTest, FailuresEndTheListing) {
  // Content owned by a group has no owner record.
  store::GroupRecord owners = MakeGroup("owners", sub_);
  auto orphan = MakeApp(owners.PrincipalId, "orphan");
  // kNone selects no audience, yet the owner is still read, so the call fails.
  auto noOwner = NewSvc()->List(orphan, default_, EmailTargeting::kNone);
  ASSERT_FALSE(noOwner);
  EXPECT_TRUE(store::testing::ApiCode(noOwner.error()) == 4) << noOwner.error().Message();

  // The owner of app_ can be read, so this listing gets as far as the editors group and hands back
  // the provider's error unchanged.
  provider_->failure = errors::New("directory down");
  auto down = NewSvc()->List(app_, default_, EmailTargeting::kNone);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "directory down");
}

TEST_P(RecipientsTest, SubscribedGroupIsSkippedWithAnErrorLine) {
  store::GroupRecord readers = MakeGroup("readers", sub_);
  auto s = store::CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, readers.PrincipalId, true);
  ASSERT_TRUE(s) << s.error().Message();
  auto got = NewSvc()->List(app_, default_, EmailTargeting::kSubscribers);
  ASSERT_TRUE(got) << got.error().Message();
  // The same set as without the group: its member sub is present through a subscription of its
  // own.
  EXPECT_EQ(keysOf(got->To), (Keys{"owner", "sub", "ed", "noemail"}));
  auto messages = logger_->Messages();
  // One line only, because the pass for opt-outs passes over this subscription before looking it
  // up, and the debug line is not enabled.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Error finding user record " + readers.PrincipalId.String() + ": "))
      << messages[0];
}

TEST_P(RecipientsTest, DebugLineShowsSwitchesAndAddresses) {
  auto svc = NewSvc();
  // The switch is global, so it is turned off again before the assertions, which could leave the
  // test early.
  zqlog::Enable(logger::debug::Recipients);
  auto got = svc->List(app_, default_, EmailTargeting::kCollaborators);
  cfg_->Server.MailAll = true;
  auto all = NewSvc()->List(app_, default_, EmailTargeting::kAll);
  zqlog::Disable(logger::debug::Recipients);
  ASSERT_TRUE(got && all);
  auto messages = logger_->Messages();
  ASSERT_EQ(messages.size(), 2u);
  // Only the start is compared, because the order of the addresses that follow is not fixed.
  EXPECT_TRUE(messages[0].starts_with("Recipient enumeration with {targeting:3 owner:true subscribers:false "
                                      "collaborators:true viewers:false all:false} produced {To:["))
      << messages[0];
  EXPECT_NE(messages[0].find("{Name:ed Address:ed@example.com}"), std::string::npos) << messages[0];
  // Everyone is shortened to (all) in To, while the error recipients are still written out.
  EXPECT_NE(messages[1].find("all:true} produced {To:(all) ErrTo:["), std::string::npos) << messages[1];
}

// Parameterized tests run only once they are instantiated; this does so for the store backends.
HALYARD_INSTANTIATE_BACKENDS(RecipientsTest);

}  // namespace
}  // namespace halyard::reports::recipients
