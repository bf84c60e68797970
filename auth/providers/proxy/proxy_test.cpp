/*
 * Checks whom a proxy's headers name and what is stored for them, using hand-built requests. The
 * fixture installs a default configuration with a secret and a clock that tests can move, then
 * builds the provider from them; a test that changes a header name must call rebuild before its
 * next request. The helper auth folds an answer into a code and a text for the tables to compare,
 * and stored reads a record back by its key. Cases of a user table share one store and run in
 * order, so later rows may lean on users made by earlier ones.
 */
#include "auth/providers/proxy/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/configuration.h"
#include "store/groups.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"
#include "util/blocking.h"
#include "util/encoding.h"
#include "util/request_sanitizer.h"
#include "logger/debug/regions.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::proxy {
namespace {

using namespace std::chrono_literals;
using store::testing::ApiCode;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The fixture sets the secret but not the header's name, so this must equal the default of
// ProxyAuth.SharedSecretHeader.
const std::string kSecretHeader = "X-Halyard-Proxy-Secret";
// Must not begin with 0 and must be longer than 24 characters: the cases make wrong secrets by
// putting 0 in first place and by cutting it to 24.
const std::string kSecret = "5cb574ac20b54ccbc2b50bd620c4def7fab756619ace5b6f";

TEST(TrustedPeers, ListedAddressesRangesAndTheUnixListener) {
  auto peers = NewTrustedPeers({"127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8", "unix", "::ffff:192.168.0.0/112"});
  ASSERT_TRUE(peers) << peers.error().Message();
  struct Case {
    std::string peer;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:41000", true},        {"127.0.0.2:41000", false},      {"10.200.3.4:80", true},
      {"11.0.0.1:80", false},           {"[::1]:3939", true},            {"[::2]:3939", false},
      {"[fd12::1]:80", true},           {"[fe80::1]:80", false},         {"@", true},
      {"[::ffff:127.0.0.1]:80", true},  {"192.168.7.7:1", true},         {"192.169.0.1:1", false},
      {"not-an-address:1", false},      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(peers->Contains(c.peer), c.trusted);
  }
  // The unix listener's peer, written @, needs its own entry; listing loopback does not include
  // it.
  auto loopbackOnly = NewTrustedPeers({"127.0.0.1"});
  ASSERT_TRUE(loopbackOnly);
  EXPECT_FALSE(loopbackOnly->Contains("@"));

  // Prefixes may not exceed the address, 32 bits for IPv4 and 128 for IPv6. A mapped range needs
  // at least the 96 bits of its mapping, so /95 fails. A host name is refused as well.
  for (const std::string bad :
       {"10.0.0.0/33", "host.example", "1.2.3.4/", "1.2.3.4/x", "", "::/129", "::ffff:10.0.0.0/95"}) {
    SCOPED_TRACE(bad);
    auto refused = NewTrustedPeers({bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid ProxyAuth.TrustedAddresses entry \"" + bad + "\"");
  }
  EXPECT_EQ(NewTrustedPeers({}).error().Message(),
            "ProxyAuth.TrustedAddresses lists no address: proxy authentication would trust nobody");
}

class ProxyProviderTest : public store::testing::IdentityTest {
 protected:
  // The configuration with its secret has to be installed before rebuild, because NewAuthProvider
  // reads the installed settings and fails without a secret.
  void SetUp() override {
    IdentityTest::SetUp();
    cfg_ = config::NewDefaultConfiguration().value();
    cfg_->SetProxyAuthSecret(kSecret);
    config::SetConfig(cfg_);
    now_ = store::IdentityNow();
    // The clock captures this fixture, so TearDown has to reset it before the object goes away.
    store::SetIdentityClockForTesting([this] { return now_; });
    rebuild();
  }
  void TearDown() override {
    store::SetIdentityClockForTesting({});
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // Needed after a change to a header name or the groups separator, which the provider copies.
  // Settings read live, such as RegisterOnFirstLogin or LoginURL, take effect without it.
  void rebuild() {
    auto p = NewAuthProvider(store_, users::NewLockedUserEnforcer());
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = *p;
  }
  // A request from peer as the proxy sends it: with its secret, unless
  // secret is empty.
  static authcontext::Request request(const Headers& headers, const std::string& peer = "127.0.0.1:40000",
                                      const std::string& secret = kSecret) {
    authcontext::Request r;
    r.Method = "GET";
    r.Target = "/__api__/v1/tasks/x";
    r.RemoteAddr = peer;
    // Names go into the map as written. A name listed twice becomes one header with two values,
    // and x-auth-username stays apart from X-Auth-Username.
    for (const auto& [name, value] : headers) r.Header.map()[name].push_back(value);
    // Added to whatever the case lists, so a case that names the secret header itself sends the
    // secret twice.
    if (!secret.empty()) r.Header.map()[kSecretHeader].push_back(secret);
    return r;
  }
  // The answer's API error code (0: a user or none, -1: an error without a
  // code) and the user's name, or the uncoded error's message.
  std::pair<int, std::string> auth(const Headers& headers, const std::string& peer = "127.0.0.1:40000",
                                   const std::string& secret = kSecret) {
    auto user = provider_->AuthenticatedUser(request(headers, peer, secret));
    if (!user && ApiCode(user.error()) != 0) return {ApiCode(user.error()), ""};
    if (!user) return {-1, user.error().Message()};
    return {0, *user ? (*user)->Username : ""};
  }
  // Reads through store:: and not through the caches:: lookup that the provider uses, so it checks
  // the stored record itself.
  store::UserRecord stored(const std::string& key) {
    return store::GetUserByProviderKey(*store_, store::ProviderKey(key)).value();
  }

  // The same object that SetConfig installed: a change made through it reaches the live settings
  // without another SetConfig.
  std::shared_ptr<config::Configuration> cfg_;
  store::TimePoint now_;
  std::shared_ptr<AuthProvider> provider_;
};

// Forged requests beside the proxy's own: only a trusted peer that sends the
// secret names a user, and only with a name that is one.
TEST_P(ProxyProviderTest, UserNameHeaderFromTheProxyOnly) {
  struct Case {
    std::string name;
    Headers headers;
    std::string peer;
    std::string secret;
    int code;
    std::string user;
  };
  // The order matters. Alice is the first user of the store and becomes administrator, and bob
  // comes second. The refused rows then use alice, a name that is already stored, so only the
  // headers, the peer or the secret can be the cause of the refusal.
  const std::vector<Case> cases = {
      {"no header is anonymous", {}, "127.0.0.1:1", kSecret, 0, ""},
      {"first user", {{"X-Auth-Username", "alice"}}, "127.0.0.1:1", kSecret, 0, "alice"},
      {"quotes and blanks dropped", {{"X-Auth-Username", "\" bob \""}}, "[::1]:1", kSecret, 0, "bob"},
      {"sent twice, even alike", {{"X-Auth-Username", "alice"}, {"X-Auth-Username", "alice"}}, "127.0.0.1:1", kSecret,
       30, ""},
      {"token header", {{"X-Auth-Username", "alice"}, {"X-Auth-Token", "t"}}, "127.0.0.1:1", kSecret, 30, ""},
      {"untrusted peer", {{"X-Auth-Username", "alice"}}, "127.0.0.2:1", kSecret, 30, ""},
      {"untrusted peer without headers", {{"Accept", "*/*"}}, "127.0.0.2:1", "", 0, ""},
      {"loopback without the secret", {{"X-Auth-Username", "alice"}}, "127.0.0.1:1", "", 30, ""},
      {"wrong secret", {{"X-Auth-Username", "alice"}}, "[::1]:1", "0" + kSecret.substr(1), 30, ""},
      {"the secret's first half", {{"X-Auth-Username", "alice"}}, "127.0.0.1:1", kSecret.substr(0, 24), 30, ""},
      {"the secret and more", {{"X-Auth-Username", "alice"}}, "127.0.0.1:1", kSecret + "0", 30, ""},
      {"secret sent twice", {{"X-Auth-Username", "alice"}, {kSecretHeader, kSecret}}, "127.0.0.1:1", kSecret, 30, ""},
      {"no secret, no identity", {{"Accept", "*/*"}}, "127.0.0.1:1", "", 0, ""},
      {"other spelling of the header", {{"x-auth-username", "carol"}}, "127.0.0.1:1", kSecret, 0, ""},
      {"empty name", {{"X-Auth-Username", ""}}, "127.0.0.1:1", kSecret, 30, ""},
      {"names joined by a comma", {{"X-Auth-Username", "mallory,alice"}}, "127.0.0.1:1", kSecret, 30, ""},
      {"names joined as a proxy joins them", {{"X-Auth-Username", "mallory, alice"}}, "127.0.0.1:1", kSecret, 30, ""},
      {"a blank inside", {{"X-Auth-Username", "al ice"}}, "127.0.0.1:1", kSecret, 30, ""},
      {"a tab inside", {{"X-Auth-Username", "al\tice"}}, "127.0.0.1:1", kSecret, 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth(c.headers, c.peer, c.secret), std::make_pair(c.code, c.user));
  }
  // No administrator existed when alice was made, so she became one; bob got the default role.
  EXPECT_EQ(stored("_proxied_u_alice").UserRole, "administrator");
  EXPECT_EQ(stored("_proxied_u_bob").UserRole, "viewer");
  // Two users and two audit entries for the whole table: the refused and anonymous rows, carol's
  // among them, stored nobody.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_user'"), 2);

  // A setting written in another case than the canonical never matches.
  cfg_->ProxyAuth.UsernameHeader = "x-auth-username";
  rebuild();
  EXPECT_EQ(auth({{"X-Auth-Username", "alice"}}), std::make_pair(0, std::string()));
}

TEST_P(ProxyProviderTest, UniqueIdsKeyUsersAndNamesFollowTheHeaders) {
  cfg_->ProxyAuth.UniqueIdHeader = "X-Auth-Id";
  cfg_->ProxyAuth.EmailHeader = "X-Auth-Email";
  rebuild();
  struct Case {
    std::string name;
    Headers headers;
    int code;
    std::string user;
  };
  // The rows build on each other. User u-1 is made as ann, renamed to annie and then sent without
  // a name, which a known user may do. New user u-2 is refused, since an e-mail does not replace
  // the configured name header. User u-3 has neither and gets the error without a code. The name
  // login breaks the name rules, hence 107.
  const std::vector<Case> cases = {
      {"absent id is anonymous", {{"X-Auth-Username", "ann"}}, 0, ""},
      {"empty id", {{"X-Auth-Id", ""}, {"X-Auth-Username", "ann"}}, 30, ""},
      {"repeated id", {{"X-Auth-Id", "u1"}, {"X-Auth-Id", "u2"}, {"X-Auth-Username", "ann"}}, 30, ""},
      {"new user", {{"X-Auth-Id", "u-1"}, {"X-Auth-Username", "ann"}}, 0, "ann"},
      {"same id, new name", {{"X-Auth-Id", "u-1"}, {"X-Auth-Username", "annie"}}, 0, "annie"},
      {"new user without the configured name", {{"X-Auth-Id", "u-2"}, {"X-Auth-Email", "a@example.com"}}, 30, ""},
      {"known user without the name", {{"X-Auth-Id", "u-1"}, {"X-Auth-Email", "a@example.com"}}, 0, "annie"},
      {"no name and no e-mail", {{"X-Auth-Id", "u-3"}}, -1, "request header for email has blank value"},
      {"prohibited new name", {{"X-Auth-Id", "u-1"}, {"X-Auth-Username", "login"}}, 107, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, user] = auth(c.headers);
    EXPECT_EQ(code, c.code) << user;
    // For an API error auth returns no text, so only the other outcomes have one to compare.
    if (c.code == 0 || c.code == -1) {
      EXPECT_EQ(user, c.user);
    }
  }
  // The refused change to login left the name as it was, and the e-mail sent in the row without a
  // name was stored.
  EXPECT_EQ(stored(util::Base64Encode("u-1")).Username, "annie");
  EXPECT_EQ(stored(util::Base64Encode("u-1")).Email, "a@example.com");

  // Without a user-name header a new user's name comes from the e-mail.
  cfg_->ProxyAuth.UsernameHeader = "";
  rebuild();
  // User u-2 was refused above and is created only now. The name is the part before the @, cut at
  // the plus sign: first.last. User u-4 has the same part at another domain, so the taken name
  // gets a number and becomes first.last1.
  EXPECT_EQ(auth({{"X-Auth-Id", "u-2"}, {"X-Auth-Email", "first.last+x@example.com"}}),
            std::make_pair(0, std::string("first.last")));
  EXPECT_EQ(auth({{"X-Auth-Id", "u-4"}, {"X-Auth-Email", "first.last@example.org"}}),
            std::make_pair(0, std::string("first.last1")));
  // These are u-1, u-2 and u-4; the failed attempts of u-2 and u-3 left no record behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 3);
}

TEST_P(ProxyProviderTest, RolesAndFieldsAreWrittenOnlyWhenTheyChange) {
  cfg_->ProxyAuth.RoleHeader = "X-Auth-Role";
  cfg_->ProxyAuth.EmailHeader = "X-Auth-Email";
  rebuild();
  ASSERT_EQ(auth({{"X-Auth-Username", "first"}, {"X-Auth-Role", "viewer"}}).first, 0);
  EXPECT_EQ(stored("_proxied_u_first").UserRole, "administrator");  // the first user stays administrator
  // Made without a role header while an administrator exists, so this user starts with the default
  // role, viewer.
  ASSERT_EQ(auth({{"X-Auth-Username", "second"}}).first, 0);

  struct Case {
    std::string name;
    Headers headers;
    std::string role, email;
    bool written;
  };
  // Each row starts from the record the one before left. The role publisher therefore stays
  // through the rows without a role header and through boss, which names no role. Repeating a
  // value that is already stored must not write.
  const std::vector<Case> cases = {
      {"nothing changes", {{"X-Auth-Username", "second"}}, "viewer", "", false},
      {"role header", {{"X-Auth-Username", "second"}, {"X-Auth-Role", "publisher"}}, "publisher", "", true},
      {"same role again", {{"X-Auth-Username", "second"}, {"X-Auth-Role", "publisher"}}, "publisher", "", false},
      {"unknown role kept out", {{"X-Auth-Username", "second"}, {"X-Auth-Role", "boss"}}, "publisher", "", false},
      {"e-mail", {{"X-Auth-Username", "second"}, {"X-Auth-Email", "s@example.com"}}, "publisher", "s@example.com", true},
      {"e-mail again", {{"X-Auth-Username", "second"}, {"X-Auth-Email", "s@example.com"}}, "publisher", "s@example.com",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::TimePoint before = stored("_proxied_u_second").UpdatedTime;
    // Moves the clock so that a write shows as a new UpdatedTime; at an unchanged time it would go
    // unnoticed.
    now_ += 1min;
    ASSERT_EQ(auth(c.headers).first, 0);
    const store::UserRecord u = stored("_proxied_u_second");
    EXPECT_EQ(u.UserRole, c.role);
    EXPECT_EQ(u.Email, c.email);
    EXPECT_EQ(u.UpdatedTime != before, c.written);
  }
  ASSERT_TRUE(store::ChangeUserLock(*store_, stored("_proxied_u_second").Id, true));
  // The code comes from the enforcer that rebuild passes in, which is asked after the stored user
  // is found.
  EXPECT_EQ(auth({{"X-Auth-Username", "second"}}).first, 50);

  // Needs no rebuild, as createUser reads this setting live. The store already has users, so the
  // exception for the first one does not help the stranger.
  cfg_->ProxyAuth.RegisterOnFirstLogin = false;
  EXPECT_EQ(auth({{"X-Auth-Username", "stranger"}}).first, 30);
}

TEST_P(ProxyProviderTest, GroupsHeaderBringsMembershipsInLine) {
  cfg_->ProxyAuth.GroupsHeader = "X-Auth-Groups";
  cfg_->ProxyAuth.GroupsHeaderSeparator = ",";
  cfg_->ProxyAuth.GroupsAutoProvision = true;
  rebuild();
  // The blank after the comma is not part of the name: the list gives eng and ops.
  ASSERT_EQ(auth({{"X-Auth-Username", "gina"}, {"X-Auth-Groups", "eng, ops"}}).first, 0);
  ASSERT_EQ(auth({{"X-Auth-Username", "gina"}, {"X-Auth-Groups", "ops,qa"}}).first, 0);
  std::vector<std::string> names;
  const std::vector<store::GroupRecord> groups = store::ListUserGroups(*store_, stored("_proxied_u_gina").Id).value();
  for (const store::GroupRecord& g : groups) names.push_back(g.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ops", "qa"}));
  // The first request adds eng and ops. The second adds qa and removes eng, while ops stays
  // untouched: three additions and one removal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_group_member'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_group_member'"), 1);
  // With a separator set the list must come in one header. The error has no API code, so auth
  // reports -1 and the message.
  EXPECT_EQ(auth({{"X-Auth-Username", "gina"}, {"X-Auth-Groups", "a"}, {"X-Auth-Groups", "b"}}),
            std::make_pair(-1, std::string("multiple headers found for GroupsHeader 'X-Auth-Groups' but "
                                           "ProxyAuth.GroupsHeaderSeparator is set")));

  // Group role mapping decides the role from the names.
  cfg_->Authorization.UserRoleGroupMapping = true;
  cfg_->Authorization.PublisherRoleMapping = {"qa"};
  rebuild();
  // Gina was the first user, so hal is an ordinary one. Creating him without groups makes the next
  // request act on a stored user, whose role then has to follow the mapping alone, since no role
  // header is configured.
  ASSERT_EQ(auth({{"X-Auth-Username", "hal"}}).first, 0);
  ASSERT_EQ(auth({{"X-Auth-Username", "hal"}, {"X-Auth-Groups", "qa"}}).first, 0);
  EXPECT_EQ(stored("_proxied_u_hal").UserRole, "publisher");
}

// First requests of one new user reaching two servers (two handles on the
// database) at once: the losers of the insert read the winner's user.
TEST_P(ProxyProviderTest, RacingFirstRequestsOfOneUserShareIt) {
  // Takes the place of the first user, so that the racers are ordinary new users and not
  // candidates for administrator.
  ASSERT_EQ(auth({{"X-Auth-Username", "admin0"}}).first, 0);
  auto otherServer = NewAuthProvider(OpenStore(), users::NewLockedUserEnforcer());
  ASSERT_TRUE(otherServer) << otherServer.error().Message();
  // Each round needs a fresh name, since only the first requests for a user compete to insert it.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "racer" + std::to_string(round);
    std::atomic<int> ready{0};
    std::pair<int, std::string> results[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop goes on changing i while the thread runs.
      threads.emplace_back([&, i] {
        // Each thread reports in and then spins until all four are there, so that their requests
        // overlap instead of running one after another.
        ready++;
        while (ready.load() < 4) std::this_thread::yield();
        // Even threads use the fixture's provider and odd ones the other server's, so two requests
        // compete on each handle as well as across the handles.
        if (i % 2 == 0) {
          results[i] = auth({{"X-Auth-Username", name}});
          return;
        }
        auto user = (*otherServer)->AuthenticatedUser(request({{"X-Auth-Username", name}}));
        results[i] = user && *user ? std::make_pair(0, (*user)->Username)
                                   : std::make_pair(-1, user ? std::string() : user.error().Message());
      });
    }
    // The results may be read only after the join; until then each thread may still be writing its
    // own slot.
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, std::make_pair(0, name));
    // All four answers carry the same name, and this count shows that they share one record.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = '" + name + "'"), 1);
  }
}

TEST_P(ProxyProviderTest, StoreWritesWaitForTheBlockingPool) {
  // Marks this thread as one that must not block until the test ends. The newcomer is not stored
  // yet, so answering would take an insert.
  util::NonBlockingScope onIoThread;
  auto user = provider_->AuthenticatedUser(request({{"X-Auth-Username", "newcomer"}}));
  ASSERT_FALSE(user);
  EXPECT_TRUE(errors::Is(user.error(), util::ErrWouldBlock));
}

TEST_P(ProxyProviderTest, SettingsCheckedAtConstruction) {
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> set;
    std::string err;
  };
  // Each row breaks one setting of an otherwise valid configuration, so the message can come only
  // from the check it aims at. The order of the checks matters only when several settings are
  // wrong.
  const std::vector<Case> cases = {
      {"provision by id", [](auto& c) { c.ProxyAuth.GroupsAutoProvision = c.ProxyAuth.GroupsByUniqueId = true; },
       "GroupsAutoProvision cannot be used with GroupsByUniqueId. These groups must be created through the Halyard "
       "Server API"},
      {"role mapping", [](auto& c) { c.Authorization.UserRoleMapping = true; },
       "Authorization.UserRoleMapping is enabled but no proxy header is defined for role"},
      {"group role mapping", [](auto& c) { c.Authorization.UserRoleGroupMapping = true; },
       "Authorization.UserRoleGroupMapping is enabled but no proxy header is defined for groups"},
      {"no trusted address", [](auto& c) { c.ProxyAuth.TrustedAddresses.Clear(); },
       "ProxyAuth.TrustedAddresses lists no address: proxy authentication would trust nobody"},
      {"no secret", [](auto& c) { c.SetProxyAuthSecret(""); },
       "proxy authentication needs the proxy's shared secret: ProxyAuth.SharedSecretHeader and "
       "ProxyAuth.SharedSecretFile"},
      {"no secret header", [](auto& c) { c.ProxyAuth.SharedSecretHeader = ""; },
       "proxy authentication needs the proxy's shared secret: ProxyAuth.SharedSecretHeader and "
       "ProxyAuth.SharedSecretFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::NewDefaultConfiguration().value();
    // Set before the row's change, so that rows about other settings do not stop at the check for
    // the secret, and the row about the secret can clear it again.
    cfg->SetProxyAuthSecret(kSecret);
    c.set(*cfg);
    config::SetConfig(cfg);
    auto p = NewAuthProvider(store_, nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.err);
  }
  // The loop installed other configurations. Provider_ reads the live settings, so the fixture's
  // own has to be back before the lines below.
  config::SetConfig(cfg_);
  EXPECT_EQ(provider_->LogoutUrl(), "");
  // No rebuild is needed: LogoutUrl and Attributes read the login page anew on each call.
  cfg_->ProxyAuth.LoginURL = "https://sso.example/login";
  EXPECT_EQ(provider_->LogoutUrl(), "__login__");
  EXPECT_TRUE(provider_->Attributes().HandlesLogin);
  EXPECT_FALSE(provider_->Attributes().SupportsBasicAuth);
  // The default settings name a user-name header, which gives the field to the provider. They name
  // none for the e-mail, which therefore follows the server-wide setting.
  EXPECT_EQ(provider_->Attributes().Profile.UsernameEditableBy.Type(), "Provider");
  EXPECT_EQ(provider_->Attributes().Profile.EmailEditableBy.Type(), "AdminAndSelf");
}

TEST_P(ProxyProviderTest, DebugDumpHidesSecretsAndCookieValues) {
  util::DefaultRequestSanitizer().AddHeader("X-Secret-Key");
  util::DefaultRequestSanitizer().AddCookie("session_c");
  cfg_->ProxyAuth.EmailHeader = "X-Secret-Key";  // a proxy header is shown even when registered
  rebuild();
  std::string text;
  {
    zqlog::testing::DefaultLoggerCapture log;
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
    // The provider was built before this, so enabling the region has to reach a logger that
    // already exists.
    zqlog::Enable(logger::debug::ProxyAuth);
    ASSERT_EQ(auth({{"X-Auth-Username", "dora"},
                    {"Authorization", "Key abc"},
                    {"X-Secret-Key", "dora@example.com"},
                    {"Cookie", "session_c=s3cr3t; theme=dark; empty="}})
                  .first,
              0);
    // Switched off again, and the level put back, so that later tests do not log their headers.
    zqlog::Disable(logger::debug::ProxyAuth);
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
    text = log.Text();
  }
  // One example for each way of printing: two identity headers in full, a listed cookie, an
  // unlisted one and one without a value.
  for (std::string_view shown : {"X-Auth-Username=dora", "X-Secret-Key=dora@example.com", "session_c=<internal>",
                                   "theme=<redacted>", "empty=<empty>"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
  // The provider hides this header by its configured name, without asking the sanitizer.
  EXPECT_NE(text.find(kSecretHeader + "=<internal>"), std::string::npos) << text;
  // Neither cookie values nor the secret may appear anywhere in the log. The text Cookie= would
  // mean that the raw header had been dumped beside the list of names.
  for (std::string_view hidden : {std::string_view("s3cr3t"), std::string_view("dark"), std::string_view("Cookie="),
                                  std::string_view(kSecret)}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << "\n" << text;
  }
}

// Supplies the backends for the TEST_P cases. The TrustedPeers test needs no store and is a plain
// TEST.
HALYARD_INSTANTIATE_BACKENDS(ProxyProviderTest);

}  // namespace
}  // namespace halyard::auth::providers::proxy
