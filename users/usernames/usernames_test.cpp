/*
 * Runs the strict and permissive rules over one table of names, then checks the refusal texts and
 * the order of steps in ValidateUsername. Verdicts are compared as API codes through codeOf. A
 * fake checker counts its calls, which shows when the uniqueness question is asked and when it is
 * skipped.
 */
#include "users/usernames/usernames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_error.h"

namespace halyard::users::usernames {
namespace {

// The API code of a refusal, 0 for acceptance.
int codeOf(const Status& s) {
  if (s) return 0;
  const api::ApiError* e = api::AsApiError(s.error());
  // -1 marks an error that is no API error, so it can't pass for acceptance or match an expected
  // code.
  return e ? e->Code : -1;
}

TEST(UsernameRules, DefaultAndPermissiveVerdicts) {
  struct Case {
    std::string name;
    int strict;
    int permissive;
  };
  // One letter plus 63 more is the longest name the strict rule accepts; 64 more is refused.
  // Reserved names match whole, so login2 and my.login pass.
  const std::vector<Case> cases = {
      {"LOGIN", 107, 107},
      {"Login", 107, 107},
      {"halyard", 107, 107},
      {"login2", 0, 0},
      {"my.login", 0, 0},
      {"ab", 7, 0},
      {"abc", 0, 0},
      {"a" + std::string(63, 'b'), 0, 0},
      {"a" + std::string(64, 'b'), 7, 0},
      {"1abc", 7, 0},
      {"_abc", 7, 0},
      {"ab-c", 7, 0},
      {"ab c", 7, 0},
      {"j\xc3\xb6rg", 7, 0},
      {"me@example", 7, 0},
      {"x", 7, 0},
      {"", 7, 0},
      {"John.Doe_2", 0, 0},
      // A prohibited name is reported as such although the pattern would
      // refuse it too.
      {"user-completion", 107, 107},
  };
  DefaultUsernameValidator strict;
  PermissiveUsernameValidator permissive;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(strict.IsUsernameValid(c.name)), c.strict);
    EXPECT_EQ(codeOf(permissive.IsUsernameValid(c.name)), c.permissive);
  }
  EXPECT_EQ(strict.Name(), "default");
  EXPECT_EQ(permissive.Name(), "permissive");
}

TEST(UsernameRules, RefusalMessagesComeFromTheErrorTable) {
  DefaultUsernameValidator strict;
  EXPECT_EQ(strict.IsUsernameValid("ab").error().Message(), "The requested username is not permitted.");
  EXPECT_EQ(strict.IsUsernameValid("help").error().Message(),
            "That username is not allowed because it is prohibited by policy.");
}

class FakeChecker final : public UsernameAvailabilityChecker {
 public:
  explicit FakeChecker(std::vector<std::string> taken) : taken_(std::move(taken)) {}
  Result<bool> IsUsernameAvailable(std::string_view name) override {
    // Counted before the forced failure, so a failing call counts too.
    ++calls;
    if (failWith) return Unexpected(*failWith);
    for (const std::string& t : taken_) {
      // The sizes are compared first because std::equal reads as many characters of name as t has.
      if (t.size() == name.size() &&
          std::equal(t.begin(), t.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return false;
    }
    return true;
  }
  int calls = 0;
  std::optional<Error> failWith;

 private:
  std::vector<std::string> taken_;
};

TEST(UsernameRules, UniquenessIsAskedOnlyWhenRequired) {
  DefaultUsernameValidator strict;
  FakeChecker checker({"alice"});
  // Alice passes the strict rule and clashes with the stored alice, hence 8.
  EXPECT_EQ(codeOf(ValidateUsername(checker, strict, "Alice", true)), 8);
  EXPECT_EQ(checker.calls, 1);
  EXPECT_TRUE(ValidateUsername(checker, strict, "Alice", false));
  EXPECT_EQ(checker.calls, 1);
  // The validator decides first: an invalid name never reaches the checker.
  EXPECT_EQ(codeOf(ValidateUsername(checker, strict, "ab", true)), 7);
  EXPECT_EQ(checker.calls, 1);
  const Error boom = errors::New("database gone");
  checker.failWith = boom;
  // The name bobby passes the strict rule, so the checker is reached, and its failure must come
  // back as the same error, not as 8.
  Status s = ValidateUsername(checker, strict, "bobby", true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), boom));
}

}  // namespace
}  // namespace halyard::users::usernames
