#include "auth/providers/baseprovider/baseprovider.h"

#include <gtest/gtest.h>

#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"
#include "zqlog/capturing_logger.h"

namespace halyard::auth::providers::baseprovider {
namespace {

class DatabaseGroupsTest : public store::testing::IdentityTest {
 protected:
  store::GroupRecord makeGroup(const std::string& name, int64_t owner = 0) {
    store::GroupRecord g;
    g.Name = name;
    g.ProviderKey = store::ProviderKey("key-" + name);
    g.OwnerId = owner;
    Status s = store::CreateGroupRecord(*store_, g);
    EXPECT_TRUE(s) << s.error().Message();
    return g;
  }
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({});
};

TEST_P(DatabaseGroupsTest, GroupCheckWarnsAndKeepsGroupsOn) {
  for (auto name : {"a", "b", "c"}) makeGroup(name);
  auto groups = NewDatabaseLocalGroups(store_, false, logger_.get());
  EXPECT_TRUE(groups->GroupAttributes().GroupsEnabled);
  ASSERT_EQ(logger_->Messages().size(), 1u);
  EXPECT_NE(logger_->Messages()[0].find("Warning: disabling groups is not effective when there are still groups"),
            std::string::npos);

  // Provider-owned groups while one group has an owner.
  logger_->Clear();
  store::UserRecord owner = MakeUser("owner");
  makeGroup("owned", owner.Id);
  auto remote = NewDatabaseLocalGroupsRemoteMembers(store_, true, true, logger_.get());
  ASSERT_EQ(logger_->Messages().size(), 1u);
  EXPECT_NE(logger_->Messages()[0].find("Warning: groups managed by users are present"), std::string::npos);
  EXPECT_EQ(remote->GroupAttributes(), (authcontext::ProviderGroupAttributes{true, false, true, true, true}));

  // Users own groups while ownerless ones exist.
  logger_->Clear();
  (void)NewDatabaseLocalGroups(store_, true, logger_.get());
  ASSERT_EQ(logger_->Messages().size(), 1u);
  EXPECT_NE(logger_->Messages()[0].find("Warning: groups managed by the authentication provider are present"),
            std::string::npos);
}

TEST_P(DatabaseGroupsTest, NoGroupsNoWarning) {
  auto groups = NewDatabaseLocalGroups(store_, false, logger_.get());
  EXPECT_FALSE(groups->GroupAttributes().GroupsEnabled);
  EXPECT_TRUE(logger_->Messages().empty());
  auto remote = NewDatabaseRemoteGroups(store_, logger_.get());
  EXPECT_EQ(remote->GroupAttributes(), (authcontext::ProviderGroupAttributes{true, true, true, true, true}));
  EXPECT_TRUE(logger_->Messages().empty());
}

TEST_P(DatabaseGroupsTest, ListMembersHonoursTheLimit) {
  store::GroupRecord g = makeGroup("five");
  for (int i = 0; i < 5; ++i) {
    store::UserRecord u = MakeUser("member" + std::to_string(i));
    ASSERT_TRUE(store::AddGroupMember(*store_, g.Id, u.Id));
  }
  auto groups = NewDatabaseLocalGroups(store_, true, logger_.get());
  for (auto [limit, want] : std::vector<std::pair<int, size_t>>{{2, 2}, {10, 5}, {-1, 5}, {0, 0}}) {
    SCOPED_TRACE(limit);
    auto members = groups->ListMembers(g.ProviderKey, limit);
    ASSERT_TRUE(members) << members.error().Message();
    EXPECT_EQ(members->size(), want);
  }
  EXPECT_FALSE(groups->ListMembers(store::ProviderKey("missing"), 3));
}

TEST_P(DatabaseGroupsTest, BlankPrefixSearchesAllGroups) {
  for (auto name : {"alpha", "beta", "gamma"}) makeGroup(name);
  auto groups = NewDatabaseLocalGroups(store_, true, logger_.get());
  auto all = groups->SearchGroups("   ", 2);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "alpha");
  auto some = groups->SearchGroups("ga", 10);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Name, "gamma");
}

HALYARD_INSTANTIATE_BACKENDS(DatabaseGroupsTest);

}  // namespace
}  // namespace halyard::auth::providers::baseprovider
