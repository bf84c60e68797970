/*
 * Runs the environment and permission operations against a real store, once for each configured
 * backend. Tests build a record with Definition, write it, and then check both the changed record
 * and what a fresh read returns. Some states are set up with direct SQL because the store's
 * functions do not produce them, such as a type in the wrong case or a foreign managed_by. Row
 * counts show what a removal takes with it.
 */
#include "store/environments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/content_config.h"
#include "store/environment_permissions.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Adds a ready-made environment definition to the identity fixture, which supplies the store,
// users and groups.
class EnvironmentsTest : public testing::IdentityTest {
 protected:
  void TearDown() override {
    // The settings source outlives a test, so one that enables volume mounts would otherwise
    // affect those that run after it.
    SetContentSettingsSource(nullptr);
    IdentityTest::TearDown();
  }
  // Unsaved and unmanaged, with an empty GUID, one Python and one R installation and one nfs
  // volume. Tests change only what they are about.
  static EnvironmentRecord Definition(const std::string& name) {
    EnvironmentRecord env;
    env.ClusterName = "Kubernetes";
    env.Name = name;
    env.EnvironmentType = "Kubernetes";
    env.Matching = "any";
    // The initializers follow the field order Id, EnvironmentId, Version, InstallationType, Path.
    // The type stays empty because the setter stamps it, and the list is a named variable because
    // the setter takes a non-const reference.
    std::vector<InstallationRecord> py{{{}, {}, "3.11.4", "", "/opt/python/3.11.4/bin/python"}};
    std::vector<InstallationRecord> r{{{}, {}, "4.3.1", "", "/opt/R/4.3.1/bin/R"}};
    env.SetPython(py);
    env.SetR(r);
    VolumeRecord v;
    v.VolumeType = "nfs";
    v.NFSHost = NullString{"nfs.example.com", true};
    v.TargetPath = "/mnt/data";
    env.Volumes.push_back(v);
    return env;
  }
  // Reduces installations to their versions, since ids and owners differ from run to run.
  static std::vector<std::string> Versions(const std::vector<InstallationRecord>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.Version);
    return out;
  }
};

// Follows one environment from creation to removal, including the lookups for a GUID nobody has.
TEST_P(EnvironmentsTest, CreatedEnvironmentsReadBackWithTheirDetails) {
  EnvironmentRecord env = Definition("ghcr.io/acme/base:1");
  ASSERT_TRUE(CreateEnvironment(*store_, env));
  EXPECT_GT(env.Id.Int64(), 0);
  // Definition set no GUID, so this one was generated during the insert and returned.
  EXPECT_TRUE(env.Guid.IsRFC4122v4());
  EXPECT_GT(env.Python()[0].Id.Int64(), 0);
  EXPECT_EQ(env.Python()[0].InstallationType, "Python");
  EXPECT_TRUE(env.Volumes[0].Guid.IsRFC4122v4());
  // A type in another case belongs to no list.
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO installations (environment_id, version, installation_type, "
                                          "path) VALUES (?, '1.0', 'python', '/x')"),
                           env.Id));

  EnvironmentRecord back = ValueOf(GetEnvironmentByGuid(*store_, env.Guid, true));
  EXPECT_EQ(back.Name, "ghcr.io/acme/base:1");
  // The hand-made row 1.0 has the type 'python', which matches no list, so only 3.11.4 appears.
  EXPECT_THAT(Versions(back.Python()), ElementsAre("3.11.4"));
  EXPECT_THAT(Versions(back.R()), ElementsAre("4.3.1"));
  EXPECT_TRUE(back.Scrivel().empty());
  ASSERT_EQ(back.Volumes.size(), 1u);
  EXPECT_EQ(back.Volumes[0].EnvironmentGuid, env.Guid);
  EXPECT_EQ(ValueOf(GetEnvironmentByName(*store_, env.Name, false)).Id, env.Id);
  EXPECT_EQ(ValueOf(GetAllEnvironments(*store_, true)).size(), 1u);
  EXPECT_EQ(ValueOf(CountAllEnvironments(*store_)), 1);

  auto missing = GetEnvironmentByGuid(*store_, NewGUID(), true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrorNotFound));
  // Removal looks the environment up first, so an unknown GUID gives ErrorNotFound and not
  // ErrorNoRowsAffected.
  Status removedUnknown = RemoveEnvironmentByGuid(*store_, NewGUID());
  ASSERT_FALSE(removedUnknown);
  EXPECT_TRUE(errors::Is(removedUnknown.error(), ErrorNotFound));
  ASSERT_TRUE(RemoveEnvironmentByGuid(*store_, env.Guid));
  // Zero includes the 'python' row that no list showed: installations are deleted by environment
  // id, not from the loaded lists.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM installations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumes"), 0);
}

// Saves the same record twice, first with volume mounts off and then on, so the setting alone
// accounts for the different outcome.
TEST_P(EnvironmentsTest, UpdatesReplaceInstallationsAndVolumesOnlyWithMountsEnabled) {
  EnvironmentRecord env = Definition("img");
  ASSERT_TRUE(CreateEnvironment(*store_, env));
  env.Title = NullString{"Base", true};
  std::vector<InstallationRecord> py{{{}, {}, "3.12.0", "", "/opt/python/3.12.0/bin/python"}};
  env.SetPython(py);
  // Empties only the record; whether the stored volume goes depends on the setting at the next
  // update.
  env.Volumes.clear();
  ASSERT_TRUE(UpdateEnvironment(*store_, env));
  EnvironmentRecord back = ValueOf(GetEnvironmentByGuid(*store_, env.Guid, true));
  EXPECT_EQ(back.Title.String, "Base");
  EXPECT_THAT(Versions(back.Python()), ElementsAre("3.12.0"));
  EXPECT_EQ(back.Volumes.size(), 1u);  // mounts disabled: kept

  // The second member turns volume mounts on for the updates that follow.
  SetContentSettingsSource([] { return ContentSettings{"", true}; });
  // env.Volumes is still empty, so this update deletes the stored volume and inserts none.
  ASSERT_TRUE(UpdateEnvironment(*store_, env));
  EXPECT_TRUE(ValueOf(GetEnvironmentByGuid(*store_, env.Guid, true)).Volumes.empty());

  EnvironmentRecord gone = env;
  // Only the id is wrong while the GUID stays real, so the update has to fail on the id.
  gone.Id = EnvironmentId(9999);
  Status s = UpdateEnvironment(*store_, gone);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrorNoRowsAffected));
}

// Covers the ways an upsert picks its target: managed before unmanaged, ambiguity, a foreign
// manager, an unknown GUID and a refused rename.
TEST_P(EnvironmentsTest, UpsertsFindTheirEnvironmentByGuidOrName) {
  // One managed and one unmanaged of a name: the managed one is updated.
  EnvironmentRecord unmanaged = Definition("shared");
  ASSERT_TRUE(CreateEnvironment(*store_, unmanaged));
  EnvironmentRecord managed = Definition("shared");
  managed.ManagedBy = NullString{"config", true};
  // The GUID keeps the upsert from searching by name. Without it the unmanaged "shared" would be
  // found and turned into a managed one, leaving one row where the test needs two.
  managed.Guid = NewGUID();
  ASSERT_TRUE(UpsertEnvironment(*store_, managed));
  EnvironmentRecord byName = Definition("shared");
  byName.ManagedBy = NullString{"config", true};
  byName.Title = NullString{"again", true};
  ASSERT_TRUE(UpsertEnvironment(*store_, byName));
  // byName had no GUID of its own; the upsert copied in that of the managed row it matched.
  EXPECT_EQ(byName.Guid, managed.Guid);
  EXPECT_EQ(ValueOf(GetEnvironmentByGuid(*store_, managed.Guid, false)).Title.String, "again");
  // Still one, so the second upsert updated the managed row and did not add another.
  EXPECT_EQ(ValueOf(GetManagedEnvironments(*store_)).size(), 1u);

  // Two unmanaged of a name are ambiguous.
  EnvironmentRecord first = Definition("twin");
  EnvironmentRecord second = Definition("twin");
  // Both twins are made with CreateEnvironment, which does not look at names; an upsert of the
  // second would have updated the first.
  ASSERT_TRUE(CreateEnvironment(*store_, first));
  ASSERT_TRUE(CreateEnvironment(*store_, second));
  EnvironmentRecord twin = Definition("twin");
  Status ambiguous = UpsertEnvironment(*store_, twin);
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(errors::Is(ambiguous.error(), ErrAmbiguousEnvironmentName));
  EXPECT_EQ(ambiguous.error().Message(),
            "multiple environments exist with the same name: \"twin\" matches 2 environments (guids: " +
                first.Guid.String() + ", " + second.Guid.String() +
                "); add a guid to the environment definition to disambiguate");

  // Managed by something else: never matched by name.
  ASSERT_TRUE(store_->Exec("UPDATE environments SET managed_by = 'other' WHERE name = 'twin'"));
  // With managed_by set to 'other', both twins fail the 'config' and the IS NULL query. The upsert
  // finds nothing and inserts a third "twin" under a new GUID.
  EnvironmentRecord fresh = Definition("twin");
  ASSERT_TRUE(UpsertEnvironment(*store_, fresh));
  EXPECT_NE(fresh.Guid, first.Guid);
  EXPECT_NE(fresh.Guid, second.Guid);

  // A GUID nobody has is stored as given; a rename is refused.
  EnvironmentRecord given = Definition("given");
  given.Guid = NewGUID();
  // Copied beforehand because the upsert writes into the record; comparing with given.Guid
  // afterwards would not notice a replaced GUID.
  GUID wanted = given.Guid;
  ASSERT_TRUE(UpsertEnvironment(*store_, given));
  EXPECT_EQ(ValueOf(GetEnvironmentByName(*store_, "given", false)).Guid, wanted);
  EnvironmentRecord renamed = Definition("renamed");
  renamed.Guid = wanted;
  Status refused = UpsertEnvironment(*store_, renamed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot change name of environment (guid=" + wanted.String() +
                                           ") from \"given\" to \"renamed\"; remove the old entry and add a new one "
                                           "instead");
  // The refused upsert left the stored row under its old name.
  EXPECT_TRUE(GetEnvironmentByName(*store_, "given", false));
}

// Goes from an open environment through grants to a group and a user, and then takes grantee,
// grant and environment away one after the other.
TEST_P(EnvironmentsTest, GrantsDecideWhoMayUseAnEnvironment) {
  UserRecord alice = MakeUser("alice");
  UserRecord bob = MakeUser("bob");
  UserRecord carol = MakeUser("carol");
  // bob is the group's only member here, so his access below can come only through the group.
  GroupRecord team = MakeGroup("team", bob);
  EnvironmentRecord env = Definition("restricted");
  ASSERT_TRUE(CreateEnvironment(*store_, env));

  // No grants exist yet, so everybody is allowed, even carol, who never receives one.
  for (const auto* u : {&alice, &bob, &carol}) EXPECT_TRUE(ValueOf(UserHasPermissionForEnvironment(*store_, *u, env.Guid)));
  EXPECT_TRUE(ValueOf(UserHasPermissionForEnvironment(*store_, alice, NewGUID())));

  EnvironmentPermissionRecord none;
  none.EnvironmentGuid = env.Guid;
  // Refused before any statement, so no grant without a grantee is stored and the environment
  // stays open.
  Status empty = CreateEnvironmentPermission(*store_, none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "user_guid and group_guid cannot both be null at the same time");

  EnvironmentPermissionRecord toTeam;
  toTeam.EnvironmentGuid = env.Guid;
  toTeam.GroupGuid = NullGUIDFromGUID(team.Guid);
  ASSERT_TRUE(CreateEnvironmentPermission(*store_, toTeam));
  EXPECT_TRUE(toTeam.Guid.IsRFC4122v4());
  EXPECT_EQ(toTeam.PrincipalType(), "group");
  // The copy also carries the first grant's id and GUID, but the INSERT names neither. What
  // collides is the pair of environment and group.
  EnvironmentPermissionRecord again = toTeam;
  Status dup = CreateEnvironmentPermission(*store_, again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrorUniqueConstraint));
  EnvironmentPermissionRecord toAlice;
  toAlice.EnvironmentGuid = env.Guid;
  toAlice.UserGuid = NullGUIDFromGUID(alice.Guid);
  ASSERT_TRUE(CreateEnvironmentPermission(*store_, toAlice));

  EXPECT_TRUE(ValueOf(UserHasPermissionForEnvironment(*store_, alice, env.Guid)));
  EXPECT_TRUE(ValueOf(UserHasPermissionForEnvironment(*store_, bob, env.Guid)));
  // The first grant closed the environment to everyone not named, and carol is neither alice nor
  // in the team.
  EXPECT_FALSE(ValueOf(UserHasPermissionForEnvironment(*store_, carol, env.Guid)));
  EXPECT_EQ(ValueOf(GetEnvironmentPermissionsForUser(*store_, bob)).size(), 1u);
  EXPECT_TRUE(ValueOf(GetEnvironmentPermissionsForUser(*store_, carol)).empty());
  // Two grants exist for this environment, yet it is listed once.
  EXPECT_THAT(ValueOf(GetEnvironmentsWithPermissions(*store_)), ElementsAre(env.Guid));
  EXPECT_EQ(ValueOf(GetEnvironmentPermissions(*store_, env.Guid)).size(), 2u);
  EXPECT_EQ(ValueOf(GetEnvironmentPermissionByGuid(*store_, toAlice.Guid)).UserGuid, toAlice.UserGuid);

  // Removing the grantee keeps the grant: the environment stays closed.
  ASSERT_TRUE(RemoveUserById(*store_, alice.Id));
  ASSERT_TRUE(DeleteEnvironmentPermissionByGuid(*store_, toTeam.Guid));
  // The first deletion removed the row, so the second affects none and reports that.
  Status twice = DeleteEnvironmentPermissionByGuid(*store_, toTeam.Guid);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(errors::Is(twice.error(), ErrorNoRowsAffected));
  // Only alice's grant is left, and its user no longer exists. It still counts as a grant, so bob
  // is refused; had it gone with her, the environment would be open to him again.
  EXPECT_FALSE(ValueOf(UserHasPermissionForEnvironment(*store_, bob, env.Guid)));

  // Grants go with their environment.
  ASSERT_TRUE(RemoveEnvironmentByGuid(*store_, env.Guid));
  // RemoveEnvironmentByGuid runs no statement on this table, so the grants go through the deletion
  // of the environments row itself.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM environment_permissions"), 0);
}

// The TEST_P cases above run only once they are instantiated, here for the store's backends.
HALYARD_INSTANTIATE_BACKENDS(EnvironmentsTest);

}  // namespace
}  // namespace halyard::store
