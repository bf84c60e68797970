/*
 * Verifies on each configured backend that the documentation never grows beyond one row, whether
 * it is set repeatedly or by several threads at once. It also verifies that the write belongs to
 * the caller's transaction. The first test goes through the interface, the others call the free
 * functions directly.
 */
#include "store/custom_documentation.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/errors.h"
#include "store/testing/backend.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ValueOf;

class CustomDocumentationTest : public testing::IdentityTest {};

TEST_P(CustomDocumentationTest, AtMostOneTextIsKept) {
  auto docs = NewCustomDocumentationStore(store_);
  auto none = docs->GetCustomDocumentation();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrorNotFound));
  auto missing = docs->DeleteCustomDocumentation();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrorNotFound));

  // The second of slack lets the check pass when the database stores times less finely than the
  // clock reads them.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(docs->SetCustomDocumentation("first"));
  ASSERT_TRUE(docs->SetCustomDocumentation("second"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM custom_documentation"), 1);
  auto got = ValueOf(docs->GetCustomDocumentation());
  EXPECT_EQ(got.Id, 1);
  EXPECT_EQ(got.Content, "second");
  EXPECT_GE(got.CreatedTime, before);
  EXPECT_EQ(got.AuditIdentifier(), "1");
  EXPECT_EQ(got.AsAuditObject().ObjectType, "custom_documentation");

  ASSERT_TRUE(docs->DeleteCustomDocumentation());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM custom_documentation"), 0);
  // Only the one id can be stored.
  EXPECT_FALSE(store_->Exec(store_->Rebind("INSERT INTO custom_documentation (id, content, created_time) VALUES "
                                           "(2, 'x', ?)"),
                            std::chrono::system_clock::now()));
}

TEST_P(CustomDocumentationTest, ConcurrentWritersLeaveOneRow) {
  // Eight threads with 25 writes each make 200 upserts on the same key.
  constexpr int kWriters = 8, kRounds = 25;
  std::vector<std::thread> writers;
  // Atomic because the writer threads all increment it.
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, since the loop changes w while threads are running.
    // The rest is captured by reference, which holds because the threads are joined before the
    // test ends.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (!SetCustomDocumentation(*store_, "writer " + std::to_string(w))) failures++;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM custom_documentation"), 1);
  // Which thread writes last is not determined, so only the common prefix can be checked.
  EXPECT_TRUE(ValueOf(GetCustomDocumentation(*store_)).Content.starts_with("writer "));
}

TEST_P(CustomDocumentationTest, SettingJoinsTheCallersTransaction) {
  ASSERT_TRUE(SetCustomDocumentation(*store_, "kept"));
  Status err = InNewTransaction(*store_, [](Store& tx) -> Status {
    HY_TRY(SetCustomDocumentation(tx, "dropped"));
    // Read through tx, the new text is visible before any commit, which shows that the write took
    // place.
    EXPECT_EQ(ValueOf(GetCustomDocumentation(tx)).Content, "dropped");
    // Returning an error makes InNewTransaction roll back. Had the write used a connection of its
    // own, "dropped" would survive and the last check would fail.
    return Unexpected(errors::New("caller gives up"));
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(ValueOf(GetCustomDocumentation(*store_)).Content, "kept");
}

HALYARD_INSTANTIATE_BACKENDS(CustomDocumentationTest);

}  // namespace
}  // namespace halyard::store
