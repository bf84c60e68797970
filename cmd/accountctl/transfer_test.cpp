/*
 * Runs the transfer command against a real store with scripted answers and checks the result from
 * outside: the app's owner, the audit entries, the row counts and the text on standard error. The
 * fixture gives pat an app, and most runs try to hand it to quinn. Audit checks count from mark_,
 * the highest audit id at the time it was read, so a test that prepares more records reads it
 * again before running the command. The tests are parameterized over the store backends.
 */
#include "cmd/accountctl/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/accountctl/internal/for_test.h"
#include "cmd/accountctl/logging.h"
#include "store/testing/identity_test_fixture.h"
#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::accountctl {
namespace {

class TransferCmdTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // pat and quinn share a role, so a transfer between them passes the role check; vic is the
    // viewer that must be turned down as a target.
    p_ = MakeUser("p", "pat", "publisher");
    q_ = MakeUser("q", "quinn", "publisher");
    v_ = MakeUser("v", "vic", "viewer");
    app_ = MakeApp(p_.PrincipalId, "report");
    // quinn can already view the app before receiving it, so the transfer also covers a new owner
    // who holds a permission on it.
    Permit(q_.PrincipalId, app_.Id, "viewer");
    // Read last, so that entries written while the users and the app are set up stay out of the
    // comparison.
    ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  }
  void TearDown() override {
    // verbosef is a global, so it is put back to the no-op logger to keep one test's setting from
    // reaching the next.
    verbosef = zqlog::PrintFunc{nopLogf};
    IdentityTest::TearDown();
  }

  using Output = internal::CommandRun;
  Output run(const std::vector<std::string>& args, const std::string& answers) {
    return internal::runCommand<TransferCmd>(store_, args, answers);
  }
  // Reads the app's owner afresh from the database, since app_ still holds the values from setup.
  int64_t owner() {
    int64_t id = 0;
    EXPECT_TRUE(store_->Get(id, store_->Rebind("SELECT principal_id FROM apps WHERE id = ?"), app_.Id));
    return id;
  }
  std::string audited() { return internal::auditedActions(*store_, mark_); }

  store::UserRecord p_, q_, v_;
  store::AppRecord app_;
  int64_t mark_ = 0;
};

const std::vector<std::string> kPatToQuinn{"-source-username", "pat", "-target-username", "quinn"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// An empty line counts as no and the run succeeds, while the end of input is an error; neither
// moves anything. The deletion case answers yes and then no, and expects the transfer to be undone
// too.
TEST_P(TransferCmdTest, CommitsOnlyWhatTheOperatorConfirmed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answers;
    bool wantOk;
    bool wantMoved;
    bool wantPatGone;
    std::string wantLine;  // in standard error
    std::string wantAudit;
  } cases[] = {
      {"no", kPatToQuinn, "n\n", true, false, false, "-- No transfers --", ""},
      {"empty line", kPatToQuinn, "\n", true, false, false, "-- No transfers --", ""},
      {"end of input", kPatToQuinn, "", false, false, false, "", ""},
      {"declined deletion reverts the transfer", with(kPatToQuinn, {"-delete"}), "y\nno\n", true, false, false,
       "-- No deletions. Transfer changes reverted --", ""},
      {"yes", kPatToQuinn, "Y\n", true, true, false,
       "Owned items have been transferred from the source user 'pat' to the target user 'quinn'", "transfer_content"},
      {"yes and delete", with(kPatToQuinn, {"-delete", "-permissions"}), "yes\ny\n", true, true, true,
       "The user 'pat' has been deleted", "transfer_content remove_user"},
  };
  // The cases share one database, so their order matters. Those that change nothing come first and
  // expect pat to own the app still; the last one deletes pat, so no case using pat as the source
  // can follow it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = run(c.args, c.answers);
    EXPECT_EQ(static_cast<bool>(out.status), c.wantOk) << (out.status ? "" : out.status.error().Message());
    EXPECT_EQ(owner(), (c.wantMoved ? q_ : p_).PrincipalId.Int64());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'pat'"), c.wantPatGone ? 0 : 1);
    EXPECT_EQ(audited(), c.wantAudit);
    // Holds for every case because none passes -yes, so each run gets as far as the first prompt.
    EXPECT_NE(out.err.find("--- Staged Changes ---"), std::string::npos);
    if (!c.wantLine.empty()) {
      EXPECT_NE(out.err.find(c.wantLine), std::string::npos) << out.err;
    }
    // A run that moved nothing must not print a completion line, even when it ended with success.
    if (!c.wantMoved) {
      EXPECT_EQ(out.err.find("have been transferred"), std::string::npos) << out.err;
    }
  }
}

TEST_P(TransferCmdTest, YesSkipsThePromptsAndMovesKeysAndPermissions) {
  Permit(p_.PrincipalId, MakeApp(q_.PrincipalId, "theirs").Id, "editor");
  // The input is empty on purpose: a prompt would hit the end of input and fail the run, as the
  // "end of input" case above shows.
  Output out = run(with(kPatToQuinn, {"-yes", "-permissions", "-api-keys"}), "");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(owner(), q_.PrincipalId.Int64());
  EXPECT_EQ(out.err.find("--- Staged Changes ---"), std::string::npos);
  EXPECT_EQ(audited(), "transfer_content assign_user_app_role remove_user_app_role");
  EXPECT_NE(out.err.find("Content permissions and subscriptions have been transferred"), std::string::npos);
}

// Covers refusals from flag conflicts, blank selectors, role checks and staging. The viewer case
// without -permissions gets past the role check in selectRecords, so its error comes from a later
// step.
TEST_P(TransferCmdTest, RefusesBeforeAnyChange) {
  const std::string blankUser = "Specify a source user using one of -source-username <name>, -source-user-id <id>, "
                                "-source-user-guid <guid>";
  const std::string blankGroup = "Specify a source group using one of -source-groupname <name>, -source-group-id "
                                 "<id>, -source-group-guid <guid>";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"no selector", {}, "\n" + blankUser + "\n" + blankGroup},
      {"users without a source", {"-users"}, blankUser},
      {"groups without a source", {"-groups"}, blankGroup},
      {"both kinds", {"-source-username", "pat", "-target-groupname", "g"}, "Specify either a user or a group, not both"},
      {"users with a group", {"-users", "-source-groupname", "g"}, "Specify either a user or a group, not both"},
      {"same user", {"-source-username", "pat", "-target-user-id", std::to_string(p_.Id)},
       "Error: source user and target user cannot be the same"},
      {"viewer target with permissions", {"-source-username", "pat", "-target-username", "vic", "-permissions"},
       "The transfer has been stopped. The source user 'pat' (publisher) has more privileges than the target user "
       "'vic' which is a viewer"},
      {"viewer target owning content", {"-source-username", "pat", "-target-username", "vic", "-yes"},
       "The viewer 'vic' cannot own content."},
      {"keys for groups", {"-source-groupname", "g1", "-target-groupname", "g2", "-api-keys", "-permissions"},
       "The API keys option is not supported for groups"},
  };
  // Both groups must exist, because the API key check comes after the lookups. The group "g" in
  // the conflict cases is never created, as those are refused before any lookup.
  MakeGroup("g1", p_);
  MakeGroup("g2", q_);
  ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A yes is supplied so that a run which wrongly got as far as the prompt would go through and
    // be noticed, not end as a quiet refusal.
    Output out = run(c.args, "y\n");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(), c.want);
    EXPECT_EQ(owner(), p_.PrincipalId.Int64());
    EXPECT_EQ(audited(), "");
  }
}

TEST_P(TransferCmdTest, GroupModeMovesPermissionsAndMembers) {
  store::GroupRecord from = MakeGroup("from", p_);
  store::GroupRecord to = MakeGroup("to", q_);
  Permit(from.PrincipalId, app_.Id, "editor");
  ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  // Two answers are needed, one for the transfer and one for the deletion.
  Output out = run({"-source-groupname", "from", "-target-groupname", "to", "-memberships", "-delete"}, "y\ny\n");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups WHERE name = 'from'"), 0);
  // Two members are expected: the one moved over from the old group and the one the target had
  // already.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users WHERE group_id = " + std::to_string(to.Id.Int64())), 2);
  EXPECT_EQ(audited(), "assign_group_app_role remove_group_app_role remove_group_member add_group_member remove_group");
  EXPECT_NE(out.err.find("The group 'from' has been deleted"), std::string::npos) << out.err;
}

// A commit that fails (a deferred check that fires only at commit) is the
// run's failure, and no completion line claims otherwise.
TEST_P(TransferCmdTest, AFailedCommitIsAFailure) {
  if (!IsPostgres()) GTEST_SKIP() << "deferred constraint triggers are PostgreSQL's";
  // The trigger function raises an error whenever it runs; the constraint trigger below decides
  // when that is.
  ASSERT_TRUE(store_->Exec("CREATE FUNCTION refuse_commit() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused at "
                           "commit'; END $$ LANGUAGE plpgsql"));
  // INITIALLY DEFERRED puts the trigger off until commit, so the UPDATE on apps succeeds while
  // staging and the failure comes from CompleteTransaction.
  ASSERT_TRUE(store_->Exec("CREATE CONSTRAINT TRIGGER refuse_commit AFTER UPDATE ON apps DEFERRABLE INITIALLY "
                           "DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_commit()"));
  Output out = run(with(kPatToQuinn, {"-yes"}), "");
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().Message().find("refused at commit"), std::string::npos);
  EXPECT_EQ(out.err.find("have been transferred"), std::string::npos) << out.err;
  // The failed commit leaves the old owner in place.
  EXPECT_EQ(owner(), p_.PrincipalId.Int64());
}

// TEST_P bodies run only for an instantiated suite, so this line is what makes the tests above
// run.
HALYARD_INSTANTIATE_BACKENDS(TransferCmdTest);

}  // namespace
}  // namespace halyard::accountctl
