/*
 * Runs the password provider against a real store with a clock the tests move by hand, and checks
 * form logins, temporary passwords, the challenge, Basic credentials, length limits and seeding.
 * The fixture installs a configuration and an identity clock for the whole process, then builds
 * the provider on top of them. Tests create users through makeUser and mostly log in through
 * login, which reduces the outcome to an error code and the result. A test that needs a real
 * challenge swaps the provider with useEnforcer. A last, plain test covers the parsing of the
 * profile-editing settings.
 */
#include "auth/providers/password/password.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "store/audit.h"
#include "store/identity_config.h"
#include "store/temp_passwords.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"
#include "util/password_hash.h"

namespace halyard::auth::providers::password {
namespace {

using namespace std::chrono_literals;
using store::testing::ApiCode;

// Swallows what a handler writes, claiming every byte was accepted. The tests judge HandleLogin by
// its status and LoginResult alone.
class NullWriter final : public project::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  io::IOResult Write(std::string_view p) override { return {p.size(), std::nullopt}; }
};

// Cost 4 is the lowest bcrypt allows and keeps the many hashes in these tests quick.
std::string hashOf(const std::string& pw) { return util::GenerateFromPassword(pw, 4).value(); }

// Owns the process-wide settings and clock for the length of one test, so tests using it must not
// run side by side in one process.
class PasswordProviderTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    // Comes first because the base fixture supplies store_, which the provider built below needs.
    IdentityTest::SetUp();
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Password.BcryptCost = 4;
    cfg_ = cfg;
    config::SetConfig(cfg_);
    now_ = store::IdentityNow();
    // The lambda reads now_ through this, so adding to now_ moves the store's time at once. It
    // also ties the clock to the fixture's lifetime.
    store::SetIdentityClockForTesting([this] { return now_; });
    generator_ = std::make_shared<challenge::Generator>();
    // Last, because the provider's constructor reads the settings installed above. The passing
    // enforcer keeps the challenge out of tests that are not about it.
    useEnforcer(std::make_shared<challenge::PassingEnforcer>());
  }
  void TearDown() override {
    // The clock has to be reset before the fixture is destroyed, or it would go on reading a dead
    // now_.
    store::SetIdentityClockForTesting({});
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // Replaces the whole provider, since its enforcer is fixed at construction. Users already in
  // store_ stay usable.
  void useEnforcer(std::shared_ptr<challenge::Enforcer> e) {
    provider_ = std::make_shared<AuthProvider>(store_, users::NewLockedUserEnforcer(), std::move(e));
  }
  // The provider key is derived from the name, so use a different name for each user in a test. An
  // empty password stores an empty hash instead of hashing nothing.
  store::UserRecord makeUser(const std::string& name, const std::string& password, bool confirmed = true) {
    store::UserRecord u;
    u.ProviderKey = store::ProviderKey("key-" + name);
    u.Username = name;
    u.UserRole = "viewer";
    u.PasswordHash = password.empty() ? "" : hashOf(password);
    EXPECT_TRUE(store::CreateUserRecord(*store_, u));
    if (confirmed) {
      EXPECT_TRUE(store::ConfirmUser(*store_, u.Id));
      // ConfirmUser changes only the database row, so the local copy is brought into line by hand.
      u.Confirmed = true;
    }
    return u;
  }
  authcontext::Request loginRequest(const nlohmann::json& body) {
    authcontext::Request r;
    r.Method = "POST";
    r.Target = "/__login__";
    r.Host = "halyard.test:3939";
    r.Body = body.dump();
    return r;
  }
  // The code of a failed login (0 on success) and the result.
  std::pair<int, authcontext::LoginResult> login(const nlohmann::json& body) {
    NullWriter w;
    authcontext::LoginResult result;
    Status s = provider_->HandleLogin(w, loginRequest(body), result);
    // The result is returned on failure too, because a refused login still fills in some of its
    // fields.
    return {s ? 0 : ApiCode(s.error()), result};
  }
  // Shared with the installed configuration, so a test can change a setting here and the provider
  // sees it on its next read.
  std::shared_ptr<config::Configuration> cfg_;
  // The current time as the store sees it; it moves only when a test adds to it.
  store::TimePoint now_;
  // Kept by the fixture so that a test can issue a challenge and read its answer from the same
  // generator the enforcer uses.
  std::shared_ptr<challenge::Generator> generator_;
  std::shared_ptr<AuthProvider> provider_;
};

// Table of plain logins without the challenge. The name is matched ignoring case, and a locked
// user with the right password gets 50 where other refusals get 30.
TEST_P(PasswordProviderTest, FormLogins) {
  store::UserRecord ann = makeUser("Ann", "right");
  store::UserRecord locked = makeUser("locky", "right");
  ASSERT_TRUE(store::ChangeUserLock(*store_, locked.Id, true));
  store::UserRecord temp = makeUser("tempo", "stored");
  ASSERT_TRUE(store::AddTempPassword(*store_, temp.Id, hashOf("temporary"), 1h));
  store::UserRecord stale = makeUser("stale", "stored");
  // Valid for one hour from now_; the two-hour step below puts its end an hour in the past.
  ASSERT_TRUE(store::AddTempPassword(*store_, stale.Id, hashOf("old-temp"), 1h));
  now_ += 2h;  // the stale user's temporary password has expired
  store::UserRecord blank = makeUser("blank", "");

  struct Case {
    std::string name, user, password;
    int code;
    int64_t id;
  };
  const std::vector<Case> cases = {
      {"right", "Ann", "right", 0, ann.Id},
      {"other case", "aNN", "right", 0, ann.Id},
      {"wrong", "Ann", "wrong", 30, 0},
      {"unknown", "nobody", "right", 30, 0},
      {"locked", "locky", "right", 50, 0},
      {"expired temporary", "stale", "old-temp", 30, 0},
      {"empty hash", "blank", "", 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, result] = login({{"username", c.user}, {"password", c.password}});
    EXPECT_EQ(code, c.code);
    // Zero in every refused case: the id is the sign of a completed login.
    EXPECT_EQ(result.AuthUserId, c.id);
    // The name as typed, so "aNN" comes back unchanged although the account is "Ann".
    EXPECT_EQ(result.AttemptUsername, c.user);
    if (c.code == 0) {
      EXPECT_EQ(result.ResultBody, R"({"password_expired":false})");
    }
    // Every user that exists is reported, even when the login was refused; only the unknown name
    // leaves AuthUser unset.
    if (c.name != "unknown") {
      ASSERT_TRUE(result.AuthUser);
    } else {
      EXPECT_FALSE(result.AuthUser);
    }
  }
}

// Follows a new, unconfirmed user without a stored password through the temporary-password branch
// and checks what it leaves behind.
TEST_P(PasswordProviderTest, TemporaryPasswordLeavesAResetTokenAndConfirms) {
  store::UserRecord u = makeUser("newbie", "", false);
  std::string firstHash = hashOf("one"), secondHash = hashOf("two");
  ASSERT_TRUE(store::AddTempPassword(*store_, u.Id, firstHash, 1h));
  ASSERT_TRUE(store::AddTempPassword(*store_, u.Id, secondHash, 1h));
  // Uses the second of two temporary passwords, so the loop has to pass over one that does not
  // match.
  auto [code, result] = login({{"username", "newbie"}, {"password", "two"}, {"invalidate_password", true}});
  ASSERT_EQ(code, 0);
  EXPECT_EQ(result.AuthUserId, u.Id);
  EXPECT_EQ(result.ResultBody, R"({"password_expired":true})");
  EXPECT_TRUE(store::GetUserRecord(*store_, u.Id)->Confirmed);
  auto tokens = store::ListValidResetPasswordTokens(*store_, u.Id);
  ASSERT_TRUE(tokens);
  // The token carries the hash that matched, not simply the first one listed.
  EXPECT_EQ(*tokens, std::vector<std::string>{secondHash});
  // The temporary passwords themselves stay.
  EXPECT_EQ(store::ListValidTempPasswords(*store_, u.Id)->size(), 2u);
  // One second short of the token's two hours.
  now_ += 2h - 1s;
  EXPECT_EQ(store::ListValidResetPasswordTokens(*store_, u.Id)->size(), 1u) << "valid for two hours";
  // Now exactly two hours after the login: the end of the lifetime is exclusive, so the token is
  // already gone.
  now_ += 1s;
  EXPECT_TRUE(store::ListValidResetPasswordTokens(*store_, u.Id)->empty());
}

// Runs a real captcha enforcer to show who has to answer and what "invalidate_password" changes.
TEST_P(PasswordProviderTest, TheChallengeGuardsConfirmedUsers) {
  // Replaces the passing enforcer from SetUp; sharing generator_ lets the test look up the digits.
  useEnforcer(std::make_shared<challenge::CaptchaEnforcer>(generator_, nullptr));
  store::UserRecord c = makeUser("carol", "right");
  store::UserRecord fresh = makeUser("fresh", "right", false);
  ASSERT_TRUE(store::AddTempPassword(*store_, c.Id, hashOf("temporary"), 1h));

  EXPECT_EQ(login({{"username", "carol"}, {"password", "right"}}).first, 30) << "no answer";
  EXPECT_EQ(login({{"username", "fresh"}, {"password", "right"}}).first, 0) << "unconfirmed users skip it";

  std::string id = generator_->New(6).value();
  std::string digits = generator_->digitsForTesting(id);
  EXPECT_EQ(login({{"username", "carol"}, {"password", "right"}, {"challenge", id}, {"response", digits}}).first, 0);

  // The flag that once skipped the challenge no longer does: the stored
  // password fails without the answer, and only a temporary one passes.
  EXPECT_EQ(login({{"username", "carol"}, {"password", "right"}, {"invalidate_password", true}}).first, 30);
  // No answer is given, so the challenge fails, but the flag lets the login go on to the temporary
  // passwords, where it matches.
  EXPECT_EQ(login({{"username", "carol"}, {"password", "temporary"}, {"invalidate_password", true}}).first, 0);
  std::string id2 = generator_->New(6).value();
  // With a right answer the flag does no harm: the stored hash is compared as usual and matches.
  EXPECT_EQ(login({{"username", "carol"},
                   {"password", "right"},
                   {"invalidate_password", true},
                   {"challenge", id2},
                   {"response", generator_->digitsForTesting(id2)}})
                .first,
            0);
}

// Covers what happens before a user is looked up: the redirect for GET, other methods and
// unreadable bodies.
TEST_P(PasswordProviderTest, GetRedirectsToTheDashboardWithoutTheStore) {
  NullWriter w;
  authcontext::Request r;
  r.Method = "GET";
  r.Target = "/__login__?url=%2Fcontent%2F3%2F";
  r.Host = "halyard.test:3939";
  authcontext::LoginResult result;
  ASSERT_TRUE(provider_->HandleLogin(w, r, result));
  // The query travels to the login page still percent-encoded, so the page to return to survives
  // the detour.
  EXPECT_EQ(result.RedirectPath, "http://halyard.test:3939/halyard/#/login?url=%2Fcontent%2F3%2F");
  // A redirect is a success without a login, so a caller must look at the id and not only at the
  // status.
  EXPECT_EQ(result.AuthUserId, 0);

  // HandleLogin singles out only GET; the refusal of other methods comes from parsing the attempt.
  r.Method = "PUT";
  r.Body = "{}";
  authcontext::LoginResult put;
  Status s = provider_->HandleLogin(w, r, put);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unsupported method");

  authcontext::LoginResult junk;
  // The text is dumped as a quoted JSON string, so this body is valid JSON but not an object.
  EXPECT_FALSE(provider_->HandleLogin(w, loginRequest("not json"), junk));
  auto notJson = loginRequest({});
  // A classic form encoding, which is not JSON at all.
  notJson.Body = "username=a&password=b";
  EXPECT_FALSE(provider_->HandleLogin(w, notJson, junk));
}

// Basic logins know three outcomes, all checked here: a user, an error and no credentials.
TEST_P(PasswordProviderTest, BasicCredentials) {
  makeUser("basil", "right");
  store::UserRecord temp = makeUser("tempo", "stored");
  ASSERT_TRUE(store::AddTempPassword(*store_, temp.Id, hashOf("temporary"), 1h));
  auto basic = [&](const std::string& value) {
    authcontext::Request r;
    r.Header.Set("Authorization", value);
    return provider_->AuthenticatedUser(r);
  };
  auto ok = basic("Basic YmFzaWw6cmlnaHQ=");  // basil:right
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->Username, "basil");
  EXPECT_EQ(ApiCode(basic("Basic YmFzaWw6d3Jvbmc=")), 30);  // basil:wrong
  // Percent signs are not in the base64 alphabet. The scheme is Basic, so this is a failed login
  // and not an absent one.
  EXPECT_EQ(ApiCode(basic("Basic %%%")), 30);
  EXPECT_EQ(ApiCode(basic("Basic dGVtcG86dGVtcG9yYXJ5")), 30) << "temporary passwords are for form logins";
  // Another scheme is not an error: the call succeeds with an empty optional.
  auto none = basic("Bearer abc");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Probes both sides of the limit, 72 and 73 bytes, on both login paths.
TEST_P(PasswordProviderTest, PasswordsOverBcryptsLimitAreRefusedBeforeTheLookup) {
  const std::string longest(util::kMaxPasswordBytes, 'p');
  makeUser("max", longest);
  // Shares its first 72 bytes with the real password. As bcrypt uses no more than those, the
  // length check is what tells the two apart.
  const std::string tooLong = longest + "p";
  auto basic = [&](const std::string& password) {
    authcontext::Request r;
    r.Header.Set("Authorization", "Basic " + util::Base64Encode("max:" + password));
    return provider_->AuthenticatedUser(r);
  };
  // Both paths must give the same code and text, so one check serves them.
  const auto isTooLong = [](const Error& e) {
    SCOPED_TRACE(e.Message());
    EXPECT_EQ(ApiCode(e), 25);
    EXPECT_EQ(e.Message(), "The password must be at most 72 bytes.");
  };

  auto [code, result] = login({{"username", "max"}, {"password", longest}});
  EXPECT_EQ(code, 0) << "72 bytes still log in";
  auto ok = basic(longest);
  ASSERT_TRUE(ok && ok->has_value());

  NullWriter w;
  // A result of its own, so that the unset AuthUser below cannot be confused with the one from the
  // successful login.
  authcontext::LoginResult refused;
  Status form = provider_->HandleLogin(w, loginRequest({{"username", "max"}, {"password", tooLong}}), refused);
  ASSERT_FALSE(form);
  isTooLong(form.error());
  EXPECT_FALSE(refused.AuthUser) << "the answer does not tell whether the account exists";
  auto overBasic = basic(tooLong);
  ASSERT_FALSE(overBasic);
  isTooLong(overBasic.error());
}

// Goes from refused settings to a seeded database and then to a second call, all on one store.
TEST_P(PasswordProviderTest, SeedsOneConfirmedAdministratorOnce) {
  cfg_->Database.SeedPassword.SetValue("");
  Status empty = provider_->SeedUsers();
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("Database.SeedPassword"), std::string::npos);
  cfg_->Database.SeedPassword.SetValue(std::string(73, 's'));
  Status tooLong = provider_->SeedUsers();
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "Database.SeedPassword must be at most 72 bytes");
  // Both refusals came before any write, so the table is still empty and seeding can be tried
  // again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);

  cfg_->Database.SeedPassword.SetValue("first-secret");
  ASSERT_TRUE(provider_->SeedUsers());
  auto admin = store::GetUserByName(*store_, "admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->Confirmed);
  EXPECT_EQ(admin->UserRole, "administrator");
  EXPECT_EQ(admin->FirstName, "Administrator");
  EXPECT_EQ(admin->ProviderKey.String(), "__seed_admin_provider_key__");
  // The stored value is a hash of the setting, so it is compared through bcrypt and not as text.
  EXPECT_TRUE(util::CompareHashAndPassword(admin->PasswordHash, "first-secret").value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_user'"), 1);

  // The database now has a user, so this succeeds without doing anything.
  ASSERT_TRUE(provider_->SeedUsers());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  // Counts entries of every action: seeding leaves the one for adding the user, and the
  // confirmation adds none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs"), 1);
  EXPECT_EQ(login({{"username", "admin"}, {"password", "first-secret"}}).first, 0);
}

// The first checks run on the default configuration that SetUp installed.
TEST_P(PasswordProviderTest, AttributesFollowTheSettings) {
  auto a = provider_->Attributes();
  EXPECT_TRUE(a.HandlesLogin && a.HandlesCredentials && a.UsesHeaders && a.SupportsBasicAuth);
  EXPECT_FALSE(a.SupportsChallenge);
  EXPECT_TRUE(a.WebSudoMode);
  EXPECT_EQ(a.Profile.NameEditableBy.String(), "adminandself");
  EXPECT_EQ(a.Profile.RoleEditableBy.Type(), "AdminAndSelf");
  // Changed in place, without rebuilding the provider, which proves that Attributes reads the
  // settings on each call.
  cfg_->Authentication.ChallengeResponseEnabled = true;
  EXPECT_TRUE(provider_->Attributes().SupportsChallenge);
  EXPECT_EQ(provider_->Name(), "password");
  EXPECT_EQ(provider_->UsernameValidator().value()->Name(), "default");
}

// TEST_P bodies run only once instantiated, so without this line none of the tests above would
// execute.
HALYARD_INSTANTIATE_BACKENDS(PasswordProviderTest);

// Needs neither store nor settings, hence a plain TEST. Type gives the canonical spelling whatever
// the case of the input, as "ADMIN" becomes "Admin", while String gives lower case.
TEST(UserInfoEditable, TypesFromConfiguredText) {
  EXPECT_EQ(authcontext::NewUserInfoEditableByFromType("AdminAndSelf").String(), "adminandself");
  EXPECT_EQ(authcontext::NewUserInfoEditableByFromType("AdminAndSelf").Type(), "AdminAndSelf");
  EXPECT_EQ(authcontext::NewUserInfoEditableByFromType("ADMIN").Type(), "Admin");
  EXPECT_EQ(authcontext::NewUserInfoEditableByFromType("Provider").Type(), "Provider");
  EXPECT_EQ(authcontext::NewUserInfoEditableByFromType("").Type(), "Provider");
}

}  // namespace
}  // namespace halyard::auth::providers::password
