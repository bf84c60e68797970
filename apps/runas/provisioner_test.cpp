#include "apps/runas/provisioner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "store/content_posix_accounts.h"
#include "store/testing/backend.h"

namespace halyard::apps::runas {
namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Real groupadd and useradd; the accounts are named after content ids of
// this process and back end, and removed at the end.
class Provisioner : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to add accounts";
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    contentId_ = 700000 + (::getpid() % 100000) * 2 + (IsPostgres() ? 1 : 0);
    name_ = "content-" + std::to_string(contentId_);
    removeAccount();
    auto r = store_->Exec(store_->Rebind("INSERT INTO apps (id, name, principal_id) VALUES (?, ?, 1)"), contentId_,
                          name_);
    ASSERT_TRUE(r) << r.error().Message();
    shared_ = *lookupGroup("nogroup");
  }
  void TearDown() override {
    if (!name_.empty()) removeAccount();
    BackendTest::TearDown();
  }
  void removeAccount() {
    sh("/usr/sbin/userdel " + name_);
    sh("/usr/sbin/groupdel " + name_);
  }
  Result<std::string> provision() {
    return provisioner_->ProvisionContentUser(*zqlog::DefaultLogger(), contentId_, shared_);
  }

  std::shared_ptr<store::Store> store_;
  std::unique_ptr<ContentUserProvisioner> provisioner_ = NewContentUserProvisioner(nullptr);
  int64_t contentId_ = 0;
  std::string name_;
  Group shared_;
};

TEST_P(Provisioner, MakesTheAccountKeepsItsIdsAndAdoptsConflicts) {
  provisioner_ = NewContentUserProvisioner(store_);
  auto made = provision();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, name_);
  auto user = lookupUser(name_);
  auto group = lookupGroup(name_);
  ASSERT_TRUE(user && group);
  auto row = store::GetContentPosixAccount(*store_, contentId_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->UID, user->Id);
  EXPECT_EQ(row->GID, group->Gid);
  EXPECT_EQ(sh("id -nG " + name_ + " | grep -qw nogroup"), 0);

  // Gone from the host: made again with the stored ids. The row gets ids
  // outside the range the host hands out, since a test adding accounts
  // beside this one could take the ones just freed.
  removeAccount();
  const int64_t keptId = 100000 + (contentId_ - 700000);
  ASSERT_TRUE(store::RemoveContentPosixAccount(*store_, contentId_));
  ASSERT_TRUE(store::SetContentPosixAccount(*store_, contentId_, keptId, keptId));
  ASSERT_TRUE(provision());
  EXPECT_EQ(lookupUser(name_)->Id, keptId);
  EXPECT_EQ(lookupGroup(name_)->Gid, keptId);

  // A stored gid another group holds is discarded and the row replaced.
  removeAccount();
  ASSERT_TRUE(store::RemoveContentPosixAccount(*store_, contentId_));
  ASSERT_TRUE(store::SetContentPosixAccount(*store_, contentId_, keptId, shared_.Gid));
  ASSERT_TRUE(provision());
  auto adopted = store::GetContentPosixAccount(*store_, contentId_);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->GID, lookupGroup(name_)->Gid);
  EXPECT_NE(adopted->GID, shared_.Gid);
  EXPECT_EQ(adopted->UID, keptId);
}

TEST_P(Provisioner, StoreFailureIsReturnedBeforeAnythingIsMade) {
  provisioner_ = NewContentUserProvisioner(store_);
  ASSERT_TRUE(store_->Exec("DROP TABLE content_posix_account"));
  auto r = provision();
  ASSERT_FALSE(r);
  EXPECT_FALSE(lookupGroup(name_));
}

HALYARD_INSTANTIATE_BACKENDS(Provisioner);

}  // namespace
}  // namespace halyard::apps::runas
