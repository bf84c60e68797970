/*
 * Checks how the oauth2 provider turns its settings into a working login: which settings it
 * refuses, what it takes from the issuer's discovery document, and how claims, secrets and allow
 * lists are read. Tests on the fixture talk over HTTP to one issuer process. Each installs a fresh
 * configuration through configure and then builds the provider, because construction reads the
 * installed configuration and contacts the issuer. The plain tests at the end call free functions
 * that need neither a store nor an issuer.
 */
#include "auth/providers/oauth2/oauth2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "auth/providers/oauth2/testing/op_fixture.h"
#include "config/accessors.h"
#include "config/defaults.h"
#include "keysmith/crypt/crypter.h"
#include "logger/debug/regions.h"
#include "store/testing/identity_test_fixture.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::auth::providers::oauth2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Settings = std::function<void(config::Configuration&)>;

// One test issuer for the whole suite: starting it costs about a second.
class OAuth2ProviderTest : public store::testing::IdentityTest {
 protected:
  // The directory must exist first, because the issuer writes its log into it. Both are static
  // pointers so that they outlive the fixture object, which gtest makes anew for each test.
  static void SetUpTestSuite() {
    dir_ = new util::testing::TempDir();
    issuer_ = new testing::TestIssuer(std::string(HALYARD_TESTDATA) + "/op.py", *dir_ / "op.log");
  }
  // Reverse order of creation: the issuer goes before the directory that holds its log.
  static void TearDownTestSuite() {
    delete issuer_;
    delete dir_;
  }
  // The issuer process keeps its state between tests: one test leaves a changed issuer name
  // behind, another a silent discovery endpoint. Both controls are therefore sent an empty object
  // before each test. A failed assertion here makes gtest skip the test body.
  void SetUp() override {
    IdentityTest::SetUp();
    ASSERT_NE(issuer_->port(), 0) << "the test issuer did not start";
    ASSERT_TRUE(issuer_->Control("/control/discovery", "{}"));
    ASSERT_TRUE(issuer_->Control("/control/silent", "{}"));
  }
  void TearDown() override {
    // The configuration is installed globally, so it is taken away here lest the next test start
    // with it.
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }

  // Settings of a working provider against the test issuer, then change.
  std::shared_ptr<config::Configuration> configure(const Settings& change = {}) {
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->OAuth2.ClientId = testing::kClientId;
    cfg->OAuth2.ClientSecret.SetValue(testing::kClientSecret);
    cfg->OAuth2.OpenIDConnectIssuer = issuer_->issuer();
    cfg->SetLogger(log_);
    // Runs after the working settings and before the installation, so a case can override any of
    // them, the issuer and the secret included.
    if (change) change(*cfg);
    config::SetConfig(cfg);
    return cfg;
  }
  // The message with which construction fails, or an empty string when it succeeds. A case that
  // wrongly constructs thus shows up as "" against the wanted text.
  std::string constructionError(const Settings& change) {
    configure(change);
    auto p = NewAuthProvider(store_, nullptr, nullptr);
    return p ? "" : p.error().Message();
  }

  static util::testing::TempDir* dir_;
  static testing::TestIssuer* issuer_;
  // Not static, so each test starts with an empty log.
  std::shared_ptr<zqlog::CapturingLogger> log_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
};

util::testing::TempDir* OAuth2ProviderTest::dir_ = nullptr;
testing::TestIssuer* OAuth2ProviderTest::issuer_ = nullptr;

// Changes the issuer alone; client id, secret and claims stay as configure set them. Its signature
// fits Settings, so it can stand as a case's change by itself or be called inside one.
void google(config::Configuration& c) { c.OAuth2.OpenIDConnectIssuer = config::GoogleOIDCIssuer(); }

// Each case breaks a working configuration and expects one exact message. Where a case breaks two
// rules, the message shows which check runs first, so moving a check in the provider can fail a
// case even though each check still works.
TEST_P(OAuth2ProviderTest, ConstructionChecksRunInTheirOrder) {
  struct Case {
    const char* name;
    Settings change;
    std::string want;
  };
  const Case cases[] = {
      {"both provisioning modes, before the client id",
       [](auto& c) {
         // Two faults at once: with the client id empty as well, getting the message about groups
         // shows that the provisioning check comes first.
         c.OAuth2.GroupsByUniqueId = c.OAuth2.GroupsAutoProvision = true;
         c.OAuth2.ClientId.clear();
       },
       "GroupsAutoProvision cannot be used with GroupsByUniqueId. These groups must be created through the Halyard "
       "Server API"},
      {"no client id", [](auto& c) { c.OAuth2.ClientId.clear(); }, "oauth2: ClientId must be defined"},
      {"both secrets, one sealed",
       [](auto& c) {
         // Neither secret is usable, as the file does not exist either. Expecting the complaint
         // about both being set means that this check comes before any attempt to open the value
         // or read the file.
         c.OAuth2.ClientSecret.SetValue("sealed:AAAA");
         c.OAuth2.ClientSecretFile = "/nonexistent/secret";
       },
       "oauth2: Both ClientSecret and ClientSecretFile are defined; use only one"},
      {"no secret", [](auto& c) { c.OAuth2.ClientSecret.SetValue(""); },
       "oauth2: Either ClientSecret or ClientSecretFile must be defined"},
      {"no user-name or e-mail claim",
       [](auto& c) { c.OAuth2.UsernameClaim = c.OAuth2.EmailClaim = ""; },
       "either a username or email claim name must be configured"},
      {"required user-name claim unnamed",
       [](auto& c) {
         // The e-mail claim keeps its default, which gets this case past the check of the previous
         // one.
         c.OAuth2.UsernameClaim.clear();
         c.OAuth2.RequireUsernameClaim = true;
       },
       "username claim is configured to be required but one has not been defined"},
      {"role mapping without role claim", [](auto& c) { c.Authorization.UserRoleMapping = true; },
       "Authorization.UserRoleMapping is enabled but OAuth2 is not configured with roles"},
      {"Google with permitted groups",
       [](auto& c) {
         google(c);
         c.OAuth2.PermittedLoginGroups = {"staff"};
       },
       "OAuth2.PermittedLoginGroup is not supported for Google OAuth apps"},
      {"groups claim with groups off", [](auto& c) { c.Authorization.UserGroups = false; },
       "Authorization.UserGroups is required when groups claim is set"},
      {"Google clears the groups claim, so provisioning has none",
       [](auto& c) {
         // GroupsClaim is left at its default, which is not empty: the case above fails on it with
         // groups switched off. The error can therefore only come from the claim being dropped for
         // Google.
         google(c);
         c.OAuth2.GroupsAutoProvision = true;
       },
       "groups claim is required when OAuth2.GroupsAutoProvision is enabled"},
      {"separator without groups claim",
       [](auto& c) {
         // The default claim has to go first, since a separator is allowed beside a claim name.
         c.OAuth2.GroupsClaim.clear();
         c.OAuth2.GroupsSeparator = ",";
       },
       "groups separator requires a group claim name to be configured"},
      {"group role mapping without groups claim",
       [](auto& c) {
         c.OAuth2.GroupsClaim.clear();
         c.Authorization.UserRoleGroupMapping = true;
       },
       "Authorization.UserRoleGroupMapping is enabled but OAuth2 is not configured with groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // constructionError starts from the defaults each time, so the changes of one case do not
    // carry over to the next.
    EXPECT_EQ(constructionError(c.change), c.want);
  }
}

TEST_P(OAuth2ProviderTest, DiscoveryTakesTheIssuersEndpointsAndRefusesAnotherIssuer) {
  configure();
  // Construction performs the discovery request, so the endpoints compared below come from the
  // issuer's answer and not from the settings.
  auto p = NewAuthProvider(store_, nullptr, nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  const std::string& iss = issuer_->issuer();
  EXPECT_EQ((*p)->issuer().Issuer, iss);
  EXPECT_EQ((*p)->client().AuthURL, iss + "/authorize");
  EXPECT_EQ((*p)->client().TokenURL, iss + "/token");
  EXPECT_EQ((*p)->issuer().UserInfoURL, iss + "/userinfo");
  EXPECT_EQ((*p)->issuer().JWKSURL, iss + "/jwks");
  EXPECT_THAT((*p)->issuer().Algorithms, ElementsAre("RS256"));
  EXPECT_EQ((*p)->client().ClientSecret, testing::kClientSecret);
  EXPECT_TRUE((*p)->usePKCE());
  EXPECT_EQ((*p)->Name(), "oauth2");
  EXPECT_EQ((*p)->LogoutUrl(), "__logout__");

  // Byte for byte: a trailing slash is another issuer.
  ASSERT_TRUE(issuer_->Control("/control/discovery", R"({"override": {"issuer": ")" + iss + R"(/"}})"));
  // The configured name has no trailing slash and the document's has one. Discover strips slashes
  // only to build its request URL, so the request succeeds and the comparison of the names is what
  // fails.
  EXPECT_EQ(constructionError({}), "OpenID Connect discovery failed: issuer \"" + iss +
                                       "/\" in the discovery document differs from the configured \"" + iss + "\"");
  // Nothing is expected to listen on port 1. Only the prefix is compared, because the rest is the
  // connection error's own text.
  EXPECT_THAT(constructionError([](auto& c) { c.OAuth2.OpenIDConnectIssuer = "http://127.0.0.1:1"; }),
              HasSubstr("OpenID Connect discovery failed: "));
}

TEST_P(OAuth2ProviderTest, SilentIssuerFailsDiscoveryWithinItsLimit) {
  ASSERT_TRUE(issuer_->Control("/control/silent", R"({"endpoints": ["discovery"]})"));
  const auto start = std::chrono::steady_clock::now();
  // Called directly so that a short limit can be passed. The bound of 5 seconds leaves room for a
  // slow machine, yet is far below the default of 30 seconds, so a limit that was ignored would be
  // noticed.
  auto found = Discover(Context::Background(), issuer_->issuer(), std::chrono::milliseconds(500));
  EXPECT_FALSE(found);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_P(OAuth2ProviderTest, SecretFileIsTrimmedAndOpenedLikeTheSetting) {
  // The same crypter seals the secret here and is given to the configuration below; another key
  // could not open it.
  auto crypter = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  auto sealed = crypter->Encrypt("opened-secret");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // The sealed value is padded with two spaces in front and a newline behind, so trimming has to
  // happen before the value is opened.
  const Case cases[] = {
      {"trailing newline", "plain-secret\n", "plain-secret"},
      {"sealed", "  " + *sealed + "\n", "opened-secret"},
  };
  util::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::testing::WriteFile(dir / "secret", c.content, 0600);
    auto cfg = configure([&](auto& s) {
      // configure has already set a secret, and having both a value and a file is an error, so the
      // value is emptied first.
      s.OAuth2.ClientSecret.SetValue("");
      s.OAuth2.ClientSecretFile = dir / "secret";
      s.SetCrypter(crypter);
    });
    // Reads the secret from the configuration alone, without building a provider or asking the
    // issuer.
    auto secret = loadClientSecret(*cfg);
    ASSERT_TRUE(secret) << secret.error().Message();
    EXPECT_EQ(*secret, c.want);
  }
  EXPECT_THAT(constructionError([&](auto& s) {
                s.OAuth2.ClientSecret.SetValue("");
                s.OAuth2.ClientSecretFile = dir / "missing";
              }),
              HasSubstr("oauth2: Could not load the ClientSecretFile: open " + (dir / "missing")));
}

// The rule under test: when the issuer supplies the user name, the provider owns it and the
// validator is permissive. When the name is derived locally, it must be unique, the user or an
// administrator may edit it, and the default validator applies.
TEST_P(OAuth2ProviderTest, AttributesAndValidatorFollowTheClaimSettings) {
  struct Case {
    const char* name;
    Settings change;
    bool uniqueUsernames;
    std::string usernameEditable;
    std::string validator;
    bool externalSearch;
  };
  const Case cases[] = {
      {"user-name claim from the issuer", {}, false, "provider", "permissive", false},
      {"no user-name claim", [](auto& c) { c.OAuth2.UsernameClaim.clear(); }, true, "adminandself", "default", false},
      {"Google's preferred_username is derived", google, true, "adminandself", "default", true},
      {"required claim overrides Google's rule",
       [](auto& c) {
         google(c);
         c.OAuth2.RequireUsernameClaim = true;
       },
       false, "provider", "permissive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = configure(c.change);
    // Needs only the settings, so it is checked for Google too, before the loop skips
    // construction.
    EXPECT_EQ(derivesUsernamesLocally(*cfg), c.uniqueUsernames);
    // Google's issuer cannot be discovered here; the rule is what matters.
    if (config::IsGoogle(cfg->OAuth2)) continue;
    auto p = NewAuthProvider(store_, nullptr, nullptr).value();
    auto a = p->Attributes();
    EXPECT_TRUE(a.HandlesLogin);
    // Joined with "or" under EXPECT_FALSE: all four must be false.
    EXPECT_FALSE(a.HandlesCredentials || a.SupportsBasicAuth || a.SupportsChallenge || a.UsesHeaders);
    EXPECT_TRUE(a.User.ExternalUserData && a.User.ExternalUserId);
    EXPECT_EQ(a.User.ExternalUserSearch, c.externalSearch);
    EXPECT_EQ(a.Profile.UniqueUsernames, c.uniqueUsernames);
    EXPECT_EQ(a.Profile.UsernameEditableBy.String(), c.usernameEditable);
    EXPECT_EQ(a.Profile.EmailEditableBy.String(), "provider");
    EXPECT_EQ(a.Profile.RoleEditableBy.String(), "adminandself");
    EXPECT_EQ(std::string(p->UsernameValidator().value()->Name()), c.validator);
    // Groups named by the issuer: members come from it, groups stay local.
    EXPECT_TRUE(a.Group.GroupsEnabled && a.Group.ExternalGroupMembers);
    EXPECT_FALSE(a.Group.ExternalGroupSearch || a.Group.ExternalGroupOwner || a.Group.ExternalGroupId);
  }
}

// Follows one provider through successive calls of updateAllowed. Each call rebuilds the lists
// from the configuration passed in, so an entry missing from the new one no longer counts.
TEST_P(OAuth2ProviderTest, AllowListsFollowEveryReload) {
  auto cfg = configure([](auto& c) {
    c.OAuth2.AllowedDomains = {"example.com"};
    c.OAuth2.PermittedLoginGroups = {"analysts"};
  });
  auto p = NewAuthProvider(store_, nullptr, nullptr).value();
  const std::string refused = "the e-mail address 'bo@other.org' is not authorized to log onto this server";
  EXPECT_TRUE(p->checkEmailAllowed("ann@example.com"));
  EXPECT_EQ(p->checkEmailAllowed("bo@other.org").error().Message(), refused);
  // Domains are compared with regard to case: EXAMPLE.com does not match the listed example.com.
  EXPECT_EQ(p->checkEmailAllowed("ann@EXAMPLE.com").error().Message(),
            "the e-mail address 'ann@EXAMPLE.com' is not authorized to log onto this server");
  // Two @ signs make the address malformed, although it ends in the permitted domain.
  EXPECT_EQ(p->checkEmailAllowed("a@b@example.com").error().Message(), "Malformed e-mail address");
  // One matching group is enough; "x" is not on the list. A user without any group information is
  // refused as long as the list has entries.
  EXPECT_TRUE(p->checkUserIsMemberOfPermittedGroups(std::vector<std::string>{"x", "analysts"}));
  EXPECT_EQ(p->checkUserIsMemberOfPermittedGroups(std::nullopt).error().Message(),
            "the user is not authorized to log onto this server");
  EXPECT_FALSE(p->checkUserIsMemberOfPermittedGroups(std::vector<std::string>{"Analysts"}));

  // A copy, so that the installed configuration stays as it is and only the argument of
  // updateAllowed can bring the change.
  auto next = std::make_shared<config::Configuration>(*cfg);
  next->OAuth2.AllowedEmails = {"bo@other.org", "x@y@z"};
  next->OAuth2.PermittedLoginGroups.clear();
  p->updateAllowed(*next);
  // Domains and addresses are alternatives: bo gets in by address though other.org is not a
  // permitted domain, while cy matches neither list.
  EXPECT_TRUE(p->checkEmailAllowed("bo@other.org"));
  EXPECT_FALSE(p->checkEmailAllowed("cy@other.org"));
  // An empty group list lifts the restriction, even for a user with no group information.
  EXPECT_TRUE(p->checkUserIsMemberOfPermittedGroups(std::nullopt));

  // Only listed addresses, and then a malformed one may be listed.
  next->OAuth2.AllowedDomains.clear();
  p->updateAllowed(*next);
  // With no domains to compare, the address is matched as a whole and its two @ signs do not
  // matter.
  EXPECT_TRUE(p->checkEmailAllowed("x@y@z"));
  EXPECT_FALSE(p->checkEmailAllowed("ann@example.com"));

  // Google never permits groups, and says so at every rebuild.
  auto g = std::make_shared<config::Configuration>(*next);
  g->OAuth2.OpenIDConnectIssuer = config::GoogleOIDCIssuer();
  g->OAuth2.PermittedLoginGroups = {"analysts"};
  // ElementsAre demands exactly one message, so whatever was logged before must go.
  log_->Clear();
  p->updateAllowed(*g);
  EXPECT_TRUE(p->checkUserIsMemberOfPermittedGroups(std::nullopt));
  EXPECT_THAT(log_->Messages(),
              ElementsAre("Ignoring OAuth2.PermittedLoginGroup because Google OAuth apps do not return group info"));
}

// The issuer's own scope comes first, followed by the custom ones in their order. Duplicates stay:
// "extra" is given twice and expected twice.
TEST(OAuth2Scopes, ProprietaryScopeThenCustomOnes) {
  struct Case {
    const char* name;
    std::string issuer;
    bool omit;
    std::vector<std::string> want;
  };
  // Okta is recognised by the lower-case word inside the issuer URL: corp.okta.example adds
  // "groups", corp.Okta.example does not.
  const Case cases[] = {
      {"Google", config::GoogleOIDCIssuer(), false, {std::string(kGoogleDirectoryScope), "extra", "extra"}},
      {"okta anywhere", "https://corp.okta.example", false, {"groups", "extra", "extra"}},
      {"Okta is another word", "https://corp.Okta.example", false, {"extra", "extra"}},
      {"omitted", "https://corp.okta.example", true, {"extra", "extra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::OAuth2Config o;
    o.OpenIDConnectIssuer = c.issuer;
    o.OmitProprietaryScopes = c.omit;
    o.CustomScopes = {"extra", "extra"};
    EXPECT_EQ(getProprietaryScopes(o), c.want);
  }
}

// Zero stands for "no usable UID", whether the claim is absent, empty, out of range or not a plain
// decimal.
TEST(OAuth2PosixClaims, UidIsAnUnsigned32BitDecimalOrZero) {
  auto cfg = config::NewDefaultConfiguration().value();
  // Captures from Info upwards, so that debug output does not enter the warning counts.
  auto log = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  cfg->SetLogger(log);
  // The claim functions get no configuration as an argument, so one has to be installed.
  config::SetConfig(cfg);
  zqlog::DebugLogger debug(log, logger::debug::OAuth2);
  const std::string advice =
      "For new users, a new UID will be generated. For users with an existing UID, their existing UID will be used.";
  struct Case {
    std::string value;
    uint32_t want;
    size_t warnings;
  };
  // 4294967295 is 2^32 - 1, the largest value that fits; one more is refused. A value that cannot
  // be parsed logs two messages, the parse error and then the advice, while an empty one logs a
  // single message.
  const Case cases[] = {
      {"1001", 1001, 0},    {"4294967295", 4294967295u, 0}, {"-1", 0, 2}, {"4294967296", 0, 2},
      {"12a", 0, 2},        {"1e+06", 0, 2},                {"", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    log->Clear();
    EXPECT_EQ(getPosixUidClaimValue(debug, Claims{{"posix_uid", c.value}}), c.want);
    EXPECT_EQ(log->Messages().size(), c.warnings);
    if (c.warnings == 2) {
      EXPECT_EQ(log->Messages()[1], advice);
    }
  }
  log->Clear();
  EXPECT_EQ(getPosixUidClaimValue(debug, Claims{{"posix_uid", "12a"}}), 0u);
  EXPECT_EQ(log->Messages()[0], "Could not parse OAuth2.PosixUIDClaim value '12a': parsing \"12a\": invalid syntax");
  EXPECT_EQ(getPosixUidClaimValue(debug, Claims{}), 0u);
  EXPECT_EQ(getPosixUsernameClaimValue(debug, Claims{{"posix_username", "ann"}}), "ann");
  EXPECT_EQ(getPosixUsernameClaimValue(debug, Claims{}), "");
  // A plain test has no fixture to do this at its end.
  config::SetConfig(nullptr);
}

// TEST_P bodies run only for the parameters instantiated here; the plain tests above need no such
// line.
HALYARD_INSTANTIATE_SQLITE_ONLY(OAuth2ProviderTest);

}  // namespace
}  // namespace halyard::auth::providers::oauth2
