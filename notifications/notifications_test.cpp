/*
 * Tests the address grammar from a table, then validation and recipient lookup against a store
 * holding one administrator and one publisher. The fixture opens the store and adds both users
 * before each of its tests, so any other address counts as unknown.
 */
#include "notifications/notifications.h"

#include <gtest/gtest.h>

#include "store/testing/backend.h"
#include "store/users.h"

namespace halyard::notifications {
namespace {

TEST(EmailPattern, AcceptsTheGrammarAndNothingElse) {
  // Several rows sit on either side of one rule: "c0m" passes because the digit is inside the last
  // label, while "co1" fails because that label must end with a letter.
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"ann@example.com", true},
      {"ann.lee+tag@mail.example.co", true},
      {"o'brien@example.com", true},
      {"ann@example.com.", true},
      {"\"ann lee\"@example.com", true},
      {"\"a\\\"b\"@example.com", true},
      {"jürgen@bücher.de", true},
      {"ann@a-b.example", true},
      {"ann@localhost", false},
      {"ann@example.c0m", true},
      {"ann@example.co1", false},
      {"ann@example.1", false},
      {"ann@-example.com", false},
      {"ann..lee@example.com", false},
      {".ann@example.com", false},
      {"ann@", false},
      {"@example.com", false},
      {"ann lee@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what tells which address failed.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsValidEmail(c.address), c.want);
  }
}

class NotificationsTest : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal failure leaves SetUp here, before Add would dereference a null store.
    ASSERT_NE(store_, nullptr);
    Add("admin@example.com", "administrator");
    Add("pub@example.com", "publisher");
  }
  // Returns void because ASSERT_TRUE can only be used in a function that does.
  void Add(const std::string& email, const std::string& role) {
    store::UserRecord u;
    u.ProviderKey = store::ProviderKey(email);
    u.Username = email;
    u.Email = email;
    u.UserRole = role;
    ASSERT_TRUE(store::CreateUserRecord(*store_, u));
  }
  static config::Notification Entry(std::vector<std::string> emails) {
    config::Notification n;
    n.Emails = std::move(emails);
    return n;
  }
  std::shared_ptr<store::Store> store_;
};

TEST_P(NotificationsTest, ValidationCollectsEveryFinding) {
  Validator v = NewValidator(store_);
  Validation good = v.Validate(Entry({"admin@example.com"}), "errors");
  EXPECT_TRUE(good.ok);

  // A valid address of a known user who is not an administrator: one warning, no error, and still
  // not ok.
  Validation publisher = v.Validate(Entry({"pub@example.com"}), "errors");
  EXPECT_FALSE(publisher.ok);
  // Sizes are asserted fatally before indexing, so a missing finding ends the test instead of
  // reading past the end.
  ASSERT_EQ(publisher.warnings.size(), 1u);
  EXPECT_EQ(publisher.warnings[0],
            "Warning: You have specified in your configuration 'pub@example.com' as a Notification recipient, but "
            "they are not an administrator on Halyard.");
  EXPECT_TRUE(publisher.errors.empty());

  // The address is an administrator's, so the single error can only come from the type.
  Validation badType = v.Validate(Entry({"admin@example.com"}), "digest");
  ASSERT_EQ(badType.errors.size(), 1u);
  EXPECT_EQ(badType.errors[0].Message(),
            "You must provide a valid type for each Notification configuration (provided: `digest`)");

  // The first address is well formed but unknown, giving the warning; the second has no dot in its
  // domain and the third is empty, giving the two errors. The type "*" is accepted and adds
  // nothing.
  Validation mixed = v.Validate(Entry({"nobody@example.com", "ann@localhost", ""}), "*");
  EXPECT_FALSE(mixed.ok);
  ASSERT_EQ(mixed.warnings.size(), 1u);
  EXPECT_EQ(mixed.warnings[0],
            "Warning: You have specified in your configuration 'nobody@example.com' as a Notification recipient, but "
            "they are not a Halyard user.");
  ASSERT_EQ(mixed.errors.size(), 2u);
  EXPECT_EQ(mixed.errors[0].Message(),
            "You must provide a valid email address for each Notification configuration (provided: "
            "'ann@localhost')");

  // An empty list is a warning, not an error, and the loop over addresses then has nothing to add.
  Validation empty = v.Validate(Entry({}), "errors");
  ASSERT_EQ(empty.warnings.size(), 1u);
  EXPECT_EQ(empty.warnings[0],
            "Warning: You have not specified any emails in your configuration for notification type errors");
}

TEST_P(NotificationsTest, RecipientsOfATypeIncludeTheCatchAll) {
  std::map<std::string, config::Notification> entries{
      {"*", Entry({"stranger@example.com", "admin@example.com"})},
      {"errors", Entry({"stranger@example.com"})},
      {"permission_requests", Entry({"pub@example.com"})},
  };
  auto users = UsersToBeNotified(*store_, entries, "errors");
  // Two recipients come from "*" and one from "errors"; the publisher's entry is not consulted.
  ASSERT_EQ(users.size(), 3u);
  int strangers = 0;
  // Records are told apart by address, so the test does not depend on their order.
  for (const auto& u : users) {
    if (u.Email == "stranger@example.com") {
      strangers++;
      EXPECT_EQ(u.ProviderKey.String(), "stranger@example.com");
      // An Id of zero shows that the record was built from the address; the stored administrator
      // has a positive one.
      EXPECT_EQ(u.Id, 0);
    } else {
      EXPECT_EQ(u.UserRole, "administrator");
      EXPECT_GT(u.Id, 0);
    }
  }
  // The stranger is listed under both entries and is not merged into one.
  EXPECT_EQ(strangers, 2);
  // Again two from "*", plus the publisher from the named entry.
  EXPECT_EQ(UsersToBeNotified(*store_, entries, "permission_requests").size(), 3u);
}

// Tests written with TEST_P run only once their suite is instantiated.
HALYARD_INSTANTIATE_SQLITE_ONLY(NotificationsTest);

}  // namespace
}  // namespace halyard::notifications
