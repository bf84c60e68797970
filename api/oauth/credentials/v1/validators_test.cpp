/*
 * Runs the permission helper and the token validators against a real store and checks which API
 * error code each outcome gives. SetUp builds one helper over a permission checker and hands that
 * same helper to the validator factory, so both tests judge by the same rules. The first test goes
 * through the factory as an exchange would, and the second calls the helper directly for the
 * requester's side.
 */
#include "api/oauth/credentials/v1/validators.h"

#include <gtest/gtest.h>

#include "api/oauth/credentials/v1/credentials_test_fixture.h"
#include "api/permissions/permission_checker.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using store::testing::ApiCode;

class ValidatorsTest : public testing::CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    // No remote groups here, so the checker never asks a provider.
    helper_ = NewPermissionHelper(permissions::NewPermissionChecker(permissions::NewPermissionStore(store_), nullptr));
    factory_ = newCredentialTokenValidatorFactory(store_, helper_);
  }

  // Folds both stages into one number: a refusal to build a validator (214 for the ID token) and a
  // failed Validate (236, 22 or 4) both come back as the API code, and 0 means accepted.
  int validate(SubjectTokenType type, const store::GUID& sub, const store::AppRecord& app) {
    ParsedClaims claims;
    claims.App = app.Id;
    claims.Sub = sub;
    auto v = factory_->Validator(type, claims, app);
    if (!v) return ApiCode(v.error());
    auto st = (*v)->Validate();
    return st ? 0 : ApiCode(st.error());
  }

  std::shared_ptr<PermissionHelper> helper_;
  std::unique_ptr<CredentialTokenValidatorFactory> factory_;
};

TEST_P(ValidatorsTest, SubjectsMustBeTheContentOrAUserWhoMaySeeIt) {
  const store::UserRecord stranger = MakeUser("stranger");
  const store::UserRecord viewer = MakeUser("viewer");
  Permit(viewer.PrincipalId, app_.Id, "viewer");
  const store::AppRecord other = MakeApp(owner_.PrincipalId, "app-b");
  // Only this copy in memory changes. The stored item stays "acl", so the case that expects 0 for
  // the stranger passes because the access type is taken from the record handed in.
  store::AppRecord loggedIn = app_;
  loggedIn.AccessType = "logged_in";
  // The stranger's 22 means something only while the fixture's item is restricted to its list;
  // another default would make the two stranger cases test the same thing.
  ASSERT_EQ(app_.AccessType, "acl");

  struct Case {
    const char* name;
    SubjectTokenType type;
    store::GUID sub;
    const store::AppRecord* app;
    int want;
  } cases[] = {
      {"content session of the content", SubjectTokenType::ContentSessionToken, app_.Guid, &app_, 0},
      {"content session naming another content", SubjectTokenType::ContentSessionToken, other.Guid, &app_, 236},
      {"owner", SubjectTokenType::UserSessionToken, owner_.Guid, &app_, 0},
      {"viewer on the list", SubjectTokenType::UserSessionToken, viewer.Guid, &app_, 0},
      {"user without access", SubjectTokenType::UserSessionToken, stranger.Guid, &app_, 22},
      {"any user of logged-in content", SubjectTokenType::UserSessionToken, stranger.Guid, &loggedIn, 0},
      {"no such user", SubjectTokenType::UserSessionToken, store::NewGUID(), &app_, 4},
      {"ID token", SubjectTokenType::IDToken, owner_.Guid, &app_, 214},
      {"unrecognized", SubjectTokenType::UnrecognizedSubjectTokenType, owner_.Guid, &app_, 214},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate(c.type, c.sub, *c.app), c.want);
  }
}

TEST_P(ValidatorsTest, OnlyOwnersMayRequestCredentials) {
  const store::UserRecord editor = MakeUser("editor", "", "publisher");
  const store::UserRecord coOwner = MakeUser("co-owner", "", "publisher");
  // The third argument is the user's role on the server, while Permit grants a role on the one
  // item. The administrator gets no grant, so 22 shows that the server role does not stand in for
  // ownership.
  const store::UserRecord admin = MakeUser("admin", "", "administrator");
  Permit(editor.PrincipalId, app_.Id, "editor");
  Permit(coOwner.PrincipalId, app_.Id, "owner");
  struct Case {
    const char* name;
    const store::UserRecord* user;
    int want;
  } cases[] = {
      {"owner", &owner_, 0},
      {"granted owner", &coOwner, 0},
      {"editor", &editor, 22},
      {"administrator who does not own it", &admin, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = helper_->RequesterHasPermission(app_, *c.user);
    EXPECT_EQ(st ? 0 : ApiCode(st.error()), c.want);
  }
}

// GoogleTest runs a TEST_P body only for instantiated parameters, so both tests above depend on
// this line.
HALYARD_INSTANTIATE_BACKENDS(ValidatorsTest);

}  // namespace
}  // namespace halyard::api::oauth::credentials::v1
