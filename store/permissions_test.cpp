/*
 * Checks the permission store against real database backends: turning stored text into principal
 * types and app roles, finding what a user may do directly and through groups, and taking an
 * access request from creation to approval. The first test needs no database. The others share a
 * fixture whose store_ holds the rows, and their steps build on each other, so an earlier insert
 * or removal decides what a later lookup should return. Failures are compared by API code or by
 * error identity.
 */
#include "store/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <thread>

#include "store/errors.h"
#include "store/groups.h"
#include "store/testing/content_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(PermissionKindsTest, PrincipalTypesAndRolesAreExact) {
  EXPECT_EQ(PrincipalTypeFromString("group").first, "group");
  EXPECT_TRUE(PrincipalTypeFromString("user").second);
  // Matching is by exact case. An unknown name still yields "user" as the first value, so a caller
  // has to look at the second value to notice the failure.
  auto [type, err] = PrincipalTypeFromString("Group");
  EXPECT_EQ(type, "user");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "Unrecognized principal type: 'Group'");

  // A fresh record has an empty AppRole, which reads as the None role and not as an error.
  PermissionRecord p;
  EXPECT_EQ(ValueOf(GetRole(p)), auth::authroles::AppRole::None);
  p.AppRole = "editor";
  EXPECT_EQ(ValueOf(GetRole(p)), auth::authroles::AppRole::Editor);
  p.AppRole = "Editor";
  auto bad = GetRole(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unrecognized app role.");
}

class PermissionsTest : public testing::ContentTest {
 protected:
  // Finds a permission row's id from its app and principal. A failed lookup marks the test as
  // failed but still returns 0, so the caller runs on with an id of 0.
  int64_t PermissionId(int64_t app, PrincipalRecordId principal) {
    int64_t id = 0;
    EXPECT_TRUE(store_->Get(id, store_->Rebind("SELECT id FROM permissions WHERE app_id = ? AND principal_id = ?"), app,
                            principal));
    return id;
  }
};

TEST_P(PermissionsTest, RolesReachAUserDirectlyAndThroughGroups) {
  UserRecord bob = MakeUser("bob");
  GroupRecord g1 = MakeGroup("g1", bob);
  GroupRecord g2 = MakeGroup("g2", bob);
  AppRecord a = NewApp("a");
  AppRecord b = NewApp("b");
  Permit(g1.PrincipalId, a.Id, "viewer");  // before the user's own row
  Permit(bob.PrincipalId, a.Id, "editor");
  Permit(g2.PrincipalId, b.Id, "viewer");

  auto principals = ValueOf(GetPrincipalIdsForUser(*store_, bob));
  ASSERT_EQ(principals.size(), 3u);
  // The user's own principal comes last. The group ids before it have no promised order, hence the
  // unordered match on the slice.
  EXPECT_EQ(principals.back(), bob.PrincipalId);
  EXPECT_THAT(std::vector<PrincipalRecordId>(principals.begin(), principals.end() - 1),
              UnorderedElementsAre(g1.PrincipalId, g2.PrincipalId));
  EXPECT_THAT(ValueOf(GetPrincipalIdsForUser(*store_, owner_)), ElementsAre(owner_.PrincipalId));

  // Bob reaches app a twice, through g1 and by his own row, and both rows come back unmerged.
  // Adding b brings in the g2 row, which makes three.
  EXPECT_EQ(ValueOf(GetPermissionsForAppsAndUser(*store_, {a.Id}, bob)).size(), 2u);
  EXPECT_EQ(ValueOf(GetPermissionsForAppsAndUser(*store_, {a.Id, b.Id}, bob)).size(), 3u);
  EXPECT_TRUE(ValueOf(GetPermissionsForAppsAndUser(*store_, {}, bob)).empty());
  // 70,000 ids are more than the 65,535 parameters one PostgreSQL statement can bind. They start
  // just after b.Id, and b.Id itself is put in the last place, so a list cut short would lose the
  // single match.
  std::vector<int64_t> many(70000);
  std::iota(many.begin(), many.end(), b.Id + 1);
  many.back() = b.Id;
  EXPECT_EQ(ValueOf(GetPermissionsForAppsAndUser(*store_, many, bob)).size(), 1u) << "past the bounds on parameters";
  EXPECT_EQ(ValueOf(GetPermissions(*store_)).size(), 3u);

  auto perms = ValueOf(GetAppPermissions(*store_, a.Id));
  ASSERT_EQ(perms.size(), 2u);
  // The user row is listed before the group row although the group's was inserted first.
  EXPECT_EQ(perms[0].Type, "user");
  EXPECT_EQ(perms[0].PrincipalGUID, bob.Guid);
  EXPECT_EQ(perms[1].Type, "group");
  EXPECT_EQ(perms[1].PrincipalGUID, g1.Guid);

  int64_t groupRow = PermissionId(a.Id, g1.PrincipalId);
  auto extended = ValueOf(GetExtendedPermissionRecord(*store_, groupRow));
  EXPECT_EQ(extended.Type, "group");
  EXPECT_EQ(extended.PrincipalGUID, g1.Guid);
  EXPECT_EQ(ValueOf(GetExtendedPermissionRecord(*store_, PermissionId(a.Id, bob.PrincipalId))).Type, "user");
  EXPECT_EQ(ApiCode(GetExtendedPermissionRecord(*store_, 9999)), 4);

  PermissionRecord p = ValueOf(GetPermissionRecord(*store_, groupRow));
  p.AppRole = "editor";
  ASSERT_TRUE(UpdatePermissionRecord(*store_, p));
  EXPECT_EQ(ValueOf(GetPermissionRecord(*store_, groupRow)).AppRole, "editor");
  // Once the row is gone each operation reports it differently: a second removal gives 17, an
  // update 18 and a read 4.
  ASSERT_TRUE(RemovePermissionRecord(*store_, groupRow));
  EXPECT_EQ(ApiCode(RemovePermissionRecord(*store_, groupRow)), 17);
  EXPECT_EQ(ApiCode(UpdatePermissionRecord(*store_, p)), 18);
  EXPECT_EQ(ApiCode(GetPermissionRecord(*store_, groupRow)), 4);
}

TEST_P(PermissionsTest, OnePendingRequestPerItemAndRequesterUntilApproved) {
  UserRecord bob = MakeUser("bob");
  UserRecord carol = MakeUser("carol");
  AppRecord app = NewApp("app");
  PermissionRequest req;
  req.AppId = app.Id;
  req.RequesterId = bob.Id;
  req.Role = "viewer";
  // Creation fills in the token, id and created time on the caller's own object, which the next
  // checks read.
  ASSERT_TRUE(CreatePermissionRequest(*store_, req));
  EXPECT_TRUE(std::regex_match(req.Token, std::regex("[0-9a-f]{10}"))) << req.Token;
  EXPECT_GT(req.Id, 0);
  EXPECT_NE(req.CreatedTime, TimePoint{});
  // A copy is pushed so that the refused attempt cannot disturb req, which later steps still use.
  PermissionRequest again = req;
  Status dup = CreatePermissionRequest(*store_, again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrorUniqueConstraint));

  EXPECT_EQ(ValueOf(GetPermissionRequestByToken(*store_, req.Token)).Id, req.Id);
  EXPECT_EQ(ApiCode(GetPermissionRequestByToken(*store_, "0000000000")), 4);
  req.Role = "editor";
  ASSERT_TRUE(UpdatePermissionRequest(*store_, req));
  PermissionRequest pending = ValueOf(GetPendingPermissionRequest(*store_, app.Id, bob.Id));
  EXPECT_EQ(pending.Role, "editor");
  EXPECT_GE(pending.LastRequestedTime, pending.CreatedTime);

  // Carol has made no request, so nothing is approved and the result is empty, not an error. An
  // empty list of users, tried below, is an error.
  EXPECT_TRUE(ValueOf(FindAndApprovePermissionRequestsForApp(*store_, app.Id, {carol.Id})).empty());
  auto approved = ValueOf(FindAndApprovePermissionRequestsForApp(*store_, app.Id, {bob.Id, carol.Id}));
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].RequestId, req.Id);
  EXPECT_EQ(approved[0].User.Username, "bob");
  EXPECT_TRUE(ValueOf(GetPermissionRequest(*store_, req.Id)).ApprovedTime.Valid);
  // Approval takes the request out of the pending lookup, while the lookup by id above still finds
  // it.
  EXPECT_EQ(ApiCode(GetPendingPermissionRequest(*store_, app.Id, bob.Id)), 4);
  EXPECT_FALSE(FindAndApprovePermissionRequestsForApp(*store_, app.Id, {}));
  EXPECT_EQ(ApiCode(SetPermissionRequestApproved(*store_, {9999})), 18);

  // Approved, a new request may follow; requests go with their requester.
  PermissionRequest next;
  next.AppId = app.Id;
  next.RequesterId = bob.Id;
  next.Role = "viewer";
  ASSERT_TRUE(CreatePermissionRequest(*store_, next));
  ASSERT_TRUE(RemoveUserById(*store_, bob.Id));
  // Zero rows means that both the approved request and the new pending one went with bob.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permission_requests"), 0);
  // The description is built from the fields in memory, so it still works after the row has been
  // removed.
  AuditActionObject o = next.AsAuditObject();
  EXPECT_EQ(o.ObjectDesc, Sprintf("AppId: %d, RequesterId: %d", app.Id, bob.Id));
}

HALYARD_INSTANTIATE_BACKENDS(PermissionsTest);

}  // namespace
}  // namespace halyard::store
