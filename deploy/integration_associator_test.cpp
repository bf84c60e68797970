/*
 * Checks the associator against a real store, with a small template set and a capturing logger in
 * place of the server's own. The fixture creates an administrator, a publisher and one app for
 * each test, and its helpers build integrations, requests and associators. The tests go from
 * matching alone, to the merged result of Associate, to failures that must write nothing, and
 * finally to the auth-type and permission rules. Configuration is process-wide, so the fixture
 * swaps it in and puts the earlier one back.
 */
#include "deploy/integration_associator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/oauth/permissions/permissions.h"
#include "config/configuration.h"
#include "store/apps.h"
#include "store/testing/identity_test_fixture.h"
#include "zqlog/capturing_logger.h"

namespace halyard::deploy {
namespace {

using manifest::IntegrationRequest;
using store::testing::ValueOf;

// Id and name are the same text, so an integration refers to the template by that id. A
// secretField adds one field marked Secret, which is enough to make the associator refuse it as a
// config key.
std::shared_ptr<const auth::oauth2::OAuthTemplate> literalTemplate(const std::string& id, const std::string& type,
                                                                   const std::string& secretField = "") {
  auto t = std::make_shared<auth::oauth2::OAuthTemplate>();
  t->Id = id;
  t->Name = id;
  t->AuthType = type;
  if (!secretField.empty()) {
    auth::oauth2::OAuthTemplateField f;
    f.Name = secretField;
    f.Secret = true;
    t->Fields.push_back(std::move(f));
  }
  return t;
}

class AssociatorTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // Has to be read before acl() installs a new configuration, or TearDown would restore the
    // test's own.
    previous_ = config::Config();
    acl(false);
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    // Three ids exist: service, viewer and keyed. An integration created with any other id has a
    // template that cannot be retrieved.
    templates_ = auth::oauth2::NewOAuthTemplateStore(
        {literalTemplate("service", "Service Account"), literalTemplate("viewer", "Viewer"),
         literalTemplate("keyed", "Service Account", "api_key")});
    admin_ = MakeUser("boss", "boss", "administrator");
    publisher_ = MakeUser("pub", "pub", "publisher");
    app_ = MakeApp(publisher_.PrincipalId, "report");
    app_.AppMode = worker::apptypes::AppMode::Brisca;
    // With this access type the Viewer integration is accepted; the auth-type test changes it to
    // "all" to get a refusal.
    app_.AccessType = "acl";
    ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
  }
  void TearDown() override {
    if (previous_) config::SetConfig(previous_);
    IdentityTest::TearDown();
  }

  // Starts from a fresh default configuration each time and changes just this switch. Associate
  // reads the configuration on every call, so the change also affects associators that already
  // exist.
  void acl(bool on) {
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    (*cfg)->EarlyAccess.IntegrationACL = on;
    config::SetConfig(*cfg);
  }

  // Creates the integration with whatever permitted_ holds at that moment, so a test sets
  // permitted_ first. The returned record carries the Guid that the tests compare with. Without a
  // description the column stays NULL.
  store::OAuthIntegrationRecord integration(const std::string& name, const std::string& tmpl,
                                            ValueMap config = {}, const std::string& description = "") {
    store::OAuthIntegrationRecord r;
    r.Name = store::NullString{name, true};
    if (!description.empty()) r.Description = store::NullString{description, true};
    r.Template = tmpl;
    r.Config.Map = std::move(config);
    // EXPECT rather than ASSERT below, because ASSERT macros can only be used in functions
    // returning void.
    Status s = store::CreateOAuthIntegration(*store_, r, permitted_);
    EXPECT_TRUE(s) << s.error().Message();
    return r;
  }

  std::shared_ptr<IntegrationAssociator> associator() {
    auto enforcer = api::oauth::associations::helpers::NewAuthTypeEnforcer(
        auth::oauth2::NewAuthTypeRenderer(store_, templates_));
    return NewIntegrationAssociator(templates_, store_, logger_, enforcer);
  }

  // Sorted, so tests can compare against a sorted list without relying on the order the store
  // returns.
  std::vector<store::GUID> associated() {
    std::vector<store::GUID> out;
    for (const auto& a : ValueOf(store::ListOAuthAssociationsForApp(*store_, app_.Guid))) {
      out.push_back(a.OAuthIntegrationGuid);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool logged(const std::string& text) const {
    for (const auto& m : logger_->Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
  std::shared_ptr<const auth::oauth2::OAuthTemplateStore> templates_;
  // Permissions handed to integrations created from now on. Empty means no one is named, and the
  // publisher can then use the integration even with the switch on.
  std::vector<store::OAuthIntegrationPermissionRecord> permitted_;
  store::UserRecord admin_, publisher_;
  store::AppRecord app_;
};

// The name is a search pattern, so callers anchor it when they want one exact integration.
IntegrationRequest named(const std::string& name) {
  IntegrationRequest r;
  r.Name = name;
  return r;
}

// Creation order matters: an empty request fits all three integrations and must yield warehouse,
// the first one listed.
TEST_P(AssociatorTest, EachRequestTakesTheFirstIntegrationThatFits) {
  auto warehouse = integration("warehouse-east", "service", ValueMap{{"region", 1.0}, {"tier", "gold"}}, "main db");
  auto lake = integration("lake", "service", ValueMap{{"region", 2.0}});
  auto viewer = integration("viewer-login", "viewer");

  struct Case {
    const char* what;
    IntegrationRequest request;
    std::optional<store::GUID> want;
  };
  IntegrationRequest byType;
  byType.Type = "viewer";
  IntegrationRequest byAuth;
  byAuth.AuthType = "Viewer";
  IntegrationRequest lowerAuth;
  lowerAuth.AuthType = "viewer";
  IntegrationRequest byConfig;
  // An integer 2 against the stored float 2.0 of lake; warehouse has 1.0 and the viewer
  // integration has no region at all.
  byConfig.Config = ValueMap{{"region", int64_t{2}}};
  IntegrationRequest missingKey;
  missingKey.Config = ValueMap{{"zone", "a"}};
  IntegrationRequest byGuid;
  byGuid.Guid = lake.Guid.String();
  IntegrationRequest byDescription;
  byDescription.Description = "^main";
  const std::vector<Case> cases = {
      {"nothing asked", {}, warehouse.Guid},
      {"anchored name", named("^lak"), lake.Guid},
      {"unanchored name", named("east"), warehouse.Guid},
      {"template", byType, viewer.Guid},
      {"auth type", byAuth, viewer.Guid},
      {"auth type in lower case", lowerAuth, std::nullopt},
      {"number by value", byConfig, lake.Guid},
      {"key the integration lacks", missingKey, std::nullopt},
      {"guid", byGuid, lake.Guid},
      {"description", byDescription, warehouse.Guid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Repeats the first-fit search with integrationMatches called directly, so the check for
    // secret keys and the store writes play no part. An empty result means nothing fitted.
    auto m = [&]() -> std::optional<store::GUID> {
      for (const auto& i : ValueOf(store::ListAllOAuthIntegrations(*store_))) {
        auto fits = integrationMatches(*templates_, *logger_, c.request, i);
        EXPECT_TRUE(fits) << fits.error().Message();
        if (fits && *fits) return i.Guid;
      }
      return std::nullopt;
    }();
    EXPECT_EQ(m, c.want);
  }
}

TEST_P(AssociatorTest, AssociatesTheUnionOnceAndKeepsWhatWasThere) {
  auto warehouse = integration("warehouse", "service");
  auto lake = integration("lake", "service");
  // Seeds lake, which neither request below asks for, to show that it survives.
  ASSERT_TRUE(store::UpdateOAuthAssociationsForApp(*store_, app_.Guid, {lake.Guid}));
  // Both patterns find the same integration, so the expected list has two entries rather than
  // three.
  Status s = associator()->Associate(publisher_, app_.Guid, {named("ware"), named("^warehouse$")});
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<store::GUID> want = {warehouse.Guid, lake.Guid};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(associated(), want);

  // One request that fits nothing fails the lot, named with its set fields.
  Status none = associator()->Associate(publisher_, app_.Guid, {named("lake"), named("nothing-like-it")});
  // The first request resolves to lake, yet the second one fails the whole call before anything is
  // written.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), R"(No matching integration found for request: {"name":"nothing-like-it"})");
  EXPECT_TRUE(logged(R"(Invalid integration request: {"name":"nothing-like-it"})"));
  EXPECT_EQ(associated(), want);
}

TEST_P(AssociatorTest, FailuresLeaveTheAssociationsAlone) {
  auto warehouse = integration("warehouse", "service");
  // No template has the id "gone". Placed between the other two, this integration is reached
  // before the viewer one, so a search for viewer-login ends in an error there.
  integration("orphan", "gone");
  auto viewer = integration("viewer-login", "viewer");
  ASSERT_TRUE(store::UpdateOAuthAssociationsForApp(*store_, app_.Guid, {viewer.Guid}));
  IntegrationRequest secret;
  secret.Config = ValueMap{{"client_secret", "x"}};
  IntegrationRequest templateSecret;
  // api_key is barred because the keyed template marks it secret, although no integration here
  // uses that template. The ordinary region key beside it does not help.
  templateSecret.Config = ValueMap{{"api_key", "x"}, {"region", 1.0}};
  IntegrationRequest otherType;
  otherType.Type = "viewer";
  struct Case {
    const char* what;
    std::vector<IntegrationRequest> requests;
    std::string text;  // the whole error text, or its start when it ends in "..."
    std::optional<Error> is;
  };
  // In the first case warehouse has already been resolved when the secret key is met. The bad
  // pattern fails on warehouse, the first integration, before the broken template is reached.
  const std::vector<Case> cases = {
      {"secret after a match", {named("warehouse"), secret}, "Matching on client_secret in Config is not allowed", {}},
      {"a template's own secret", {templateSecret}, "Matching on api_key in Config is not allowed", {}},
      {"template missing before a later fit", {named("viewer-login")},
       "An error occurred while retrieving the OAuth template\noauth template does not exist",
       oAuthTemplateRetrievalFailedErr},
      {"bad name pattern", {named("(unbalanced")}, "Invalid integration name pattern\nmissing ): (unbalanced",
       oAuthInvalidNamePatternErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = associator()->Associate(publisher_, app_.Guid, c.requests);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.text);
    // The errors for secret keys are built from their text alone, so those cases have no fixed
    // error to test for.
    if (c.is) {
      EXPECT_TRUE(errors::Is(s.error(), *c.is));
    }
    EXPECT_EQ(associated(), std::vector<store::GUID>{viewer.Guid});
  }
  // A request for another template passes the broken one over unread.
  ASSERT_TRUE(associator()->Associate(publisher_, app_.Guid, {otherType}));
  (void)warehouse;
}

TEST_P(AssociatorTest, AuthTypeRuleAndPermissionsApplyToNewIntegrationsOnly) {
  // Open to the administrator alone.
  permitted_ = {store::OAuthIntegrationPermissionRecord{}};
  // The list is used at creation, so it can be cleared again once the first integration exists.
  permitted_[0].UserGuid = store::NullGUID{admin_.Guid, true};
  auto closed = integration("closed", "service");
  permitted_.clear();
  auto open = integration("open", "service");

  // Public content may not take a Viewer integration.
  integration("viewer-login", "viewer");
  // Stays in force for the rest of the test; the integrations requested later are Service Account
  // ones, which public content accepts.
  app_.AccessType = "all";
  ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
  IntegrationRequest viewerRequest;
  viewerRequest.Type = "viewer";
  Status refused = associator()->Associate(publisher_, app_.Guid, {viewerRequest});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), api::oauth::associations::helpers::ErrBadAuthType));

  // Without the switch nobody's permissions are read.
  ASSERT_TRUE(associator()->Associate(publisher_, app_.Guid, {named("^closed$")}));
  // Removes closed again. Left in place, it would not count as new below and the publisher would
  // not be refused.
  ASSERT_TRUE(store::UpdateOAuthAssociationsForApp(*store_, app_.Guid, {}));

  acl(true);
  // One permitted and one forbidden integration in the same call: the refusal covers both, so open
  // is not associated either.
  Status denied = associator()->Associate(publisher_, app_.Guid, {named("^open$"), named("^closed$")});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(errors::Is(denied.error(), api::oauth::permissions::ErrOAuthIntegrationPermissionDenied));
  EXPECT_TRUE(associated().empty());
  // The administrator adds closed, which leaves open as the only new integration in the next call
  // by the publisher.
  ASSERT_TRUE(associator()->Associate(admin_, app_.Guid, {named("^closed$")}));
  // Already associated, so not tested again for the publisher.
  Status again = associator()->Associate(publisher_, app_.Guid, {named("^closed$"), named("^open$")});
  ASSERT_TRUE(again) << again.error().Message();
  std::vector<store::GUID> want = {closed.Guid, open.Guid};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(associated(), want);

  store::UserRecord odd = publisher_;
  odd.UserRole = "wizard";
  // Needs to be an integration the app does not have yet, since the role is parsed only when
  // something new is to be added.
  integration("fresh", "service");
  Status badRole = associator()->Associate(odd, app_.Guid, {named("^fresh$")});
  ASSERT_FALSE(badRole);
  EXPECT_EQ(badRole.error().Message(), "Unrecognized auth role.");
  EXPECT_TRUE(logged("Error parsing user role: wizard"));
}

HALYARD_INSTANTIATE_BACKENDS(AssociatorTest);

}  // namespace
}  // namespace halyard::deploy
