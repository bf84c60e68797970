/*
 * Runs the delete command against a real store and checks its status, its printed lines, the
 * remaining rows and the audit log. mark_ holds the highest audit id at a chosen moment, so that
 * auditedActions can be limited to what the command itself added. One test varies ownership and
 * the operator's answer, the other the combination of selectors.
 */
#include "cmd/accountctl/delete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/accountctl/internal/for_test.h"
#include "cmd/accountctl/logging.h"
#include "store/testing/report_test_fixture.h"
#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::accountctl {
namespace {

class DeleteCmdTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // COALESCE turns the NULL that MAX gives for an empty table into 0.
    ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  }
  void TearDown() override {
    // verbosef is global and a run with -verbose switches it on, so it is silenced again for the
    // next test.
    verbosef = zqlog::PrintFunc{nopLogf};
    ReportTest::TearDown();
  }

  using Output = internal::CommandRun;
  Output run(const std::vector<std::string>& args, const std::string& answers) {
    return internal::runCommand<DeleteCmd>(store_, args, answers);
  }
  int64_t users(const std::string& name) {
    return Count("SELECT COUNT(*) FROM users WHERE username = '" + name + "'");
  }

  int64_t mark_ = 0;
};

TEST_P(DeleteCmdTest, DeletesAUserOnlyOnAYesAndOnlyWhenItOwnsNothing) {
  struct Case {
    const char* name;
    std::string owns;  // "", "content" or "variant"
    std::vector<std::string> extra;
    std::string answers;
    // The two differ on purpose: declining gives an ok status with the user still there, while the
    // end of input gives an error with the user still there.
    bool wantOk, wantGone;
    // Left empty, no line is looked for.
    std::string wantLine;
  } cases[] = {
      {"owner of content", "content", {"-yes"}, "", false, false, ""},
      {"owner of a variant", "variant", {"-yes"}, "", false, false, ""},
      {"no", "", {}, "n\n", true, false, "-- No deletions --"},
      {"empty line", "", {}, "\n", true, false, "-- No deletions --"},
      {"end of input", "", {}, "", false, false, "--- Staged Changes ---"},
      {"yes with more words", "", {}, "Yes please\n", true, true, "has been deleted"},
      {"without asking", "", {"-yes"}, "", true, true, "has been deleted"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Users that survive a case stay in the store, so each case gets its own name, from leaver0 to
    // leaver6.
    const std::string name = "leaver" + std::to_string(i++);
    store::UserRecord u = MakeUser(name, name, "publisher");
    // Gives the deletion a role to remove, which accounts for remove_user_app_role in the expected
    // audit actions.
    Permit(u.PrincipalId, app_.Id, "viewer");
    if (c.owns == "content") MakeApp(u.PrincipalId, "own" + name);
    // The variant sits in app_, which existed before this user, so the user owns a variant without
    // owning any content.
    if (c.owns == "variant") MakeVariant(app_.Id, "v" + name, false, store::VisibilityPublic, u.Id);
    // Taken again after the set-up, so that audit rows from creating the user and its belongings
    // do not count.
    ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
    std::vector<std::string> args{"-username", name};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Output out = run(args, c.answers);
    EXPECT_EQ(static_cast<bool>(out.status), c.wantOk);
    EXPECT_EQ(users(name), c.wantGone ? 0 : 1);
    // Also shows that a declined or broken-off run leaves no audit rows behind, although stage had
    // already deleted the user within the transaction.
    EXPECT_EQ(internal::auditedActions(*store_, mark_), c.wantGone ? "remove_user_app_role remove_user" : "");
    if (!c.wantLine.empty()) {
      EXPECT_NE(out.err.find(c.wantLine), std::string::npos) << out.err;
    }
    // The prompt section appears only if the ownership check passed and -yes was not given. The
    // end-of-input case still prints it, because the answer is read afterwards.
    EXPECT_EQ(out.err.find("--- Staged Changes ---") != std::string::npos,
              c.owns.empty() && c.extra.empty());
    if (!c.owns.empty()) {
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().Message(),
                "The user '" + name + "' cannot be deleted: " +
                    (c.owns == "content" ? "User still owns content" : "User still owns content variants"));
      // The refusal comes before stage, so not even the summary is printed.
      EXPECT_EQ(out.err.find("--- Deletions Summary ---"), std::string::npos);
    }
    if (!c.wantGone) {
      EXPECT_EQ(out.err.find("has been deleted"), std::string::npos) << out.err;
    }
  }
}

TEST_P(DeleteCmdTest, ChoosesUserOrGroupByTheSelectorsGiven) {
  const std::string blankUser = "Specify a user using one of -username <name>, -user-id <id>, -user-guid <guid>";
  const std::string blankGroup = "Specify a group using one of -groupname <name>, -group-id <id>, -group-guid <guid>";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // In the first case both selectors are blank, and Run joins the two messages, each after a
    // line feed. With -users or -groups only the matching message remains.
    std::string want;
  } cases[] = {
      {"no flags", {}, "\n" + blankUser + "\n" + blankGroup},
      {"users without a user", {"-users"}, blankUser},
      {"groups without a group", {"-groups"}, blankGroup},
      {"groups with a user", {"-groups", "-username", "owner"}, "Specify either a user or a group, not both"},
      {"users with a group", {"-users", "-groupname", "team"}, "Specify either a user or a group, not both"},
      {"both selectors", {"-username", "owner", "-groupname", "team"}, "Specify either a user or a group, not both"},
  };
  store::UserRecord member = MakeUser("member");
  store::GroupRecord team = MakeGroup("team", member);
  // An owned group is deleted all the same.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET owner_id = ? WHERE id = ?"), member.Id,
                           team.Id.Int64()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input would confirm a deletion, so a failure here comes from the selectors and not from
    // the prompt.
    Output out = run(c.args, "y\n");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(), c.want);
  }
  // Moves the mark past everything the set-up has logged.
  ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  // No -groups is needed: the blank user selector is set aside once the group has been found.
  Output out = run({"-groupname", "team"}, "y\n");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups WHERE name = 'team'"), 0);
  // The single member given to MakeGroup accounts for the one remove_group_member ahead of
  // remove_group.
  EXPECT_EQ(internal::auditedActions(*store_, mark_), "remove_group_member remove_group");
  EXPECT_NE(out.err.find("The group 'team' has been deleted"), std::string::npos) << out.err;
}

// TEST_P bodies run only when the suite is instantiated; this does so for the store backends.
HALYARD_INSTANTIATE_BACKENDS(DeleteCmdTest);

}  // namespace
}  // namespace halyard::accountctl
