/*
 * Drives form and Basic logins through the real helper against PAM services and host accounts,
 * then checks the API codes, the stored users and the kept passwords. Because the provider reads
 * its service and registration switch when built, the fixture's configure installs new settings
 * first and then builds a fresh provider. The store and the kept passwords outlive such a rebuild,
 * so later steps of a test see the users made by earlier ones. The construction test stands apart
 * and needs neither a store nor root.
 */
#include "auth/providers/pam/pam.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/passcache/passcache.h"
#include "auth/providers/pam/testing/pam_fixture.h"
#include "config/configuration.h"
#include "store/audit.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"
#include "util/encoding.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::providers::pam {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using store::testing::ApiCode;

class NullWriter final : public project::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  // Claims the whole input was written, so a caller sees neither a short write nor an error.
  io::IOResult Write(std::string_view p) override { return {p.size(), std::nullopt}; }
};

// Keeps what the provider saves.
class KeptPasswords final : public passcache::PassCacher {
 public:
  Status Save(std::string_view user, std::string_view password) override {
    saved[std::string(user)] = std::string(password);
    return Ok();
  }
  // Asking for an unknown user adds an empty entry to the map, which would change the saved counts
  // that tests compare.
  Result<std::string> Get(std::string_view user) override { return saved[std::string(user)]; }
  std::map<std::string, std::string> saved;
};

const std::string kPassword = "Tr0ub4dor&3";

class PamProviderTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // A skip here leaves provider_ null; the test body does not run, but TearDown still does.
    if (::geteuid() != 0) GTEST_SKIP() << "PAM services and accounts need root";
    configure(true);
  }
  void TearDown() override {
    // The configuration is global, so it is cleared to keep one test's settings out of the next.
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // A provider for the PAM service over the real helper, with
  // first-login registration as given.
  void configure(bool registerOnFirstLogin, const std::string& service = "", Duration limit = kHelperTimeLimit,
                 UnixUserLookup lookup = {}) {
    auto cfg = config::NewDefaultConfiguration().value();
    // An empty service name stands for the fixture's own unix_ service.
    cfg->PAM.Service = service.empty() ? unix_.Name() : service;
    cfg->PAM.RegisterOnFirstLogin = registerOnFirstLogin;
    config::SetConfig(cfg);
    // Has to follow SetConfig, because the constructor reads the settings. The passing challenge
    // enforcer lets the login helper leave the challenge fields out.
    provider_ = std::make_shared<AuthProvider>(store_, users::NewLockedUserEnforcer(),
                                               std::make_shared<challenge::PassingEnforcer>(),
                                               NewCorvelPamRunner(limit), std::move(lookup));
    // A new provider starts without a cache. Attaching the same kept_ again lets saved passwords
    // add up over several configure calls.
    provider_->SetPassCache(kept_);
  }
  // The code of a form login (0 on success) and its result.
  std::pair<int, authcontext::LoginResult> login(const std::string& user, const std::string& password) {
    authcontext::Request r;
    r.Method = "POST";
    r.Target = "/__login__";
    r.Body = nlohmann::json{{"username", user}, {"password", password}}.dump();
    NullWriter w;
    authcontext::LoginResult result;
    Status s = provider_->HandleLogin(w, r, result);
    return {s ? 0 : ApiCode(s.error()), result};
  }
  Result<std::optional<store::UserRecord>> basic(const std::string& credentials) {
    authcontext::Request r;
    r.Method = "GET";
    r.Target = "/";
    r.Header.Set("Authorization", "Basic " + util::Base64Encode(credentials));
    return provider_->AuthenticatedUser(r);
  }
  // Expects the user to exist, so a lookup under the wrong key fails the test.
  store::UserRecord stored(const std::string& key) { return store::GetUserByProviderKey(*store_, store::ProviderKey(key)).value(); }

  PamService unix_{kUnixStack};
  std::shared_ptr<KeptPasswords> kept_ = std::make_shared<KeptPasswords>();
  std::shared_ptr<AuthProvider> provider_;
};

// Registration is off for the first login, which succeeds because the store is empty. After that
// the switch decides: the second account is refused and the third is created with the default
// role.
TEST_P(PamProviderTest, FirstLoginMakesTheAdministratorAndLaterOnesFollowRegistration) {
  HostAccount first(kPassword), second(kPassword), third(kPassword);
  ASSERT_TRUE(first.Created() && second.Created() && third.Created());
  configure(false);

  auto [code, result] = login(first.Name(), kPassword);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(result.ResultBody, "{}");
  const store::UserRecord admin = stored("_pam_uid_" + first.Uid());
  EXPECT_EQ(result.AuthUserId, admin.Id);
  EXPECT_EQ(admin.Username, first.Name());
  EXPECT_EQ(admin.UserRole, "administrator");
  EXPECT_TRUE(admin.Confirmed);
  EXPECT_EQ(kept_->saved[first.Name()], kPassword);
  // Creating the first user leaves exactly one entry under the system actor.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE user_desc = 'Auth Provider' AND action = 'add_user'"), 1);

  struct Case {
    std::string name, user, password;
    bool registration;
    int code;
  };
  // Run in order against one store. The known user logs in with registration off, which shows that
  // the switch governs creation and not login; the wrong password differs from the right one in
  // its last character.
  const std::vector<Case> cases = {
      {"wrong password", first.Name(), "Tr0ub4dor&4", true, 30},
      {"known user again", first.Name(), kPassword, false, 0},
      {"new user without registration", second.Name(), kPassword, false, 30},
      {"new user with registration", third.Name(), kPassword, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.registration);
    EXPECT_EQ(login(c.user, c.password).first, c.code);
  }
  EXPECT_EQ(stored("_pam_uid_" + third.Uid()).UserRole, "viewer");
  EXPECT_TRUE(!store::GetUserByProviderKey(*store_, store::ProviderKey("_pam_uid_" + second.Uid())));
  // Only form logins that passed are kept.
  EXPECT_EQ(kept_->saved.size(), 2u);
}

TEST_P(PamProviderTest, NameKeyedUsersMoveToTheirUidOnce) {
  HostAccount typed(kPassword), canonical(kPassword), fresh(kPassword);
  ASSERT_TRUE(typed.Created() && canonical.Created() && fresh.Created());
  // Never logs in during this test, so its name key stays in place and is one of the two counted
  // at the end.
  MakeUser("_pam_u_someone-else", "someone-else", "administrator");
  const store::UserRecord byTyped = MakeUser("_pam_u_" + typed.Name(), typed.Name(), "publisher");
  const store::UserRecord byCanonical = MakeUser("_pam_u_" + canonical.Name(), canonical.Name(), "publisher");
  // The host resolves any spelling of a name to its account, and the permit
  // stack stands in for a PAM stack that does the same.
  PamService permit(kPermitStack);
  // Lower-cases the name before the real lookup, so an upper-case spelling still gives the
  // account's UID and canonical name.
  configure(true, permit.Name(), kHelperTimeLimit, [](std::string_view name) -> Result<UnixUser> {
    std::string lower(name);
    // The cast to unsigned char matters because tolower is undefined for negative char values
    // other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return LookupUnixUser(lower);
  });
  auto shout = [](std::string name) {
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return name;
  };

  struct Case {
    std::string name, user;
    int64_t id;
    std::string key;
  };
  // The first case moves the user from the name key to the UID key, and the second finds it there
  // directly. The third is found through the canonical name, the fourth creates a user under its
  // UID, and the fifth has no UID and falls back to a name key. An id of 0 marks a user that the
  // login itself creates.
  const std::vector<Case> cases = {
      {"typed name", typed.Name(), byTyped.Id, "_pam_uid_" + typed.Uid()},
      {"typed name again", typed.Name(), byTyped.Id, "_pam_uid_" + typed.Uid()},
      {"other spelling of a name key", shout(canonical.Name()), byCanonical.Id, "_pam_uid_" + canonical.Uid()},
      {"other spelling of a new account", shout(fresh.Name()), 0, "_pam_uid_" + fresh.Uid()},
      {"unknown to the host", "hytghost", 0, "_pam_u_hytghost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The permit stack accepts any password, so these cases test the choice of key alone.
    auto [code, result] = login(c.user, "anything");
    ASSERT_EQ(code, 0);
    const store::UserRecord u = stored(c.key);
    EXPECT_EQ(result.AuthUserId, u.Id);
    if (c.id != 0) {
      // The same id and role show that the old record was moved and not replaced by a new one.
      EXPECT_EQ(u.Id, c.id);
      EXPECT_EQ(u.UserRole, "publisher");
    }
  }
  EXPECT_EQ(stored("_pam_uid_" + fresh.Uid()).Username, fresh.Name());
  EXPECT_EQ(stored("_pam_u_hytghost").Username, "hytghost");
  // The two left are someone-else and hytghost. The escape makes the second underscore literal;
  // without it the underscore would match any character, so "_pam_uid_1001" would count too, its
  // "i" taking that place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE provider_key LIKE '_pam_u\\_%' ESCAPE '\\'"), 2);
}

TEST_P(PamProviderTest, RefusalsKeepTheirOwnCodes) {
  HostAccount account(kPassword), locked(kPassword);
  ASSERT_TRUE(account.Created() && locked.Created());
  // The login creates the stored user, which has to exist before it can be locked.
  ASSERT_EQ(login(locked.Name(), kPassword).first, 0);
  ASSERT_TRUE(store::ChangeUserLock(*store_, stored("_pam_uid_" + locked.Uid()).Id, true));
  // The key and the user name differ on purpose: a login as ROOT-LIKE finds no user by key, goes
  // on to creation and there meets the taken name.
  MakeUser("_pam_u_taken", "root-like");
  PamService permit(kPermitStack);

  // The challenge is checked for every login, known user or not.
  auto generator = std::make_shared<challenge::Generator>();
  // Runner and lookup are left to their defaults, and the service still comes from the settings
  // made in SetUp. No cache is attached, so the successful login below also covers the path
  // without one.
  provider_ = std::make_shared<AuthProvider>(store_, users::NewLockedUserEnforcer(),
                                             std::make_shared<challenge::CaptchaEnforcer>(generator, nullptr));
  // The password is right, but the request carries no challenge answer, so it is refused before
  // PAM is asked.
  EXPECT_EQ(login(account.Name(), kPassword).first, 30);
  const std::string id = generator->New(6).value();
  authcontext::Request r;
  r.Method = "POST";
  r.Body = nlohmann::json{{"username", account.Name()},
                          {"password", kPassword},
                          {"challenge", id},
                          {"response", generator->digitsForTesting(id)}}
               .dump();
  NullWriter w;
  authcontext::LoginResult result;
  EXPECT_TRUE(provider_->HandleLogin(w, r, result));

  // Brings back the passing challenge enforcer; with the captcha one the logins below would all
  // stop at 30.
  configure(true);
  // PAM accepts this password, so the 50 comes from the locked-user enforcer that runs afterwards.
  EXPECT_EQ(login(locked.Name(), kPassword).first, 50);
  configure(true, permit.Name());
  EXPECT_EQ(login("login", "x").first, 107);   // a reserved name, unknown to the host
  EXPECT_EQ(login("ROOT-LIKE", "x").first, 8);  // taken, ignoring case
}

TEST_P(PamProviderTest, BasicCredentials) {
  HostAccount account(kPassword);
  ASSERT_TRUE(account.Created());
  auto user = basic(account.Name() + ":" + kPassword);
  ASSERT_TRUE(user && *user) << (user ? "" : user.error().Message());
  EXPECT_EQ((*user)->ProviderKey.String(), "_pam_uid_" + account.Uid());
  // A Basic login returns its user without touching the password cache.
  EXPECT_TRUE(kept_->saved.empty());

  EXPECT_EQ(ApiCode(basic(account.Name() + ":wrong")), 30);
  // The store already holds the first account, so the empty-store exception does not apply and the
  // stranger is refused despite a correct password.
  configure(false);
  HostAccount stranger(kPassword);
  EXPECT_EQ(ApiCode(basic(stranger.Name() + ":" + kPassword)), 30);

  authcontext::Request none;
  none.Method = "GET";
  auto anonymous = provider_->AuthenticatedUser(none);
  // The outer result is a success and the inner optional is empty: no credentials is not an error,
  // unlike the malformed header below.
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(*anonymous);
  none.Header.Set("Authorization", "Basic !!not-base64");
  EXPECT_EQ(ApiCode(provider_->AuthenticatedUser(none)), 30);
}

// The module sleeps for 20 seconds under a limit of 1. Finishing in less than 10 shows that the
// sleep was cut short, with ample room for a slow machine.
TEST_P(PamProviderTest, HungModuleIsKilledAtTheLimit) {
  PamService hung("auth required pam_exec.so /bin/sleep 20\naccount required pam_permit.so\n");
  configure(true, hung.Name(), std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  auto user = basic("anyone:x");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "corvel-pam did not finish within 1s");
  // Zero here means the error has no API code: an overrun is an internal failure, not a refused
  // password.
  EXPECT_EQ(ApiCode(user), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The PAM and Password sections get opposite sudo modes, so the result shows which one is read.
// The provider is not rebuilt after SetConfig, which shows that Attributes follows the current
// settings.
TEST_P(PamProviderTest, AttributesComeFromThePamSettings) {
  auto cfg = config::NewDefaultConfiguration().value();
  cfg->PAM.WebSudoMode = false;
  cfg->Password.WebSudoMode = true;
  config::SetConfig(cfg);
  authcontext::ProviderAttributes a = provider_->Attributes();
  EXPECT_TRUE(a.HandlesLogin && a.SupportsBasicAuth && a.User.ExternalUserData);
  EXPECT_FALSE(a.User.ExternalUserSearch || a.User.ExternalUserId || a.Group.ExternalGroupMembers);
  EXPECT_FALSE(a.WebSudoMode);
  EXPECT_EQ(a.WebSudoModeDuration, Duration(5min));
  EXPECT_EQ(a.Profile.UsernameEditableBy.Type(), "Provider");
  EXPECT_EQ(a.Profile.NameEditableBy.String(), "adminandself");  // the default, lower-cased
  EXPECT_EQ(provider_->Name(), "pam");
  EXPECT_EQ((*provider_->UsernameValidator())->Name(), "permissive");
}

TEST(PamProviderConstruction, NeedsAService) {
  auto cfg = config::NewDefaultConfiguration().value();
  cfg->PAM.Service = "";
  config::SetConfig(cfg);
  // Null arguments are enough, because the empty service is reported before a provider is built.
  auto provider = NewAuthProvider(nullptr, nullptr);
  // Cleared before the assertions, since a failed ASSERT returns at once and would leave this
  // configuration behind.
  config::SetConfig(nullptr);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().Message(), "pam: The Service property must be defined");
}

// The TEST_P cases above run through this instantiation, which supplies their store backends.
HALYARD_INSTANTIATE_BACKENDS(PamProviderTest);

}  // namespace
}  // namespace halyard::auth::providers::pam
