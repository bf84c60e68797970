/*
 * Checks how claims become stored users, with the claims handed straight to userFromToken so that
 * no issuer is contacted. configure builds a configuration and a provider from it, claimsOf makes
 * a full set of claims, and login runs them through the provider. A test may call configure again
 * to change policy, while the store keeps its users. What counts is both the returned TokenUser
 * and the record in the store, which differ on purpose after an update.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/providers/oauth2/oauth2.h"
#include "store/testing/identity_test_fixture.h"
#include "store/users.h"

namespace halyard::auth::providers::oauth2 {
namespace {

using store::testing::ApiCode;
using Settings = std::function<void(config::Configuration&)>;

// What the provider asks the name service to write.
class recordingNameservice final : public users::Nameservice {
 public:
  // Keeps each input and reports success, so tests can compare the identities in the order of the
  // logins.
  Status Upsert(const users::NameserviceUpsertInput& in) override {
    written.push_back(in);
    return Ok();
  }
  Status setMaxUid(uint32_t) override { return Ok(); }
  Status setMinUid(uint32_t) override { return Ok(); }
  std::vector<users::NameserviceUpsertInput> written;
};

// Providers built directly, past discovery: the claims are the input here.
class OAuth2Users : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    configure();
  }
  void TearDown() override {
    provider_.reset();
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // Replaces configuration and provider together; the change runs before either is put to use, so
  // the provider is built from the final settings.
  void configure(const Settings& change = {}, std::shared_ptr<users::Nameservice> nameservice = nullptr) {
    cfg_ = config::NewDefaultConfiguration().value();
    cfg_->OAuth2.ClientId = "client";
    cfg_->OAuth2.RoleClaim = "role";
    cfg_->OAuth2.OpenIDConnectIssuer = "https://issuer.example";
    if (change) change(*cfg_);
    config::SetConfig(cfg_);
    // Local name derivation is decided from the changed configuration, which is how clearing
    // UsernameClaim takes effect.
    provider_ = std::make_shared<AuthProvider>(
        baseprovider::NewDatabaseLocalGroupsRemoteMembers(store_, false, false), store_, nullptr, nameservice,
        project::LoadHTMLTemplate("templates/login-oauth2.html").value(), derivesUsernamesLocally(*cfg_),
        ProviderMetadata{}, ClientSettings{}, true);
    provider_->updateAllowed(*cfg_);
  }
  static Claims claimsOf(const std::string& sub, const std::string& email, Claims extra = {}) {
    Claims c = {{"sub", sub}, {"email", email}, {"given_name", "Ann"}, {"family_name", "Smith"},
                {"preferred_username", sub + "_name"}};
    // Extra claims overwrite the defaults, so {"given_name", ""} gives an empty claim, not a
    // missing one. To leave a claim out, a test has to write the whole map itself.
    for (auto& [k, v] : extra) c[k] = v;
    return c;
  }
  Result<TokenUser> login(const Claims& claims) {
    // The getter owns a copy of the claims and does not depend on the caller's map.
    return provider_->userFromToken([claims]() -> Result<Claims> { return claims; });
  }

  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<AuthProvider> provider_;
};

TEST_P(OAuth2Users, FirstUserIsAdministratorAndLaterOnesTakeTheirRoleClaim) {
  auto first = login(claimsOf("u1", "ann@example.com", {{"role", "viewer"}, {"groups", R"(["a","b"])"}}));
  ASSERT_TRUE(first) << first.error().Message();
  // The role claim says viewer, but the store was empty, and that decides for the first user.
  EXPECT_EQ(first->User.UserRole, "administrator");
  EXPECT_EQ(first->User.Username, "u1_name");
  EXPECT_EQ(first->User.Email, "ann@example.com");
  EXPECT_EQ(first->User.FirstName, "Ann");
  EXPECT_TRUE(first->User.Confirmed);
  EXPECT_EQ(first->Groups, (std::vector<std::string>{"a", "b"}));

  auto second = login(claimsOf("u2", "bo@example.com", {{"role", R"(["publisher","viewer"])"}}));
  ASSERT_TRUE(second) << second.error().Message();
  // With several values in the claim, the publisher role is the one that is taken.
  EXPECT_EQ(second->User.UserRole, "publisher");
  // Without a groups claim there is no list at all, which is not the same as an empty list.
  EXPECT_EQ(second->Groups, std::nullopt);
  auto third = login(claimsOf("u3", "cy@example.com", {{"role", ""}}));
  ASSERT_TRUE(third) << third.error().Message();
  // An empty role claim settles nothing, so a new user gets the default role.
  EXPECT_EQ(third->User.UserRole, "viewer");

  // The administrator's next login with an empty role keeps its role.
  auto again = login(claimsOf("u1", "ann@example.com", {{"role", ""}}));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->User.UserRole, "administrator");
}

TEST_P(OAuth2Users, ConcurrentFirstLoginsMakeOneAdministrator) {
  constexpr int kLogins = 6;
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own slot, so no lock is needed and
  // the vector never moves.
  std::vector<Status> results(kLogins);
  for (int i = 0; i < kLogins; i++) {
    threads.emplace_back([this, i, &results] {
      const std::string id = "racer" + std::to_string(i);
      auto made = login(claimsOf(id, id + "@example.com"));
      // A Result<TokenUser> is reduced to its status; gtest checks are left to the main thread
      // after the joins.
      results[i] = made ? Ok() : Status(Unexpected(made.error()));
    });
  }
  for (auto& t : threads) t.join();
  for (const Status& s : results) EXPECT_TRUE(s) << s.error().Message();
  // All six may see an empty store before they insert, so this holds only if the role is decided
  // inside the inserting transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE user_role = 'administrator'"), 1);
  // Losing the race for administrator must not cost anyone the login: all six users exist.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), kLogins);
}

TEST_P(OAuth2Users, ExistingUserIsUpdatedButTheReturnedRecordIsAsRead) {
  ASSERT_TRUE(login(claimsOf("u1", "old@example.com")));
  auto next = login(claimsOf("u1", "new@example.com", {{"given_name", ""}, {"preferred_username", "renamed"}}));
  ASSERT_TRUE(next) << next.error().Message();
  // The update works on a copy, so the returned record shows the old address while the store
  // already has the new one.
  EXPECT_EQ(next->User.Email, "old@example.com");
  auto stored = store::GetUserByProviderKey(*store_, store::ProviderKey("u1")).value();
  EXPECT_EQ(stored.Email, "new@example.com");
  EXPECT_EQ(stored.FirstName, "Ann");  // an empty claim leaves the field
  EXPECT_EQ(stored.Username, "renamed");
}

TEST_P(OAuth2Users, ClaimsAndPoliciesThatRefuseALogin) {
  // Makes the store non-empty. Otherwise the login with registration off would be let in as the
  // first user.
  MakeUser("someone");
  struct Case {
    const char* name;
    Settings change;
    Claims claims;
    // Stays 0 for errors that carry no API code.
    int apiCode;
    // Left empty where only the code is compared.
    std::string message;
  };
  // Each case breaks one rule. Matching is exact: EXAMPLE.com is not example.com, and the group
  // Staff is not staff. In the test address case the claim itself would pass, so the refusal shows
  // which address was checked.
  const Case cases[] = {
      {"missing first name claim", {}, {{"sub", "n1"}, {"email", "a@example.com"}}, 0,
       "could not find claim 'given_name' to use as FirstName"},
      {"registration off", [](auto& c) { c.OAuth2.RegisterOnFirstLogin = false; },
       claimsOf("n2", "a@example.com"), 47,
       "You cannot log in because the configured policy requires that the Orvane Halyard administrator provision "
       "your account first. Please contact your administrator."},
      {"domain not allowed", [](auto& c) { c.OAuth2.AllowedDomains = {"example.com"}; },
       claimsOf("n3", "a@EXAMPLE.com"), 0,
       "the e-mail address 'a@EXAMPLE.com' is not authorized to log onto this server"},
      {"the test address is checked in place of the claim",
       [](auto& c) {
         c.OAuth2.AllowedDomains = {"example.com"};
         c.OAuth2.LoginTestEmailAddress = "t@elsewhere.org";
       },
       claimsOf("n4", "a@example.com"), 0,
       "the e-mail address 't@elsewhere.org' is not authorized to log onto this server"},
      {"unverified address while addresses are restricted",
       [](auto& c) { c.OAuth2.AllowedEmails = {"a@example.com"}; },
       claimsOf("n5", "a@example.com", {{"email_verified", "false"}}), 0,
       "the e-mail address 'a@example.com' is not authorized to log onto this server"},
      {"not in a permitted group", [](auto& c) { c.OAuth2.PermittedLoginGroups = {"staff"}; },
       claimsOf("n6", "a@example.com", {{"groups", R"(["Staff"])"}}), 0,
       "the user is not authorized to log onto this server"},
      {"prohibited user name", {}, claimsOf("n7", "a@example.com", {{"preferred_username", "Settings"}}), 107, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults each time, so no case inherits the policy of the one before.
    configure(c.change);
    auto made = login(c.claims);
    ASSERT_FALSE(made);
    EXPECT_EQ(ApiCode(made.error()), c.apiCode);
    if (!c.message.empty()) {
      EXPECT_EQ(made.error().Message(), c.message);
    }
    // A refused login must leave no record, or the next attempt would be treated as a known user
    // and skip the rules for new ones.
    EXPECT_FALSE(store::GetUserByProviderKey(*store_, store::ProviderKey(c.claims.at("sub"))));
  }
  // Unverified is fine while nothing is restricted, and when not false.
  configure();
  // Here neither domains nor addresses are restricted, so the unverified address is let in.
  EXPECT_TRUE(login(claimsOf("n8", "a@example.com", {{"email_verified", "false"}})));
  configure([](auto& c) { c.OAuth2.AllowedDomains = {"example.com"}; });
  EXPECT_TRUE(login(claimsOf("n9", "b@example.com", {{"email_verified", "true"}})));
  // No email_verified claim at all also passes, even with a domain restriction in force.
  EXPECT_TRUE(login(claimsOf("n10", "c@example.com")));
}

TEST_P(OAuth2Users, LocalNamesAreDerivedFromTheAddressAndHintsReadTheKey) {
  // Without a username claim the name has to come from the address.
  configure([](auto& c) { c.OAuth2.UsernameClaim.clear(); });
  MakeUser("other", "ann");
  auto made = login(claimsOf("1234567", "ann@example.com"));
  ASSERT_TRUE(made) << made.error().Message();
  // "ann" belongs to the user made above, so the derived name gets a number.
  EXPECT_EQ(made->User.Username, "ann1");
  EXPECT_EQ(provider_->subFromId(std::to_string(made->User.Id)).value(), "1234567");
  EXPECT_FALSE(provider_->subFromId("12a"));
  // A well-formed id without a user gives the store's error code, while "12a" above already fails
  // to parse.
  EXPECT_EQ(ApiCode(provider_->subFromId("987654").error()), 4);
}

TEST_P(OAuth2Users, PosixIdentityComesFromItsClaimsOrTheUserName) {
  auto ns = std::make_shared<recordingNameservice>();
  // The name service is only called when the provider was given one, so this test passes its
  // recorder.
  configure({}, ns);
  auto made = login(claimsOf("p1", "ann@example.com", {{"posix_username", "ann_posix"}, {"posix_uid", "1001"}}));
  ASSERT_TRUE(made) << made.error().Message();
  // This login has no posix_username and a uid that is not a number: the user's own name steps in,
  // and the uid becomes 0 without failing the login.
  auto again = login(claimsOf("p1", "ann@example.com", {{"posix_uid", "12a"}}));
  ASSERT_TRUE(again) << again.error().Message();
  // Creation and update each write once, so both paths are covered.
  ASSERT_EQ(ns->written.size(), 2u);
  EXPECT_EQ(ns->written[0].UserID, made->User.Id);
  EXPECT_EQ(ns->written[0].Username, "ann_posix");
  EXPECT_TRUE(ns->written[0].UsernameFromProvider);
  EXPECT_EQ(ns->written[0].Uid, 1001u);
  EXPECT_EQ(ns->written[1].Username, "p1_name");
  EXPECT_FALSE(ns->written[1].UsernameFromProvider);
  EXPECT_EQ(ns->written[1].Uid, 0u);
}

// Runs every test above once per store backend, which matters most for the race between first
// logins.
HALYARD_INSTANTIATE_BACKENDS(OAuth2Users);

}  // namespace
}  // namespace halyard::auth::providers::oauth2
