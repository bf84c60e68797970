/*
 * Runs the account functions against each configured backend, first through their normal life
 * cycle with the refusal at each step, then through the removal of the owning content item. Each
 * test makes its own item, because a row needs an existing one.
 */
#include "store/content_posix_accounts.h"

#include <gtest/gtest.h>

#include "store/errors.h"
#include "store/testing/job_test_fixture.h"

namespace halyard::store {
namespace {

class ContentPosixAccountsTest : public testing::JobStoreTest {};

TEST_P(ContentPosixAccountsTest, SetGetRemoveWithTheirRefusals) {
  const int64_t app = MakeApp("posix-a");
  auto none = GetContentPosixAccount(*store_, app);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrorNotFound)) << none.error().Message();

  ASSERT_TRUE(SetContentPosixAccount(*store_, app, 40001, 40002));
  auto got = GetContentPosixAccount(*store_, app);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ContentId, app);
  EXPECT_EQ(got->UID, 40001);
  EXPECT_EQ(got->GID, 40002);

  // The ids differ from those of the first row, so the refusal comes from the repeated content id
  // alone.
  Status second = SetContentPosixAccount(*store_, app, 1, 2);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrorUniqueConstraint)) << second.error().Message();
  Status unknown = SetContentPosixAccount(*store_, app + 1000, 1, 2);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrorForeignKeyConstraint)) << unknown.error().Message();

  ASSERT_TRUE(RemoveContentPosixAccount(*store_, app));
  Status again = RemoveContentPosixAccount(*store_, app);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrorNoRowsAffected));
}

TEST_P(ContentPosixAccountsTest, RowGoesWithItsContentItem) {
  const int64_t app = MakeApp("posix-b");
  ASSERT_TRUE(SetContentPosixAccount(*store_, app, 40011, 40012));
  // The item is deleted with plain SQL and nothing here calls RemoveContentPosixAccount, so the
  // account row can only go through the database schema itself.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM apps WHERE id = ?"), app));
  auto gone = GetContentPosixAccount(*store_, app);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrorNotFound));
}

HALYARD_INSTANTIATE_BACKENDS(ContentPosixAccountsTest);

}  // namespace
}  // namespace halyard::store
