/*
 * Runs the group provisioner against the store and checks a user's memberships, the group rows and
 * the audit counts after each update. The fixture helpers create groups, run one update and read
 * the user's group names back sorted, so no expectation depends on database order. Rows left by
 * one step are still there for the next in the same test, which is why several checks compare a
 * count with an earlier one. The two name helpers are tested at the end without a store.
 */
#include "auth/providers/groupmanagement/groupmanagement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::auth::providers::groupmanagement {
namespace {

// The lambda owns its copy of the list, so the source outlives the argument and gives the same
// names on each call.
GroupNameOrUniqueIdSource names(std::vector<std::string> list) {
  return [list] { return Result<std::vector<std::string>>(list); };
}

class GroupProvisioningTest : public store::testing::IdentityTest {
 protected:
  std::vector<std::string> groupsOf(const store::UserRecord& u) {
    std::vector<std::string> out;
    const std::vector<store::GroupRecord> groups = store::ListUserGroups(*store_, u.Id).value();
    for (const store::GroupRecord& g : groups) out.push_back(g.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts only rows written under the provisioner's system actor. The action goes into the SQL
  // text unquoted, so pass fixed words only.
  int64_t audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE user_desc = 'Auth Provider' AND action = '" + action + "'");
  }
  // The record is returned after the insert because the tests need the Id that the insert fills
  // in.
  store::GroupRecord makeGroup(const std::string& name, const std::string& key) {
    store::GroupRecord g;
    g.Name = name;
    g.ProviderKey = store::ProviderKey(key);
    EXPECT_TRUE(store::CreateGroupRecord(*store_, g));
    return g;
  }
  // Builds a new provisioner for each call, so a removal ban set in one case can't reach the next.
  // The ban has to come before the update, since it acts on later updates only.
  Status update(const store::UserRecord& u, config::CommonGroupProvisioning p, const GroupNameOrUniqueIdSource& source,
                bool removal = true) {
    auto provisioner = NewGroupProvisioner(*store_, u, true, p, nullptr);
    if (!removal) provisioner->DisallowUserGroupsRemoval();
    return provisioner->UpdateGroupMembership(source);
  }
};

TEST_P(GroupProvisioningTest, AddsThenRemovesByName) {
  struct Case {
    std::string name;
    bool autoProvision, removal;
    std::vector<std::string> want;
    int64_t created, added, removed;
  };
  // Each user starts in b and c while the provider reports a, b and a again. Case one creates a,
  // joins it and leaves c: 1, 1, 1. In case two a still exists from case one, so only the
  // membership is added. Case three deletes a first and may not create it, so only c is removed.
  const std::vector<Case> cases = {
      {"created and left", true, true, {"a", "b"}, 1, 1, 1},
      {"removal disallowed", true, false, {"a", "b", "c"}, 0, 1, 0},
      {"missing group skipped", false, true, {"b"}, 0, 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case because the audit rows of earlier cases stay. The setup below goes straight
    // to the store and must add nothing under the counted actor.
    const int64_t created = audits("add_group"), added = audits("add_group_member"),
                  removed = audits("remove_group_member");
    store::UserRecord u = MakeUser("user-" + std::to_string(++n));
    for (const std::string& g : {std::string("b"), std::string("c")}) {
      auto existing = store::GetGroupByName(*store_, g);
      store::GroupRecord group = existing ? *existing : makeGroup(g, "key-" + g);
      ASSERT_TRUE(store::AddGroupMember(*store_, group.Id, u.Id));
    }
    // Without this, a from the first case would be found and joined, and the case would not test a
    // missing group.
    if (auto a = store::GetGroupByName(*store_, "a"); a && !c.autoProvision) {
      ASSERT_TRUE(store::RemoveGroupByGuid(*store_, a->Guid));
    }
    ASSERT_TRUE(update(u, {c.autoProvision, false}, names({"a", "b", "a"}), c.removal));
    EXPECT_EQ(groupsOf(u), c.want);
    EXPECT_EQ(audits("add_group") - created, c.created);
    EXPECT_EQ(audits("add_group_member") - added, c.added);
    EXPECT_EQ(audits("remove_group_member") - removed, c.removed);
  }
  // A second run with nothing to change writes nothing.
  store::UserRecord settled = MakeUser("settled");
  // The last case deleted a, so this run creates it again and adds both memberships; the baseline
  // is taken only after that.
  ASSERT_TRUE(update(settled, {true, false}, names({"a", "b"})));
  const int64_t before = Count("SELECT COUNT(*) FROM audit_logs");
  // The same names in another order must not count as a change.
  ASSERT_TRUE(update(settled, {true, false}, names({"b", "a"})));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs"), before);
  // A group made from a bare name must still get a provider key; an empty one would fail here.
  EXPECT_NE(store::GetGroupByName(*store_, "a")->ProviderKey.String().find('p'), std::string::npos);
}

TEST_P(GroupProvisioningTest, UniqueIdsAndCompleteGroups) {
  store::UserRecord u = MakeUser("alice");
  store::GroupRecord old = makeGroup("Old name", "id-renamed");
  makeGroup("Same", "id-same");
  // The first id has 20 characters, so its group is named by 8 of them and 12 stars. The second
  // has exactly 8 and stays whole.
  ASSERT_TRUE(update(u, {true, true}, names({"0123456789abcdefghij", "short-id"})));
  EXPECT_EQ(groupsOf(u), (std::vector<std::string>{"01234567************", "short-id"}));

  // One known key with a new name, one known key with nothing new and one unknown key: a rename,
  // no write and a new group.
  store::GroupRecord renamed, same, fresh;
  renamed.ProviderKey = store::ProviderKey("id-renamed");
  renamed.Name = "New name";
  renamed.DN = {"cn=new", true};
  same.ProviderKey = store::ProviderKey("id-same");
  same.Name = "Same";
  fresh.ProviderKey = store::ProviderKey("id-fresh");
  fresh.Name = "Fresh";
  auto complete = NewGroupProvisioner(*store_, u, true, {true, true}, nullptr);
  auto source = complete->SetGroupsForProvisioning({renamed, same, fresh});
  ASSERT_TRUE(complete->UpdateGroupMembership(source));
  // The two groups joined in the first update are no longer reported, so the user has left them.
  EXPECT_EQ(groupsOf(u), (std::vector<std::string>{"Fresh", "New name", "Same"}));
  // Reading by the old Id shows that the row was changed in place, not replaced by a new group.
  EXPECT_EQ(store::GetGroupRecord(*store_, old.Id)->DN.String, "cn=new");
  EXPECT_EQ(audits("edit_group"), 1);

  auto byName = NewGroupProvisioner(*store_, u, true, {true, false}, nullptr);
  auto unused = byName->SetGroupsForProvisioning({fresh});
  // Setting the records returns just a source, so the refusal shows up at the update.
  Status refused = byName->UpdateGroupMembership(unused);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrCompleteGroupsNeedUniqueId));

  // Had the empty list been used, the user would have lost all three groups; the flag and the
  // final size together show that nothing ran.
  bool called = false;
  auto disabled = NewGroupProvisioner(*store_, u, false, {true, true}, nullptr);
  EXPECT_TRUE(disabled->UpdateGroupMembership([&] {
    called = true;
    return Result<std::vector<std::string>>(std::vector<std::string>{});
  }));
  EXPECT_FALSE(called);
  EXPECT_EQ(groupsOf(u).size(), 3u);
}

TEST_P(GroupProvisioningTest, RunsInTheCallersTransaction) {
  store::UserRecord u = MakeUser("bob");
  auto tx = store_->BeginTransaction();
  ASSERT_TRUE(tx);
  // The open transaction is passed as the store, so the provisioner's own steps join it instead of
  // committing.
  ASSERT_TRUE(NewGroupProvisioner(**tx, u, true, {true, false}, nullptr)->UpdateGroupMembership(names({"ops"})));
  // Completing with a failed status rolls back, which must undo both the new group and the
  // membership.
  Status undo = Unexpected(errors::New("caller failed"));
  (*tx)->CompleteTransaction(&undo);
  EXPECT_TRUE(groupsOf(u).empty());
  EXPECT_FALSE(store::GetGroupByName(*store_, "ops"));
}

// Logins of several users on two servers (two handles on the database)
// that all name a group nobody has created yet: each ends in the one group,
// whichever login creates it.
TEST_P(GroupProvisioningTest, LoginsRacingForOneNewGroupAllJoinIt) {
  constexpr int kLogins = 6;
  std::shared_ptr<store::Store> otherServer = OpenStore();
  ASSERT_NE(otherServer, nullptr);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string group = "race-" + std::to_string(round);
    std::vector<store::UserRecord> users;
    for (int i = 0; i < kLogins; ++i) users.push_back(MakeUser("u" + std::to_string(round) + "-" + std::to_string(i)));
    // A start gate: each thread counts itself in and spins until all six are there, so the lookups
    // of the missing group overlap. Without it an early login could finish before the last one
    // starts.
    std::atomic<int> ready{0};
    // Sized before the threads start; each writes only its own slot, and the slots are read after
    // the joins, so no lock is needed.
    std::vector<Status> results(kLogins);
    std::vector<std::thread> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.emplace_back([&, i] {
        ready++;
        while (ready.load() < kLogins) std::this_thread::yield();
        // Even logins use the fixture's handle and odd ones the second, three on each.
        store::Store& db = i % 2 == 0 ? *store_ : *otherServer;
        results[i] = NewGroupProvisioner(db, users[i], true, {true, false}, nullptr)->UpdateGroupMembership(names({group}));
      });
    }
    for (std::thread& t : logins) t.join();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM groups WHERE name = '" + group + "'"), 1);
    for (int i = 0; i < kLogins; ++i) {
      EXPECT_TRUE(results[i]) << results[i].error().Message();
      EXPECT_EQ(groupsOf(users[i]), std::vector<std::string>{group});
    }
  }
}

TEST(GroupNames, SplitTrimmedAndMasked) {
  struct Case {
    std::string value, separator;
    std::vector<std::string> want;
  };
  // The empty part between two semicolons is dropped, an empty separator turns the blank in "ab c"
  // into a part that trims to nothing, and a longer separator is matched whole.
  const std::vector<Case> cases = {
      {"eng; ops ;;qa", ";", {"eng", "ops", "qa"}},
      {"ab c", "", {"a", "b", "c"}},
      {"one::two", "::", {"one", "two"}},
      {"  ", ",", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToGroupNameList(c.value, c.separator), c.want);
  }
  EXPECT_EQ(MaskedGroupName("123456789"), "12345678*");
  EXPECT_EQ(MaskedGroupName("12345678"), "12345678");
  EXPECT_EQ(MaskedGroupName("abc"), "abc");
}

HALYARD_INSTANTIATE_BACKENDS(GroupProvisioningTest);

}  // namespace
}  // namespace halyard::auth::providers::groupmanagement
