/*
 * Runs both deleters against a real store and checks the rows left behind, the counters, the
 * printed lines and the audit entries. A test fills the tables, runs the deletion inside staged,
 * which commits or rolls back, then counts rows and reads the entries written after mark_. The
 * user tests share populated for their data, while the group test builds its own groups.
 */
#include "cmd/accountctl/internal/deleters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/accountctl/internal/for_test.h"
#include "cmd/accountctl/logging.h"
#include "store/apikeys.h"
#include "store/client_tokens.h"
#include "store/cookies.h"
#include "store/groups.h"
#include "store/subscriptions.h"
#include "store/temp_passwords.h"
#include "store/testing/report_test_fixture.h"
#include "util/io.h"

namespace halyard::accountctl::internal {
namespace {

using namespace std::chrono_literals;
using store::testing::ValueOf;

// Adds to the report fixture a second user, a mark in the audit log and helpers that create rows
// directly in store_, outside the transaction under test.
class DeletersTest : public store::testing::ReportTest {
 protected:
  // The base SetUp comes first because it provides the store. The mark is read after other_ is
  // made, so entries from that setup stay below it; COALESCE turns the NULL of an empty log into
  // 0.
  void SetUp() override {
    ReportTest::SetUp();
    other_ = MakeUser("other");
    ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  }
  // verbosef is shared by the whole program, so a test that called EnableVerbose would otherwise
  // make later quiet tests print.
  void TearDown() override {
    verbosef = zqlog::PrintFunc{nopLogf};
    ReportTest::TearDown();
  }

  // Runs work on a transaction, committed when commit is set, with what
  // it wrote on standard error.
  template <class Work>
  std::string staged(Work work, bool commit = true) {
    auto tx = ValueOf(store_->BeginTransaction());
    ::testing::internal::CaptureStderr();
    Status st = work(*tx);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st) << st.error().Message();
    // CompleteTransaction takes its decision from this status: Ok commits, an error rolls back.
    // For commit=false the work succeeds and a made-up error undoes it.
    Status end = commit ? Status(Ok()) : Status(Unexpected(errors::New("rolled back")));
    tx->CompleteTransaction(&end);
    return err;
  }

  // ASSERT_TRUE may only be used in functions returning void, so this helper returns nothing,
  // while populated, which returns a record, uses EXPECT_TRUE.
  void key(const store::UserRecord& u, const std::string& name, const store::APIKeyType& type) {
    store::APIKeyRecord r;
    r.Name = name;
    r.UserId = u.Id;
    r.UserRole = "publisher";
    r.Type = type;
    ASSERT_TRUE(store::CreateKey(*store_, r));
  }
  // The cookie stays valid for an hour, so the deletion has to remove it as a live one.
  void cookie(const store::UserRecord& u, const std::string& key) {
    store::CookieRecord c;
    c.CookieKey = key;
    c.UserId = u.Id;
    c.Provider = "password";
    c.XsrfToken = "x" + key;
    c.CreatedTime = c.UsedTime = std::chrono::system_clock::now();
    c.ExpiresTime = c.CreatedTime + 1h;
    ASSERT_TRUE(store::CreateCookieRecord(*store_, c));
  }
  // A user with something in every table a user deletion clears.
  store::UserRecord populated(const std::string& name, std::vector<store::GroupRecord>& groups) {
    store::UserRecord u = MakeUser(name, name, "publisher");
    store::AppRecord second = MakeApp(owner_.PrincipalId, "second");
    // Two roles on two apps, so the deletion should count 2 permissions.
    Permit(u.PrincipalId, app_.Id, "editor");
    Permit(u.PrincipalId, second.Id, "viewer");
    store::Variant extra = MakeVariant(second.Id, "extra");
    EXPECT_TRUE(store::CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, u.PrincipalId, true));
    EXPECT_TRUE(store::CreateOrUpdateSubscription(*store_, second.Id, extra.Id, u.PrincipalId, false));
    // The second argument of MakeGroup becomes the member: g0, g1 and g2 get u, g3 and g4 get
    // other_. The deleter walks all five and should count 3.
    for (int i = 0; i < 5; i++) {
      groups.push_back(MakeGroup("g" + std::to_string(i), i < 3 ? u : other_));
    }
    // Only the first key should be counted and audited; the ephemeral one goes silently.
    key(u, "kept-by-nobody", store::APIKeyTypeUser);
    key(u, "job", store::APIKeyTypeEphemeral);
    cookie(u, "secret-cookie-key");
    store::TokenRecord t;
    t.Token = "tok";
    t.PublicKey = "pub";
    t.UserId = u.Id;
    t.CreatedTime = t.UsedTime = std::chrono::system_clock::now();
    EXPECT_TRUE(store::CreateToken(*store_, t));
    EXPECT_TRUE(store::AddResetPasswordToken(*store_, u.Id, "reset-hash", 1h));
    EXPECT_TRUE(store::AddTempPassword(*store_, u.Id, "temp-hash", 1h));
    // Expired ones of another user go with any deletion.
    EXPECT_TRUE(store::AddResetPasswordToken(*store_, other_.Id, "old-reset", -1h));
    EXPECT_TRUE(store::AddTempPassword(*store_, other_.Id, "old-temp", -1h));
    // Still valid and not the deleted user's, so it must survive; it is the one row the first test
    // expects in temp_passwords.
    EXPECT_TRUE(store::AddTempPassword(*store_, other_.Id, "live-temp", 1h));
    return u;
  }
  // An empty where counts the whole table; rows("users", "id = 7") runs SELECT COUNT(*) FROM users
  // WHERE id = 7.
  int64_t rows(const std::string& table, const std::string& where = "") {
    return Count("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
  }

  // The bystander, whose valid rows a user deletion must leave alone.
  store::UserRecord other_;
  // Highest audit id before the deletion; auditedActions reads only entries above it.
  int64_t mark_ = 0;
};

TEST_P(DeletersTest, UserGoesWithEverythingThatNamesItAndAnAuditEntryPerRemoval) {
  std::vector<store::GroupRecord> groups;
  store::UserRecord u = populated("leaver", groups);
  // Needed for the secret checks below: with verbosef silent, they would pass without proving
  // anything.
  EnableVerbose();
  simpleUserDeleter d;
  d.setUserRecord(u);
  std::string err = staged([&](store::Store& tx) {
    // Called inside the work so that staged captures its heading too.
    d.logDeletions();
    return deleteUser(tx, d);
  });
  const std::string id = std::to_string(u.Id);
  EXPECT_EQ(rows("users", "id = " + id), 0);
  EXPECT_EQ(rows("permissions", "principal_id = " + std::to_string(u.PrincipalId.Int64())), 0);
  EXPECT_EQ(rows("subscription", "principal_id = " + std::to_string(u.PrincipalId.Int64())), 0);
  EXPECT_EQ(rows("groups_users", "user_id = " + id), 0);
  EXPECT_EQ(rows("api_keys", "user_id = " + id), 0);
  EXPECT_EQ(rows("cookies"), 0);
  EXPECT_EQ(rows("reset_password_tokens"), 0);
  EXPECT_EQ(rows("temp_passwords"), 1);  // the other user's live one
  EXPECT_EQ(d.AppPermissionsDeleted, 2);
  EXPECT_EQ(d.VariantSubscriptionsDeleted, 2);
  EXPECT_EQ(d.GroupMembershipsDeleted, 3);
  EXPECT_EQ(d.APIKeysDeleted, 1);
  // The order mirrors the steps of deleteUser: two permissions, two subscriptions, three groups,
  // one key, the user. Cookies, tokens, preferences and passwords add no entry.
  EXPECT_EQ(auditedActions(*store_, mark_),
            "remove_user_app_role remove_user_app_role unsubscribe_app_variant unsubscribe_app_variant "
            "remove_group_member remove_group_member remove_group_member remove_api_key remove_user");
  // Verbose lines name secrets by their rows only.
  for (const char* secret : {"secret-cookie-key", "reset-hash", "temp-hash"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
  // These lines show that the steps handling secrets did print something.
  EXPECT_NE(err.find("Start staging removal of the cookie (id: "), std::string::npos);
  EXPECT_NE(err.find("Start staging removal of the token 1."), std::string::npos);
  EXPECT_NE(err.find("Start staging removal of the temp password "), std::string::npos);
  EXPECT_NE(err.find("-- Start staging removal of the user 'leaver' ---"), std::string::npos);

  ::testing::internal::CaptureStderr();
  d.reportCount();
  d.reportComplete();
  std::string summary = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"3 group memberships will be deleted along with the user 'leaver'",
                           "2 content permissions will be deleted along with the user 'leaver'",
                           "2 email subscriptions to content will be deleted along with the user 'leaver'",
                           "1 API keys will be deleted along with the user 'leaver'",
                           "The user 'leaver' has been deleted"}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line;
  }
}

TEST_P(DeletersTest, ARolledBackDeletionLeavesTheUserAndQuietRunsPrintOnlyTheSummary) {
  std::vector<store::GroupRecord> groups;
  store::UserRecord u = populated("stayer", groups);
  simpleUserDeleter d;
  d.setUserRecord(u);
  std::string err = staged([&](store::Store& tx) { return deleteUser(tx, d); }, /*commit=*/false);
  // Neither EnableVerbose nor logDeletions was called, so the steps print nothing.
  EXPECT_EQ(err, "");
  EXPECT_EQ(rows("users", "id = " + std::to_string(u.Id)), 1);
  EXPECT_EQ(rows("groups_users", "user_id = " + std::to_string(u.Id)), 3);
  EXPECT_EQ(rows("cookies"), 1);
  // The audit entries were written in the same transaction and vanish with it.
  EXPECT_EQ(auditedActions(*store_, mark_), "");

  // This deleter never ran, so its counters are 0. It reports no groups although other_ is in g3
  // and g4, because reportCount looks at the counters alone.
  simpleUserDeleter empty;
  empty.setUserRecord(other_);
  ::testing::internal::CaptureStderr();
  empty.reportCount();
  std::string summary = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"The user 'other' is not a member of any groups", "The user 'other' has no permission to content",
                           "The user 'other' has no email subscriptions to content", "The user 'other' has no API keys"}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line;
  }
}

// MakeGroup starts each group with other_ as its member. The first case adds owner_ and expects
// two removals; the second takes other_ out and expects none.
TEST_P(DeletersTest, GroupGoesWithItsPermissionsAndMembers) {
  struct Case {
    const char* name;
    bool members;
    std::string wantAudit;
    std::string wantLine;
  } cases[] = {
      {"with members", true, "remove_group_app_role remove_group_member remove_group_member remove_group",
       "2 group memberships will be deleted along with the group 'team0'"},
      {"without members", false, "remove_group_app_role remove_group", "The group 'team1' has no members"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one store, so the number keeps the names apart: team0, then team1.
    std::string name = "team" + std::to_string(i++);
    store::GroupRecord g = MakeGroup(name, other_);
    if (c.members) {
      ASSERT_TRUE(store::AddGroupMember(*store_, g.Id, owner_.Id));
    } else {
      ASSERT_TRUE(store::RemoveGroupMember(*store_, g.Id, other_.Id));
    }
    Permit(g.PrincipalId, app_.Id, "editor");
    // Reloaded after the membership changes, with true asking for the members: the deleter takes
    // them from this record.
    g = ValueOf(store::GetGroupRecordByProviderKey(*store_, g.ProviderKey, true));
    // Moved forward for each case, so the entries of the previous group are not read again.
    ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
    auto out = std::make_shared<io::StringWriter>();
    simpleGroupDeleter d;
    d.setOutput(out);
    d.setGroupRecord(g);
    staged([&](store::Store& tx) { return deleteGroup(tx, d); });
    d.reportCount();
    d.reportComplete();
    EXPECT_EQ(rows("groups", "id = " + std::to_string(g.Id.Int64())), 0);
    EXPECT_EQ(rows("permissions", "principal_id = " + std::to_string(g.PrincipalId.Int64())), 0);
    EXPECT_EQ(rows("groups_users", "group_id = " + std::to_string(g.Id.Int64())), 0);
    EXPECT_EQ(auditedActions(*store_, mark_), c.wantAudit);
    // Position 0 means the heading comes before everything else in the output.
    EXPECT_EQ(out->out.find("-- Starting to remove group '" + name + "' from Halyard ---\n"), 0u) << out->out;
    EXPECT_NE(out->out.find(c.wantLine), std::string::npos) << out->out;
    EXPECT_NE(out->out.find("1 content permissions will be deleted along with the group '" + name + "'"),
              std::string::npos);
    EXPECT_NE(out->out.find("The group '" + name + "' has been deleted\n"), std::string::npos);
  }
}

// TEST_P only defines the tests; this line makes them run, once per backend.
HALYARD_INSTANTIATE_BACKENDS(DeletersTest);

}  // namespace
}  // namespace halyard::accountctl::internal
