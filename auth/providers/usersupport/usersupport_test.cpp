/*
 * Tests the user name derivation and the role mapping against a default configuration that is
 * installed globally before each test and removed after it. Tests change settings through cfg_,
 * which the code under test reads back through the global one. Name availability comes from a
 * fixed set, so the candidate that should win can be worked out by hand.
 */
#include "auth/providers/usersupport/usersupport.h"

#include <gtest/gtest.h>

#include <set>

#include "config/configuration.h"

namespace halyard::auth::providers::usersupport {
namespace {

// Names already held by stored users.
class TakenNames final : public users::usernames::UsernameAvailabilityChecker {
 public:
  // Answers from the given set and returns no errors, so with this checker a candidate is refused
  // only for being in the set or by the validator.
  explicit TakenNames(std::set<std::string> taken) : taken_(std::move(taken)) {}
  Result<bool> IsUsernameAvailable(std::string_view name) override { return !taken_.contains(std::string(name)); }

 private:
  std::set<std::string> taken_;
};

class UserSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::NewDefaultConfiguration().value();
    // The installed object is the one cfg_ points to, so writing to cfg_ later in a test takes
    // effect at the next read of the settings.
    config::SetConfig(cfg_);
  }
  // Drops the global pointer so that one test's settings do not reach the next.
  void TearDown() override { config::SetConfig(nullptr); }
  std::shared_ptr<config::Configuration> cfg_;
  users::usernames::PermissiveUsernameValidator permissive_;
  users::usernames::DefaultUsernameValidator strict_;
};

TEST_F(UserSupportTest, NamesFromAddresses) {
  const std::string long64(64, 'x');
  struct Case {
    std::string name, email;
    std::set<std::string> taken;
    int64_t limit;
    std::string want, err;
  };
  // A non-empty err means that failure is expected and want is not looked at. The "every refused
  // character" row has 28 of the 30 characters, hence 28 underscores: "+" would cut the name, and
  // "@" has a row of its own.
  const std::vector<Case> cases = {
      {"plus part dropped", "first.last+news@example.com", {}, 100, "first.last", ""},
      {"quote made underscore", "o'brien@example.com", {}, 100, "o_brien", ""},
      {"quoted with a blank", "\"ann lee\"@example.com", {}, 100, "ann_lee", ""},
      {"every refused character", "a!#$%&'*-/=?^{|}~(),:;<>[]`\\\"z@x", {}, 100, std::string("a") + std::string(28, '_') + "z", ""},
      {"last at sign splits", "a@b@example.com", {}, 100, "a_b", ""},
      {"padded to three", "ab@example.com", {}, 100, "ab_", ""},
      {"padded twice", "a@example.com", {}, 100, "a__", ""},
      {"taken twice", "bob@example.com", {"bob", "bob1"}, 100, "bob2", ""},
      {"limit reached", "bob@example.com", {"bob", "bob1", "bob2"}, 2, "", "reached the maximum incremental username of 2 for 'bob'"},
      {"limit of zero", "bob@example.com", {"bob"}, 0, "", "reached the maximum incremental username of 0 for 'bob'"},
      {"cut to 64", long64 + "yy@example.com", {}, 100, long64, ""},
      {"numbered within 64", long64 + "@example.com", {long64}, 100, long64.substr(0, 63) + "1", ""},
      {"not an address", "bob.example.com", {}, 100, "", "not an email address: bob.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the call, since the limit is read while the name is being derived.
    cfg_->Authorization.MaxIncrementalUsername = c.limit;
    TakenNames taken(c.taken);
    auto got = DeriveUsernameFromEmail(c.email, permissive_, taken);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Taken are the 64-character base, nine names of 63 letters with 1 to 9, and ten of 62 letters
// with 10 to 19. The first free one is therefore 62 letters and 20. The limit is left at the
// configuration's default, which has to be at least 20 for this to pass.
TEST_F(UserSupportTest, NumberedNamesShrinkTheBaseToStayWithin64) {
  const std::string base(64, 'q');
  std::set<std::string> taken = {base};
  for (int i = 1; i < 20; ++i) taken.insert(base.substr(0, i < 10 ? 63 : 62) + std::to_string(i));
  TakenNames checker(taken);
  auto got = DeriveUsernameFromEmail(base + "@example.com", permissive_, checker);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, base.substr(0, 62) + "20");
}

// The letter is random, so the test checks its range and spread over 200 draws instead of one
// value. Ten or fewer different letters would be extremely unlikely from an even choice.
TEST_F(UserSupportTest, LeadingDigitGetsALetterTheValidatorAccepts) {
  TakenNames none({});
  std::set<char> letters;
  for (int i = 0; i < 200; ++i) {
    auto got = DeriveUsernameFromEmail("123@example.com", strict_, none);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ(got->substr(1), "123");
    letters.insert((*got)[0]);
  }
  // The set is ordered, so its first and last elements are the smallest and largest letters drawn.
  EXPECT_GE(*letters.begin(), 'a');
  EXPECT_LE(*letters.rbegin(), 'y');
  EXPECT_GT(letters.size(), 10u);
}

TEST_F(UserSupportTest, RolesFromValuesAndGroups) {
  cfg_->Authorization.ViewerRoleMapping = {"staff"};
  cfg_->Authorization.PublisherRoleMapping = {"devs"};
  cfg_->Authorization.AdministratorRoleMapping = {"admins"};
  zqlog::DebugLogger debug(zqlog::DefaultLogger(), 0);
  using authroles::AuthRole;
  struct Case {
    std::string name;
    std::vector<std::string> values;
    bool restrictive;
    std::string role;
    bool matched;
  };
  // Unmatched rows expect viewer because the default role has not been changed yet. Both mapping
  // functions must give the same answer for every row.
  const std::vector<Case> cases = {
      {"most privileged wins", {"staff", "admins"}, false, "administrator", true},
      {"least privileged when restrictive", {"staff", "admins"}, true, "viewer", true},
      {"one list", {"devs"}, false, "publisher", true},
      {"case matters", {"Devs"}, false, "viewer", false},
      {"no list holds it", {"other"}, false, "viewer", false},
      {"nothing received", {}, false, "viewer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Authorization.UserRoleMappingRestrictive = c.restrictive;
    EXPECT_EQ(MapUserRole(c.values, debug), std::make_pair(AuthRole(c.role), c.matched));
    EXPECT_EQ(MapUserGroupRoles(c.values, debug), std::make_pair(AuthRole(c.role), c.matched));
  }
  // Changed only after the table, whose unmatched rows rely on viewer. With publisher as the
  // default, the checks below can tell the fallback from the empty text, which still means viewer,
  // and show that "Administrator" with a capital is not a role text.
  cfg_->Authorization.DefaultUserRole = config::DefaultAuthRole("publisher");
  EXPECT_EQ(MapUserRole({"other"}, debug), std::make_pair(authroles::AuthRolePublisher, false));
  EXPECT_EQ(MatchUserRole("administrator", debug), std::make_pair(authroles::AuthRoleAdministrator, true));
  EXPECT_EQ(MatchUserRole("", debug), std::make_pair(authroles::AuthRoleViewer, true));
  EXPECT_EQ(MatchUserRole("Administrator", debug), std::make_pair(authroles::AuthRolePublisher, false));
}

}  // namespace
}  // namespace halyard::auth::providers::usersupport
