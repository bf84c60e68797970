/*
 * Takes ephemeral keys from provisioning to deletion against a real store, with no mock in
 * between. The fixture makes users and items, a provisioner makes keys for named jobs, and the
 * outcome is read back by SQL counts or by a lookup with the key text. Failures are told apart by
 * the step named in the message.
 */
#include "apps/apikey/provisioner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/apikeys.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::apps::apikey {
namespace {

using store::testing::ValueOf;
using ::testing::StartsWith;

class ProvisionerTest : public store::testing::IdentityTest {
 protected:
  // Filters by job and by type, so keys of other jobs don't disturb a count.
  int64_t EphemeralKeys(const std::string& jobKey) {
    return Count("SELECT COUNT(*) FROM api_keys WHERE type = 'ephemeral' AND job_key = '" + jobKey + "'");
  }
};

TEST_P(ProvisionerTest, KeyActsAsTheOwnerWithTheOwnersPresentRole) {
  struct Case {
    std::string role;
  } cases[] = {{"administrator"}, {"publisher"}};
  auto p = NewProvisioner(store_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    store::UserRecord owner = MakeUser("owner-" + c.role, "", c.role);
    // The item refers to its owner by principal id, while the key is compared with the user id
    // below, so provisioning has to get from one to the other.
    store::AppRecord app = MakeApp(owner.PrincipalId, "app-" + c.role);
    store::APIKeyRecord key = ValueOf(p->Provision(app.Id, "job-" + c.role));
    EXPECT_EQ(key.Key.size(), 32u);
    EXPECT_EQ(key.Name, "<ephemeral>");
    EXPECT_EQ(key.Type, store::APIKeyTypeEphemeral);
    EXPECT_EQ(static_cast<int64_t>(key.UserId), owner.Id);
    EXPECT_EQ(key.UserRole, c.role);
    // The store proves the returned text against what it kept.
    store::APIKeyRecord found = ValueOf(store::GetKeyByKey(*store_, key.Key));
    EXPECT_EQ(found.Id, key.Id);
    EXPECT_EQ(found.JobKey.String, "job-" + c.role);
    EXPECT_EQ(found.UserRole, c.role);
  }
}

TEST_P(ProvisionerTest, CloserDeletesEveryKeyOfItsJobOnlyAndClosingAgainIsNoFailure) {
  store::UserRecord owner = MakeUser("owner", "", "publisher");
  store::AppRecord app = MakeApp(owner.PrincipalId, "app");
  auto p = NewProvisioner(store_);
  // Made before any key exists, so Close has to look for the job's keys when it runs and can't
  // rely on a list taken here.
  auto closer = p->NewCloser("job-a");
  ASSERT_TRUE(p->Provision(app.Id, "job-a"));
  ASSERT_TRUE(p->Provision(app.Id, "job-a"));
  ASSERT_TRUE(p->Provision(app.Id, "job-b"));
  EXPECT_EQ(EphemeralKeys("job-a"), 2);
  ASSERT_TRUE(closer->Close());
  EXPECT_EQ(EphemeralKeys("job-a"), 0);
  // The job-b key belongs to the same item and owner, which leaves the job key as what tells the
  // two apart.
  EXPECT_EQ(EphemeralKeys("job-b"), 1);
  EXPECT_TRUE(closer->Close());
  EXPECT_TRUE(p->NewCloser("job-never-provisioned")->Close());
}

TEST_P(ProvisionerTest, FailuresWrapTheSentinelNameTheirStepAndStoreNothing) {
  auto p = NewProvisioner(store_);
  auto missingApp = p->Provision(987654, "job");
  ASSERT_FALSE(missingApp);
  EXPECT_TRUE(errors::Is(missingApp.error(), ErrProvisioning));
  EXPECT_THAT(missingApp.error().Message(), StartsWith("API key provisioning error (app): "));

  // An item whose owner principal is a group has no owning user.
  store::PrincipalRecord group;
  ASSERT_TRUE(store_->Get(group, "INSERT INTO principals DEFAULT VALUES RETURNING id"));
  store::AppRecord orphan = MakeApp(group.Id, "orphan");
  auto noUser = p->Provision(orphan.Id, "job");
  ASSERT_FALSE(noUser);
  EXPECT_TRUE(errors::Is(noUser.error(), ErrProvisioning));
  EXPECT_THAT(noUser.error().Message(), StartsWith("API key provisioning error (user): "));
  // Counts the whole table with no filter, which covers both failed calls at once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 0);
}

TEST_P(ProvisionerTest, DummyStoresNothingAndItsCloserDoesNothing) {
  store::UserRecord owner = MakeUser("owner", "", "publisher");
  store::AppRecord app = MakeApp(owner.PrincipalId, "app");
  auto real = NewProvisioner(store_);
  // One real key under the same job makes both faults visible: a dummy that stored a key would
  // give 2, a dummy closer that deleted would give 0.
  ASSERT_TRUE(real->Provision(app.Id, "job"));
  auto dummy = NewDummyProvisioner();
  store::APIKeyRecord key = ValueOf(dummy->Provision(app.Id, "job"));
  EXPECT_TRUE(key.Key.empty());
  EXPECT_TRUE(dummy->NewCloser("job")->Close());
  EXPECT_EQ(EphemeralKeys("job"), 1);
}

HALYARD_INSTANTIATE_BACKENDS(ProvisionerTest);

}  // namespace
}  // namespace halyard::apps::apikey
