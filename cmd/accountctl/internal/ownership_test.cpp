/*
 * Runs the ownership transferrer against a real store and checks the rows, audit entries, kill
 * orders and printed lines it leaves behind. The fixture creates a source and a target user and
 * remembers the newest audit id, so that a test sees only entries written after its own setup. The
 * tests cover a full transfer, refused target roles, detect-only mode and a row that cannot be
 * updated. Most go through run, which plays the part of the caller by opening the transaction and
 * ending it according to the result.
 */
#include "cmd/accountctl/internal/ownership.h"

#include "cmd/accountctl/internal/for_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/configuration.h"
#include "store/apikeys.h"
#include "store/apps.h"
#include "store/audit.h"
#include "store/jobs.h"
#include "store/testing/report_test_fixture.h"
#include "zqlog/logger.h"

namespace halyard::accountctl::internal {
namespace {

using store::testing::ValueOf;

// Holds the two users, the configuration to restore and the audit mark that the tests share. Both
// settings start switched off, so a test that needs one must call configure itself.
class OwnershipTransferTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // Saved before configure replaces the global configuration, so that TearDown can put it back
    // for other tests.
    previous_ = config::Config();
    configure(false, false);
    source_ = MakeUser("src", "source", "administrator");
    target_ = MakeUser("dst", "target", "publisher");
    // COALESCE turns the NULL that MAX gives on an empty table into 0, so the mark also works
    // before the first audit entry.
    ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  }
  void TearDown() override {
    if (previous_) config::SetConfig(previous_);
    ReportTest::TearDown();
  }

  // Installs a fresh default configuration each time, so a setting from an earlier call does not
  // linger.
  void configure(bool publishersOwnGroups, bool viewerReports) {
    auto cfg = ValueOf(config::NewDefaultConfiguration());
    cfg->Authorization.PublishersCanOwnGroups = publishersOwnGroups;
    cfg->Applications.ViewerOnDemandReports = viewerReports;
    config::SetConfig(cfg);
  }
  // Changes the row and the record in memory together, because the transferrer reads the role from
  // the record it is given and not from the table.
  void setRole(store::UserRecord& u, const std::string& role) {
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET user_role = ? WHERE id = ?"), role, u.Id));
    u.UserRole = role;
  }

  // Names the audit actions recorded after the mark, separated by spaces in the order they were
  // written. An empty string means that nothing was audited.
  std::string actions() { return auditedActions(*store_, mark_); }

  // Runs the content, group and (when keys) key steps in one transaction,
  // committed on success; returns the first error.
  Status run(simpleOwnershipTransferrer& t, bool keys, bool flags) {
    // The status handed to CompleteTransaction decides between commit and rollback. It gets a
    // copy, so the step's own result is what the test receives.
    auto tx = ValueOf(store_->BeginTransaction());
    t.setUserRecords(source_, target_);
    // Content goes before groups and keys, and a failed step skips the rest. The expected audit
    // order and the expected first errors in the tests rest on this sequence.
    Status st = t.transferContent(tx, flags);
    if (st) st = t.transferGroups(*tx, flags);
    if (st && keys) st = t.transferAPIKeys(*tx);
    Status end = st;
    tx->CompleteTransaction(&end);
    return st;
  }

  // A content item owned by user or by the fixture's owner, with a variant
  // and a group (member: member) that user owns as asked; audit entries
  // counted from here on. Returns the item.
  store::AppRecord own(const store::UserRecord& user, const store::UserRecord& member, const std::string& n,
                       bool content, bool variant, bool group) {
    store::AppRecord app = MakeApp(content ? user.PrincipalId : owner_.PrincipalId, "app" + n);
    if (variant) MakeVariant(app.Id, "v" + n, false, store::VisibilityPublic, user.Id);
    if (group) {
      store::GroupRecord g = MakeGroup("g" + n, member);
      // The owner is set directly in the table, since the user given to MakeGroup becomes a
      // member.
      EXPECT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET owner_id = ? WHERE id = ?"), user.Id,
                               g.Id.Int64()));
    }
    // Moves the mark past whatever the setup above has audited.
    EXPECT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
    return app;
  }

  // Starts at -1, so a failed read cannot pass for a count of 0.
  int64_t count(const std::string& query) {
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, query));
    return n;
  }

  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<zqlog::Logger> lgr_ = zqlog::DefaultLogger();
  store::UserRecord source_;
  store::UserRecord target_;
  int64_t mark_ = 0;
};

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value.
store::APIKeyRecord makeKey(store::Store& db, int64_t user, const std::string& name, const std::string& role) {
  store::APIKeyRecord key;
  key.Name = name;
  key.UserId = user;
  key.UserRole = role;
  EXPECT_TRUE(store::CreateKey(db, key));
  return key;
}

TEST_P(OwnershipTransferTest, MovesOwnedItemsStopsTheirJobsAndDemotesKeys) {
  // The target is a publisher, so the group could not move without this setting.
  configure(true, false);
  store::AppRecord owned = MakeApp(source_.PrincipalId, "owned");
  // The variant sits on the fixture's own item, which the source does not own. This shows that
  // variants are found on other people's content too.
  store::Variant variant = MakeVariant(app_.Id, "mine", false, store::VisibilityPublic, source_.Id);
  store::GroupRecord group = MakeGroup("team", target_);
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET owner_id = ? WHERE id = ?"), source_.Id,
                           group.Id.Int64()));
  // Two active jobs on the same host differ only in their content item, so a kill order for the
  // second would mean that jobs are stopped too broadly.
  store::JobRecord running;
  running.AppId = owned.Id;
  running.Status = store::JobStatus::JobStatusActive;
  running.HostName = store::NullString{"node-a", true};
  ASSERT_TRUE(store::CreateJobRecord(*store_, running));
  store::JobRecord elsewhere;
  elsewhere.AppId = app_.Id;  // another owner's content
  elsewhere.Status = store::JobStatus::JobStatusActive;
  elsewhere.HostName = store::NullString{"node-a", true};
  ASSERT_TRUE(store::CreateJobRecord(*store_, elsewhere));
  store::APIKeyRecord admin = makeKey(*store_, source_.Id, "admin", "administrator");
  store::APIKeyRecord viewer = makeKey(*store_, source_.Id, "viewer", "viewer");

  simpleMembershipTransferrer members;
  simpleOwnershipTransferrer t(members, lgr_, false);
  ASSERT_TRUE(run(t, true, false));

  EXPECT_EQ(ValueOf(store::GetAppRecord(*store_, owned.Id)).PrincipalId, target_.PrincipalId);
  EXPECT_EQ(count("SELECT owner_id FROM variants WHERE id = " + std::to_string(variant.Id.Int64())), target_.Id);
  EXPECT_EQ(count("SELECT owner_id FROM groups WHERE id = " + std::to_string(group.Id.Int64())), target_.Id);
  auto keys = ValueOf(store::ListKeysByOwner(*store_, target_.Id));
  ASSERT_EQ(keys.size(), 2u);
  // The administrator key drops to publisher, the lowest of administrator, publisher and
  // administrator. The viewer key below is already lowest and keeps its role.
  EXPECT_EQ(keys[0].UserRole, "publisher");
  EXPECT_EQ(keys[1].UserRole, "viewer");
  // Read after the commit, which shows that the kill order was stored along with the transfer and
  // is there for the server to find.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_killorders WHERE job_id = " + std::to_string(running.Id)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_killorders WHERE job_id = " + std::to_string(elsewhere.Id)), 0);
  // The variant is on the earlier item, which is seen first.
  EXPECT_EQ(actions(), "edit_variant transfer_content edit_group edit_api_key edit_api_key");
  EXPECT_EQ(t.contentTransferred, 1);
  EXPECT_EQ(t.variantsTransferred, 1);
  EXPECT_EQ(t.groupsTransferred, 1);
  EXPECT_EQ(t.keysTransferred, 2);

  ::testing::internal::CaptureStderr();
  // Keys are requested, so all four ownership lines are printed. The membership line expected
  // below comes from the membership transferrer, which ran no membership step here.
  t.reportCount(true, false, false);
  t.reportComplete();
  std::string out = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"1 group ownerships will be transferred from the user 'source' to the user 'target'",
                           "1 content ownerships will be transferred from the user 'source' to the user 'target'",
                           "1 content variants ownerships will be transferred from the user 'source' to the user "
                           "'target'",
                           "2 API keys from the user 'source' will be transferred and will authenticate the user "
                           "'target'",
                           "Transfer of group memberships has not been requested",
                           "Owned items have been transferred from the source user 'source' to the target user "
                           "'target'"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// Each case gives the source one kind of item and tries one target role. Settings that should not
// matter are switched on in some refusals: the viewer is denied content despite viewerReports, and
// denied groups despite publishersOwnGroups.
TEST_P(OwnershipTransferTest, RefusesTargetsThatMayNotOwnAndRollsBack) {
  struct Case {
    const char* name;
    std::string targetRole;
    bool ownsContent, ownsVariant, ownsGroup;
    bool publishersOwnGroups, viewerReports;
    std::string wantError;  // "" when allowed
  } cases[] = {
      {"viewer takes no content", "viewer", true, false, false, false, true, "The viewer 'target' cannot own content."},
      {"viewer takes no variant", "viewer", false, true, false, false, false,
       "The viewer 'target' cannot own variants."},
      {"viewer takes variants when allowed", "viewer", false, true, false, false, true, ""},
      {"viewer takes no group", "viewer", false, false, true, true, true,
       "The target user 'target' is a viewer and cannot own groups."},
      {"publisher takes no group", "publisher", false, false, true, false, false,
       "The target user 'target' is a publisher and cannot own groups."},
      {"publisher takes groups when allowed", "publisher", false, false, true, true, false, ""},
      {"administrator takes groups", "administrator", false, false, true, false, false, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number keeps item names apart, since the cases share one database.
    std::string n = std::to_string(i++);
    configure(c.publishersOwnGroups, c.viewerReports);
    setRole(target_, c.targetRole);
    store::AppRecord app = own(source_, target_, n, c.ownsContent, c.ownsVariant, c.ownsGroup);
    simpleMembershipTransferrer members;
    // A new transferrer for each case starts its counters at zero.
    simpleOwnershipTransferrer t(members, lgr_, false);
    Status st = run(t, false, false);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_NE(actions(), "");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
      // A refused transfer must leave no audit entry behind.
      EXPECT_EQ(actions(), "");
      // What was staged before the refusal went with the rollback.
      EXPECT_EQ(ValueOf(store::GetAppRecord(*store_, app.Id)).PrincipalId,
                c.ownsContent ? source_.PrincipalId : owner_.PrincipalId);
    }
    // Whatever was handed over goes back to the source for the next case.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET owner_id = 0 WHERE owner_id IN (?, ?)"), source_.Id,
                             target_.Id));
    // Variants and content go to the fixture's owner, so source and target hold nothing when the
    // next case starts. Otherwise the refused item app0 of the first case would still belong to
    // the source, and the second case would fail on content instead of on its variant.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE variants SET owner_id = ? WHERE owner_id IN (?, ?)"), owner_.Id,
                             source_.Id, target_.Id));
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET principal_id = ? WHERE principal_id IN (?, ?)"),
                             owner_.PrincipalId, source_.PrincipalId, target_.PrincipalId));
  }
}

// The first three cases all include a group, yet only the third reports groups. The content step
// runs first and its error ends the check, and within it a variant or a content item gives its own
// message.
TEST_P(OwnershipTransferTest, DetectOnlyNamesWhatIsStillOwnedAndChangesNothing) {
  struct Case {
    const char* name;
    bool ownsContent, ownsVariant, ownsGroup;
    std::string wantError;
  } cases[] = {
      {"a variant of someone's content", false, true, true, "User still owns content variants"},
      {"content", true, false, true, "User still owns content"},
      {"a group", false, false, true, "User still owns groups"},
      {"nothing", false, false, false, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = std::to_string(i++);
    // A user of its own for each case, named by the number, so the expected message can be matched
    // exactly.
    store::UserRecord user = MakeUser("leaving" + n);
    store::AppRecord app = own(user, user, n, c.ownsContent, c.ownsVariant, c.ownsGroup);
    simpleMembershipTransferrer members;
    simpleOwnershipTransferrer t(members, lgr_, true);
    // An empty target record is enough, because detection leaves the loop body before the target's
    // role or ids are read.
    t.setUserRecords(user, store::UserRecord{});
    // The store is passed directly without a transaction, as there is nothing to commit or roll
    // back.
    Status st = t.transferContent(store_, false);
    if (st) st = t.transferGroups(*store_, false);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st);
      ::testing::internal::CaptureStderr();
      // The closing line is checked only when the steps succeeded, since reportComplete does not
      // verify that itself.
      t.reportComplete();
      EXPECT_NE(::testing::internal::GetCapturedStderr().find("The user 'leaving" + n +
                                                              "' no longer has any kind of ownership, proceed"),
                std::string::npos);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
    }
    EXPECT_EQ(ValueOf(store::GetAppRecord(*store_, app.Id)).PrincipalId,
              c.ownsContent ? user.PrincipalId : owner_.PrincipalId);
    // The group must still belong to the user, including in the cases where the check ended before
    // the group step.
    EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE owner_id = " + std::to_string(user.Id)), c.ownsGroup ? 1 : 0);
    EXPECT_EQ(actions(), "");
    // The next case starts with nothing owned by earlier users.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET owner_id = 0 WHERE owner_id = ?"), user.Id));
    // Clears the user's variants, and below the content, by giving them to the fixture's owner.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE variants SET owner_id = ? WHERE owner_id = ?"), owner_.Id,
                             user.Id));
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET principal_id = ? WHERE principal_id = ?"),
                             owner_.PrincipalId, user.PrincipalId));
  }
}

// A row whose owner no longer matches when it is written (here a trigger
// skips the update, as a concurrent change of the owner would) fails the
// transfer instead of overwriting it.
TEST_P(OwnershipTransferTest, ARowChangedMeanwhileFailsTheStep) {
  // An administrator may own groups under any setting, so the test gets past the role checks and
  // reaches the write.
  setRole(target_, "administrator");
  store::GroupRecord group = MakeGroup("team", target_);
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET owner_id = ? WHERE id = ?"), source_.Id,
                           group.Id.Int64()));
  // The trigger is created after the owner has been set above, as it would suppress that update
  // too. In PostgreSQL a BEFORE row trigger that returns NULL skips the row, and it needs a
  // function to do so.
  if (IsPostgres()) {
    ASSERT_TRUE(store_->Exec("CREATE FUNCTION skip_row() RETURNS trigger AS $$ BEGIN RETURN NULL; END $$ "
                             "LANGUAGE plpgsql"));
    ASSERT_TRUE(store_->Exec("CREATE TRIGGER skip_owner BEFORE UPDATE ON groups FOR EACH ROW EXECUTE FUNCTION "
                             "skip_row()"));
  } else {
    // SQLite reaches the same result with RAISE(IGNORE), which abandons the update of the row
    // without raising an error. Either way the statement succeeds with zero affected rows, the
    // case writeOwner has to notice.
    ASSERT_TRUE(store_->Exec("CREATE TRIGGER skip_owner BEFORE UPDATE ON groups BEGIN SELECT RAISE(IGNORE); END"));
  }
  simpleMembershipTransferrer members;
  simpleOwnershipTransferrer t(members, lgr_, false);
  Status st = run(t, false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Group 'team' changed while the transfer was staged");
  // The audit call comes after the write in transferGroups, so a failed write never gets as far as
  // an entry.
  EXPECT_EQ(actions(), "");
  EXPECT_EQ(count("SELECT owner_id FROM groups WHERE id = " + std::to_string(group.Id.Int64())), source_.Id);
}

// Runs each test once per database backend, which is why the trigger test branches on IsPostgres.
HALYARD_INSTANTIATE_BACKENDS(OwnershipTransferTest);

}  // namespace
}  // namespace halyard::accountctl::internal
