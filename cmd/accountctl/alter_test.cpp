#include "cmd/accountctl/alter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/accountctl/internal/for_test.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::accountctl {
namespace {

class AlterCmdTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    internal::configureProvider("password", [](config::Configuration& c) { c.Authorization.UserGroups = true; });
    admin_ = MakeUser("a", "ada", "administrator");
    q_ = MakeUser("q", "quinn", "publisher");
    v_ = MakeUser("v", "vic", "viewer");
    group_ = MakeGroup("staff", q_);
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET owner_id = ? WHERE id = ?"), q_.Id, group_.Id));
    mark();
  }
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  void mark() { ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs")); }
  internal::CommandRun run(const std::vector<std::string>& args, const std::string& answers = "") {
    return internal::runCommand<AlterCmd>(store_, args, answers);
  }
  store::UserRecord user(int64_t id) { return store::GetUserRecord(*store_, id).value(); }
  store::GroupRecord group() { return store::GetGroupRecord(*store_, group_.Id).value(); }
  std::string audited() { return internal::auditedActions(*store_, mark_); }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  store::UserRecord admin_, q_, v_;
  store::GroupRecord group_;
  int64_t mark_ = 0;
};

// The table row of one field as the command prints it.
std::string row(const std::string& field, const std::string& oldValue, const std::string& newValue) {
  return Sprintf("%32s\t%32s\t%32s\n", field, oldValue, newValue);
}

TEST_P(AlterCmdTest, WritesTheStagedChangeOnlyAfterEnter) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answers;
    bool wantOk;
    bool wantLocked;
    std::string wantEmail;
    std::string wantAudit;
  } cases[] = {
      {"enter", {"-username", "quinn", "-new-email", "q@example.com", "-lock"}, "\n", true, true, "q@example.com",
       "edit_user"},
      {"any text before enter", {"-username", "quinn", "-new-email", "q@example.com"}, "no\n", true, false,
       "q@example.com", "edit_user"},
      {"end of input leaves the lock unwritten", {"-username", "quinn", "-lock", "-new-email", "q@example.com"}, "",
       false, false, "", ""},
      {"yes skips the prompt", {"-username", "quinn", "-lock", "-yes"}, "", true, true, "", "edit_user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET locked = ?, email = '' WHERE id = ?"), false, q_.Id));
    mark();
    internal::CommandRun out = run(c.args, c.answers);
    ASSERT_EQ(static_cast<bool>(out.status), c.wantOk) << (out.status ? out.err : out.status.error().Message());
    store::UserRecord got = user(q_.Id);
    EXPECT_EQ(got.Locked, c.wantLocked);
    EXPECT_EQ(got.Email, c.wantEmail);
    EXPECT_EQ(audited(), c.wantAudit);
    if (c.wantOk) {
      EXPECT_TRUE(has(out.err, "Modified user 'quinn'")) << out.err;
    } else {
      EXPECT_TRUE(out.status.error().Message().starts_with("Error: ")) << out.status.error().Message();
      EXPECT_FALSE(has(out.err, "Modified")) << out.err;
    }
    EXPECT_EQ(has(out.err, "To commit these changes, press ENTER. To abort, use CTRL-C..."), !has(c.name, "yes"));
  }
}

TEST_P(AlterCmdTest, ShowsTheChangedFieldsAndAuditsTheDifference) {
  internal::CommandRun out = run({"-username", "quinn", "-new-first-name", "Quinn", "-new-role", "viewer",
                                  "-new-unique-id", "q2", "-new-last-name", ""},
                                 "\n");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  // Each row on a stamped line of its own, in the record's field order.
  size_t at = 0;
  for (const std::string& want : {row("Field", "Old", "New"), row("UniqueID", "q", "q2"), row("FirstName", "", "Quinn"),
                                  row("UserRole", "publisher", "viewer")}) {
    size_t next = out.err.find(want, at);
    ASSERT_NE(next, std::string::npos) << want << out.err;
    EXPECT_EQ(out.err.substr(next - 1, 1), " ");
    at = next + want.size();
  }
  EXPECT_FALSE(has(out.err, row("LastName", "", ""))) << out.err;
  EXPECT_TRUE(has(out.err, "--- Staged Changes: user 'quinn' ---")) << out.err;
  EXPECT_TRUE(has(out.err, "The user 'quinn' had its unique ID replaced with 'q2' .")) << out.err;
  store::UserRecord got = user(q_.Id);
  EXPECT_EQ(got.FirstName, "Quinn");
  EXPECT_EQ(got.UserRole, "viewer");
  EXPECT_EQ(got.ProviderKey.String(), "q2");
  std::string description;
  ASSERT_TRUE(store_->Get(description, store_->Rebind("SELECT event_desc FROM audit_logs WHERE id > ?"), mark_));
  EXPECT_TRUE(has(description, "Edited user Quinn  (quinn): ")) << description;
  EXPECT_TRUE(has(description, "unique_id: q => q2")) << description;
  EXPECT_TRUE(has(description, "user_role: publisher => viewer")) << description;

  // The same values again change nothing: no table, no prompt, no write.
  mark();
  out = run({"-username", "quinn", "-new-first-name", "Quinn"}, "");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_TRUE(has(out.err, "--- No Changes ---")) << out.err;
  EXPECT_FALSE(has(out.err, "Field")) << out.err;
  EXPECT_EQ(audited(), "");
  out = run({"-username", "quinn", "-yes"}, "");
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.err, "");
}

TEST_P(AlterCmdTest, RefusesBeforeWritingAnything) {
  const std::string blankUser = "Specify a user using one of -username <name>, -user-id <id>, -user-guid <guid>";
  const std::string blankGroup = "Specify a group using one of -groupname <name>, -group-id <id>, -group-guid <guid>";
  store::UserRecord second = MakeUser("s", "sam", "administrator");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
    std::function<void(config::Configuration&)> edit = {};
  } cases[] = {
      {"nothing selected", {"-lock"}, "\n" + blankUser + "\n" + blankGroup},
      {"groups without a group", {"-groups", "-username", "quinn"}, blankGroup},
      {"users without a user", {"-users", "-groupname", "staff"}, blankUser},
      {"user and group", {"-username", "quinn", "-groupname", "staff"},
       "Unless -new-owner is specified a group and a user cannot be specified at the same time."},
      {"new owner without a user", {"-groupname", "staff", "-new-owner"},
       "When -new-owner is specified both a group and a user must be specified at the same time."},
      {"drop owner of user-managed groups", {"-groupname", "staff", "-drop-owner"},
       "Group owners cannot be removed when groups are managed by users."},
      {"viewer as owner", {"-groupname", "staff", "-username", "vic", "-new-owner"},
       "Error: user 'vic' is a viewer and cannot be made owner of the group"},
      {"publisher as owner", {"-groupname", "staff", "-username", "quinn", "-new-owner"},
       "Error: user 'quinn' is a publisher and cannot be made owner of the group"},
      {"lock and unlock", {"-username", "quinn", "-lock", "-unlock"},
       "Error: Unable to lock/unlock user 'quinn': Choose either lock or unlock, not both."},
      {"lock without a user", {"-groupname", "staff", "-lock"},
       "Error: Unable to lock/unlock user '': The requested object does not exist."},
      {"role in another case", {"-username", "quinn", "-new-role", "Administrator"},
       "'Administrator' is not a valid user role. Valid roles include 'administrator', 'publisher', and 'viewer'."},
      {"taken username", {"-username", "quinn", "-new-username", "vic", "-lock"},
       "The requested username is already in use. Usernames are case sensitive. Please ensure you are using the "
       "correct case."},
      {"taken group name", {"-groupname", "staff", "-new-groupname", "staff"},
       "The requested group name is already in use."},
      {"last administrator once the other is locked", {"-username", "ada", "-new-role", "viewer"},
       "You cannot demote the last administrator without the -force-demoting flag."},
      {"field the provider manages", {"-username", "quinn", "-lock", "-new-first-name", "Q"},
       "First names are managed by the 'password' authentication provider and cannot be altered.",
       [](config::Configuration& c) { c.Authorization.UserInfoEditableBy = config::UserInfoEditableType("provider"); }},
  };
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET locked = ? WHERE id = ?"), true, second.Id));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.edit) internal::configureProvider("password", c.edit);
    internal::CommandRun out = run(c.args, "\n");
    if (c.edit) internal::configureProvider("password");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(), c.want);
    EXPECT_FALSE(user(q_.Id).Locked);
    EXPECT_EQ(group().OwnerId, q_.Id);
    EXPECT_EQ(audited(), "");
  }
}

TEST_P(AlterCmdTest, DemotingTheLastUnlockedAdministratorNeedsForce) {
  store::UserRecord second = MakeUser("s", "sam", "administrator");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool secondLocked;
    bool wantOk;
  } cases[] = {
      {"two unlocked administrators", {"-username", "ada", "-new-role", "publisher"}, false, true},
      {"only one unlocked", {"-username", "ada", "-new-role", "viewer"}, true, false},
      {"forced", {"-username", "ada", "-new-role", "viewer", "-force-demoting"}, true, true},
      {"locked while demoted", {"-username", "ada", "-new-role", "viewer", "-lock"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET locked = ?, user_role = 'administrator' WHERE id = ?"),
                             c.secondLocked, second.Id));
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET locked = ?, user_role = 'administrator' WHERE id = ?"),
                             false, admin_.Id));
    internal::CommandRun out = run(c.args, "\n");
    EXPECT_EQ(static_cast<bool>(out.status), c.wantOk) << (out.status ? "" : out.status.error().Message());
  }
}

TEST_P(AlterCmdTest, NewOwnerAndNameChangeOnlyTheGroup) {
  internal::CommandRun out = run({"-groupname", "staff", "-username", "ada", "-new-owner", "-new-groupname", "crew",
                                  "-new-first-name", "Ignored", "-yes"});
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_TRUE(has(out.err, row("OwnerId", std::to_string(q_.Id), std::to_string(admin_.Id)))) << out.err;
  EXPECT_TRUE(has(out.err, row("Name", "staff", "crew"))) << out.err;
  EXPECT_TRUE(has(out.err, "Modified group 'crew'")) << out.err;
  store::GroupRecord got = group();
  EXPECT_EQ(got.OwnerId, admin_.Id);
  EXPECT_EQ(got.Name, "crew");
  EXPECT_EQ(user(admin_.Id).FirstName, "");
  EXPECT_EQ(audited(), "edit_group");
}

TEST_P(AlterCmdTest, ProviderFieldsAreEditableWhenTheSettingsAllowIt) {
  internal::configureProvider("password", [](config::Configuration& c) {
    c.Authorization.UserInfoEditableBy = config::UserInfoEditableType("provider");
    c.Authorization.APIEditableProviderFields = true;
  });
  internal::CommandRun out = run({"-username", "quinn", "-new-first-name", "Q", "-yes"});
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(user(q_.Id).FirstName, "Q");
}

// A commit that fails (a deferred check that fires only at commit) is the
// run's failure: the lock stays unwritten and no line claims otherwise.
TEST_P(AlterCmdTest, AFailedCommitIsAFailure) {
  if (!IsPostgres()) GTEST_SKIP() << "deferred constraint triggers are PostgreSQL's";
  ASSERT_TRUE(store_->Exec("CREATE FUNCTION refuse_commit() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused at "
                           "commit'; END $$ LANGUAGE plpgsql"));
  ASSERT_TRUE(store_->Exec("CREATE CONSTRAINT TRIGGER refuse_commit AFTER UPDATE ON users DEFERRABLE INITIALLY "
                           "DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_commit()"));
  internal::CommandRun out = run({"-username", "quinn", "-lock", "-yes"});
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(has(out.status.error().Message(), "refused at commit")) << out.status.error().Message();
  EXPECT_FALSE(has(out.err, "Modified")) << out.err;
  EXPECT_FALSE(user(q_.Id).Locked);
}

HALYARD_INSTANTIATE_BACKENDS(AlterCmdTest);

}  // namespace
}  // namespace halyard::accountctl
