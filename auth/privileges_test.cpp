#include "auth/privileges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyard::auth {
namespace {

using authroles::AuthRole;
using authroles::AuthRoleAdministrator;
using authroles::AuthRolePublisher;
using authroles::AuthRoleViewer;
using V = std::vector<std::string>;

// The privilege table as the server is built with it, transcribed row by row.
struct Row {
  int number;
  const char* name;
  V roles;  // empty: the privilege has no row
};
const Row kWant[] = {
    {0, "add_users", {"administrator"}},
    {1, "change_users", {"administrator"}},
    {2, "remove_users", {"administrator"}},
    {3, "lock_users", {"administrator"}},
    {4, "change_usernames", {"administrator"}},
    {5, "publish_apps", {"publisher", "administrator"}},
    {6, "view_apps", {"administrator"}},
    {7, "view_app_settings", {"administrator"}},
    {8, "change_apps", {"administrator"}},
    {9, "change_app_permissions", {"administrator"}},
    {10, "remove_apps", {"administrator"}},
    {11, "change_variants", {"administrator"}},
    {12, "change_variant_schedule", {"administrator"}},
    {13, "render_variants", {"administrator"}},
    {14, "create_groups", {"administrator"}},
    {15, "change_groups", {"administrator"}},
    {16, "remove_groups", {"administrator"}},
    {17, "add_vanities", {"administrator"}},
    {18, "remove_vanities", {"administrator"}},
    {19, "edit_run_as", {"administrator"}},
    {20, "edit_runtime", {"administrator"}},
    {21, "email_report", {}},
    {22, "list_bundles", {"administrator"}},
    {23, "manage_bundles", {"administrator"}},
    {24, "upload_bundles", {}},
    {25, "download_bundles", {}},
    {26, "deploy_bundles", {}},
    {27, "build_bundles", {"administrator"}},
    {28, "manage_repository", {"administrator"}},
    {29, "bundle_repository", {}},
    {30, "manage_thumbnail", {}},
    {31, "manage_share_link", {"administrator"}},
};

V rolesOf(const RolePrivilegeTable& t, AuthPrivilege p) {
  auto it = t.rows().find(p);
  if (it == t.rows().end()) return {};
  V out;
  for (const AuthRole& r : it->second) out.push_back(r.String());
  return out;
}

TEST(PrivilegesTest, BuiltInTableMatchesEveryRow) {
  ASSERT_EQ(PrivilegeNames().size(), std::size(kWant));
  const RolePrivilegeTable& global = rolePrivileges();
  int rows = 0;
  for (const Row& w : kWant) {
    SCOPED_TRACE(w.name);
    const auto p = static_cast<AuthPrivilege>(w.number);
    EXPECT_EQ(PrivilegeName(p), w.name);
    EXPECT_EQ(PrivilegeNames()[w.number], w.name);
    EXPECT_EQ(rolesOf(global, p), w.roles);
    EXPECT_EQ(global.rows().contains(p), !w.roles.empty());
    rows += w.roles.empty() ? 0 : 1;
  }
  EXPECT_EQ(rows, 26);
  EXPECT_EQ(global.rows().size(), 26u);
  EXPECT_EQ(PrivilegeName(static_cast<AuthPrivilege>(32)), "");
  EXPECT_EQ(PrivilegeName(static_cast<AuthPrivilege>(-1)), "");
}

TEST(PrivilegesTest, NobodyHoldsAPrivilegeWithoutARow) {
  EXPECT_FALSE(RoleHasPrivilege(AuthRoleAdministrator, AuthPrivilege::UploadBundles));
  EXPECT_TRUE(RoleHasPrivilege(AuthRoleAdministrator, AuthPrivilege::ManageShareLink));
  EXPECT_TRUE(RoleHasPrivilege(AuthRolePublisher, AuthPrivilege::PublishApps));
  EXPECT_FALSE(RoleHasPrivilege(AuthRolePublisher, AuthPrivilege::ViewApps));
  // The test is on the exact text: "" is not parsed as viewer here.
  EXPECT_FALSE(RoleHasPrivilege(AuthRole{"Administrator"}, AuthPrivilege::AddUsers));
}

TEST(PrivilegesTest, RolePrivilegesAsBuiltAndAfterDefaultWidening) {
  EXPECT_EQ(RolePrivileges(""), V{});
  EXPECT_EQ(RolePrivileges("viewer"), V{});
  EXPECT_EQ(RolePrivileges("superuser"), V{});
  EXPECT_EQ(RolePrivileges("publisher"), V{"publish_apps"});
  EXPECT_EQ(RolePrivileges("administrator").size(), 26u);

  RolePrivilegeTable t = RolePrivilegeTable::BuiltIn();
  ASSERT_TRUE(GrantPublisherPrivileges(t, PublisherGrants{}));
  EXPECT_EQ(t.PrivilegesOf("publisher"), (V{"add_vanities", "publish_apps", "remove_vanities"}));
  EXPECT_EQ(rolesOf(t, AuthPrivilege::AddVanities), (V{"administrator", "publisher"}));
}

TEST(PrivilegesTest, EverySwitchGrantsItsPrivilegesOnce) {
  RolePrivilegeTable t = RolePrivilegeTable::BuiltIn();
  const PublisherGrants all{true, true, true, true};
  ASSERT_TRUE(GrantPublisherPrivileges(t, all));
  ASSERT_TRUE(GrantPublisherPrivileges(t, all));  // no duplicates on a repeat
  EXPECT_EQ(t.PrivilegesOf("publisher"),
            (V{"add_users", "add_vanities", "create_groups", "edit_run_as", "publish_apps",
               "remove_vanities"}));
  EXPECT_EQ(rolesOf(t, AuthPrivilege::AddUsers), (V{"administrator", "publisher"}));

  RolePrivilegeTable none = RolePrivilegeTable::BuiltIn();
  ASSERT_TRUE(GrantPublisherPrivileges(none, PublisherGrants{false, false, false, false}));
  EXPECT_EQ(none.PrivilegesOf("publisher"), V{"publish_apps"});
}

TEST(PrivilegesTest, GrantCreatesMissingRowAndIsRefusedOnceSealed) {
  RolePrivilegeTable t = RolePrivilegeTable::BuiltIn();
  ASSERT_TRUE(t.Grant(AuthRoleViewer, AuthPrivilege::UploadBundles));
  EXPECT_TRUE(t.Has(AuthRoleViewer, AuthPrivilege::UploadBundles));
  EXPECT_EQ(t.PrivilegesOf(""), V{"upload_bundles"});

  t.Seal();
  auto late = t.Grant(AuthRolePublisher, AuthPrivilege::RemoveApps);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrRolePrivilegesSealed));
  EXPECT_FALSE(t.Has(AuthRolePublisher, AuthPrivilege::RemoveApps));
  auto widen = GrantPublisherPrivileges(t, PublisherGrants{});
  ASSERT_FALSE(widen);
  EXPECT_TRUE(errors::Is(widen.error(), ErrRolePrivilegesSealed));
}

}  // namespace
}  // namespace halyard::auth
