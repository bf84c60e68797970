#include "cmd/accountctl/internal/membership.h"

#include "cmd/accountctl/internal/for_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/app_roles.h"
#include "store/audit.h"
#include "store/groups.h"
#include "store/subscriptions.h"
#include "store/testing/report_test_fixture.h"

namespace halyard::accountctl::internal {
namespace {

using store::testing::ValueOf;

class MembershipTransferTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    source_ = MakeUser("src", "source", "publisher");
    target_ = MakeUser("dst", "target", "publisher");
  }

  // Fresh users, item and variant for case i of a table, audit entries
  // counted from here on.
  void fresh(int i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(store_->Exec("UPDATE users SET username = username || '-' || id WHERE username IN ('source', 'target')"));
    source_ = MakeUser("src" + n, "source", "publisher");
    target_ = MakeUser("dst" + n, "target", "publisher");
    app_ = MakeApp(owner_.PrincipalId, "report");
    default_ = MakeVariant(app_.Id, "default", true);
    ASSERT_TRUE(store_->Get(mark_, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  }

  // The role on app_ of the principal, "" without a row.
  std::string roleOf(store::PrincipalRecordId principal) {
    std::vector<std::string> roles;
    EXPECT_TRUE(store_->Select(roles, store_->Rebind("SELECT app_role FROM permissions WHERE app_id = ? AND "
                                                     "principal_id = ?"),
                               app_.Id, principal));
    return roles.empty() ? "" : roles.front();
  }

  std::string actions() { return auditedActions(*store_, mark_); }

  // Runs step on a transaction committed when commit is set, with the
  // standard error it wrote.
  template <class Step>
  std::string staged(Step step, bool commit = true) {
    auto tx = ValueOf(store_->BeginTransaction());
    ::testing::internal::CaptureStderr();
    Status st = step(*tx);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st) << st.error().Message();
    Status end = commit ? Status(Ok()) : Status(Unexpected(errors::New("rolled back")));
    tx->CompleteTransaction(&end);
    return err;
  }

  std::string report(simpleMembershipTransferrer& t) {
    ::testing::internal::CaptureStderr();
    t.reportCount();
    t.reportComplete();
    return ::testing::internal::GetCapturedStderr();
  }

  store::UserRecord source_;
  store::UserRecord target_;
  int64_t mark_ = 0;
};

TEST_P(MembershipTransferTest, UserPermissionFollowsTheRoleRules) {
  struct Case {
    const char* name;
    std::string targetUserRole;
    std::string sourceRole;
    std::string targetRole;  // "" for no row
    std::string wantSource, wantTarget;
    std::string wantAudit;
    int64_t wantCount;
    bool wantException;
  } cases[] = {
      {"target without row", "publisher", "editor", "", "", "editor", "assign_user_app_role remove_user_app_role", 1,
       false},
      {"target viewer raised", "publisher", "editor", "viewer", "", "editor",
       "assign_user_app_role remove_user_app_role", 1, false},
      {"target editor kept", "publisher", "viewer", "editor", "", "editor", "remove_user_app_role", 1, false},
      {"target owner kept", "publisher", "editor", "owner", "", "owner", "remove_user_app_role", 1, false},
      {"viewer user refused", "viewer", "editor", "", "editor", "", "", 0, true},
      {"viewer user takes viewer", "viewer", "viewer", "", "", "viewer",
       "assign_user_app_role remove_user_app_role", 1, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(i++);
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET user_role = ? WHERE id = ?"), c.targetUserRole,
                             target_.Id));
    target_.UserRole = c.targetUserRole;
    Permit(source_.PrincipalId, app_.Id, c.sourceRole);
    if (!c.targetRole.empty()) Permit(target_.PrincipalId, app_.Id, c.targetRole);
    simpleMembershipTransferrer t;
    t.setUserRecords(source_, target_);
    std::string err = staged([&](store::Store& tx) { return t.transferUserAppPermissions(tx, app_); });
    EXPECT_EQ(roleOf(source_.PrincipalId), c.wantSource);
    EXPECT_EQ(roleOf(target_.PrincipalId), c.wantTarget);
    EXPECT_EQ(actions(), c.wantAudit);
    EXPECT_EQ(t.appPermissionsTransferred, c.wantCount);
    EXPECT_EQ(t.permissionExceptions, c.wantException);
    EXPECT_EQ(err.find("The target user 'target' is a viewer and cannot be made collaborator on the content "
                       "'report'.") != std::string::npos,
              c.wantException);
    std::string summary = report(t);
    EXPECT_EQ(summary.find("Warning: Any content permissions that could not be transferred were listed separately "
                           "above") != std::string::npos,
              c.wantException);
    EXPECT_NE(summary.find(c.wantException
                               ? "The source user 'source' has no permissions to content that could be transferred"
                               : "1 content permissions will be transferred from user 'source' to user 'target'"),
              std::string::npos)
        << summary;
  }
}

TEST_P(MembershipTransferTest, NoSourceRowChangesNothingAndANewRowGoesWithARollback) {
  simpleMembershipTransferrer t;
  t.setUserRecords(source_, target_);
  staged([&](store::Store& tx) { return t.transferUserAppPermissions(tx, app_); });
  EXPECT_EQ(t.appPermissionsTransferred, 0);
  EXPECT_EQ(actions(), "");
  EXPECT_NE(report(t).find("The source user 'source' has no permissions to content"), std::string::npos);

  Permit(source_.PrincipalId, app_.Id, "editor");
  staged([&](store::Store& tx) { return t.transferUserAppPermissions(tx, app_); }, /*commit=*/false);
  EXPECT_EQ(roleOf(source_.PrincipalId), "editor");
  EXPECT_EQ(roleOf(target_.PrincipalId), "");
  EXPECT_EQ(actions(), "");
}

TEST_P(MembershipTransferTest, SubscriptionsMoveMergeOrStayOnConflict) {
  struct Case {
    const char* name;
    bool sourceInclude;
    int target;  // -1 no row, 0 excluded, 1 included
    size_t wantRows;
    std::string wantAudit;
    int64_t wantCount;
    const char* wantLine;  // printed on a conflict
  } cases[] = {
      {"handed over", true, -1, 1, "unsubscribe_app_variant subscribe_app_variant", 1, nullptr},
      {"handed over excluded", false, -1, 1, "unsubscribe_app_variant subscribe_app_variant", 1, nullptr},
      {"both included", true, 1, 1, "unsubscribe_app_variant", 1, nullptr},
      {"included against excluded", true, 0, 2, "", 0,
       "The target user 'target' is excluded from the email subscriptions to content (%s) variant 'default' and "
       "will not be included."},
      {"excluded against included", false, 1, 2, "", 0,
       "The target user 'target' is included in the email subscriptions to content (%s) variant 'default' and "
       "will not be excluded."},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(i++);
    ASSERT_TRUE(store::CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, source_.PrincipalId, c.sourceInclude));
    if (c.target >= 0) {
      ASSERT_TRUE(store::CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, target_.PrincipalId, c.target == 1));
    }
    simpleMembershipTransferrer t;
    t.setUserRecords(source_, target_);
    std::string err =
        staged([&](store::Store& tx) { return t.transferVariantSubscriptions(tx, default_, app_.Guid); });
    auto rows = ValueOf(store::ListAppVariantSubscriptions(*store_, app_.Id, default_.Id));
    EXPECT_EQ(rows.size(), c.wantRows);
    bool targetHolds = false;
    for (const store::SubscriptionRecord& r : rows) {
      if (r.PrincipalId == target_.PrincipalId) targetHolds = true;
      if (c.wantLine == nullptr) {
        EXPECT_NE(r.PrincipalId, source_.PrincipalId);
      }
    }
    EXPECT_TRUE(targetHolds);
    EXPECT_EQ(actions(), c.wantAudit);
    EXPECT_EQ(t.variantSubscriptionsTransferred, c.wantCount);
    EXPECT_EQ(t.subscriptionsExceptions, c.wantLine != nullptr);
    if (c.wantLine != nullptr) {
      EXPECT_NE(err.find(Sprintf(c.wantLine, app_.Guid.String())), std::string::npos) << err;
      EXPECT_NE(report(t).find("Warning: Any email subscriptions to content that could not be transferred were "
                               "listed separately above"),
                std::string::npos);
    }
  }
}

TEST_P(MembershipTransferTest, UserMembershipsMoveOnceAndSkipNonMembers) {
  store::UserRecord other = MakeUser("other");
  store::GroupRecord shared = MakeGroup("shared", source_);
  ASSERT_TRUE(store::AddGroupMember(*store_, shared.Id, target_.Id));
  store::GroupRecord mine = MakeGroup("mine", source_);
  store::GroupRecord foreign = MakeGroup("foreign", other);
  simpleMembershipTransferrer t;
  t.setUserRecords(source_, target_);
  staged([&](store::Store& tx) -> Status {
    for (const store::GroupRecord* g : {&shared, &mine, &foreign}) HY_TRY(t.transferGroupMemberships(tx, *g));
    return Ok();
  });
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users WHERE user_id = " + std::to_string(source_.Id)), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users WHERE user_id = " + std::to_string(target_.Id)), 2);
  EXPECT_EQ(actions(), "remove_group_member remove_group_member add_group_member");
  EXPECT_EQ(t.groupMembershipsTransferred, 2);
  std::string summary = report(t);
  EXPECT_NE(summary.find("2 group memberships will be transferred from user 'source' to user 'target'"),
            std::string::npos);
  EXPECT_NE(summary.find("Transfer of permissions and email subscriptions to content has not been requested"),
            std::string::npos);
  EXPECT_NE(summary.find("Memberships have been transferred from the source user 'source' to the target user "
                         "'target'"),
            std::string::npos);
  EXPECT_EQ(summary.find("Content permissions and subscriptions have been transferred"), std::string::npos);
}

TEST_P(MembershipTransferTest, GroupsTakeAnyRoleAndMembersAlreadyThereAreOnlyRemoved) {
  store::UserRecord both = MakeUser("both");
  store::GroupRecord from = MakeGroup("from", source_);
  ASSERT_TRUE(store::AddGroupMember(*store_, from.Id, both.Id));
  store::GroupRecord to = MakeGroup("to", both);
  store::AppRecord second = MakeApp(owner_.PrincipalId, "second");
  Permit(from.PrincipalId, app_.Id, "owner");
  Permit(from.PrincipalId, second.Id, "editor");
  Permit(to.PrincipalId, second.Id, "viewer");
  from = ValueOf(store::GetGroupRecordByProviderKey(*store_, from.ProviderKey, true));

  simpleMembershipTransferrer t;
  t.setGroupRecords(from, to);
  staged([&](store::Store& tx) -> Status {
    HY_TRY(t.transferGroupAppPermissions(tx));
    return t.transferGroupMembers(tx);
  });
  EXPECT_EQ(roleOf(to.PrincipalId), "owner");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions WHERE principal_id = " + std::to_string(from.PrincipalId.Int64())),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions WHERE app_role = 'editor' AND app_id = " +
                  std::to_string(second.Id)),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users WHERE group_id = " + std::to_string(from.Id.Int64())), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users WHERE group_id = " + std::to_string(to.Id.Int64())), 2);
  EXPECT_EQ(actions(),
            "assign_group_app_role remove_group_app_role assign_group_app_role remove_group_app_role "
            "remove_group_member add_group_member remove_group_member");
  EXPECT_EQ(t.appPermissionsTransferred, 2);
  EXPECT_EQ(t.groupMembershipsTransferred, 2);
  std::string summary = report(t);
  EXPECT_NE(summary.find("2 group memberships will be transferred from group 'from' to group 'to'"),
            std::string::npos);
  EXPECT_NE(summary.find("2 content permissions will be transferred from group 'from' to group 'to'"),
            std::string::npos);
  EXPECT_NE(summary.find("Members have been transferred from the source group 'from' to the target group 'to'"),
            std::string::npos);
}

TEST_P(MembershipTransferTest, GroupSummaryWithoutMembersOrPermissions) {
  store::GroupRecord from = MakeGroup("from", source_);
  store::GroupRecord to = MakeGroup("to", target_);
  simpleMembershipTransferrer t;
  t.setGroupRecords(from, to);
  staged([&](store::Store& tx) { return t.transferGroupAppPermissions(tx); });
  std::string summary = report(t);
  EXPECT_NE(summary.find("Transfer of group members has not been requested"), std::string::npos);
  EXPECT_NE(summary.find("The source group 'from' has no permissions to content"), std::string::npos);
  EXPECT_EQ(summary.find("Members have been transferred"), std::string::npos);
  EXPECT_NE(summary.find("Permissions have been transferred from the source group 'from' to the target group 'to'"),
            std::string::npos);
}

HALYARD_INSTANTIATE_BACKENDS(MembershipTransferTest);

}  // namespace
}  // namespace halyard::accountctl::internal
