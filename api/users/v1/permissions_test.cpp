/*
 * Tests the policy against real stored users and a stub provider whose edit modes each test sets.
 * The helper Of builds a new policy for each question, so changes to the modes, the configuration
 * or the number of administrators take effect from one table row to the next. The tests take the
 * plain fields first, then address hiding, the order of the role rules, unknown roles and finally
 * the exact JSON text.
 */
#include "api/users/v1/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/providers/baseprovider/baseprovider.h"
#include "config/configuration.h"
#include "store/testing/identity_test_fixture.h"
#include "util/fmt.h"

namespace halyard::api::users::v1 {
namespace {

using auth::authcontext::NewUserInfoEditableByFromType;
using store::testing::ApiCode;

// The %s is filled with the field name before comparing. The text is matched word for word,
// including the system name that the branding service inserts.
const std::string kAdminsOnly =
    "The %s attribute of a user is managed by administrators only. Contact your Orvane Halyard administrator.";
const std::string kProviderOwned = "The %s attribute of a user is managed by the authentication provider.";

// A provider that only describes who edits which field.
class profileProvider final : public auth::providers::baseprovider::ProviderBase {
 public:
  // The policy asks the provider for nothing but Attributes(), which is overridden below, so the
  // base class can do with null arguments.
  profileProvider() : ProviderBase(nullptr, nullptr) {}
  auth::authcontext::ProviderAttributes Attributes() override { return attrs; }
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const auth::authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  Status HandleLogin(project::ResponseWriter&, const auth::authcontext::Request&,
                     auth::authcontext::LoginResult&) override {
    return {};
  }
  std::string Name() override { return "profile"; }
  Result<const ::halyard::users::usernames::UsernameValidator*> UsernameValidator() override {
    return std::unexpected(auth::authcontext::ErrNoUsernameValidator);
  }
  // Public so that a test can change the modes between two policies; a policy already built keeps
  // the profile it copied.
  auth::authcontext::ProviderAttributes attrs;
};

class PermissionsTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    cfg_ = config::NewDefaultConfiguration().value();
    // The configuration is shared, not copied: tests later change a setting through cfg_ and the
    // code under test sees it.
    config::SetConfig(cfg_);
  }
  void TearDown() override {
    // Clears the global configuration so that this test's settings do not carry over into the next
    // one.
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }

  // Takes the four modes in the order names, email, username, role. First and last name share one
  // mode.
  void EditableBy(const std::string& names, const std::string& email, const std::string& username,
                  const std::string& role) {
    provider_.attrs.Profile.NameEditableBy = NewUserInfoEditableByFromType(names);
    provider_.attrs.Profile.EmailEditableBy = NewUserInfoEditableByFromType(email);
    provider_.attrs.Profile.UsernameEditableBy = NewUserInfoEditableByFromType(username);
    provider_.attrs.Profile.RoleEditableBy = NewUserInfoEditableByFromType(role);
  }

  UserPermissions Of(const store::UserRecord& requester, const store::UserRecord& target) {
    auto policy = NewPermissions(branding::NewService(), *store_, provider_, requester, target);
    if (!policy) {
      // A failed construction marks the test as failed but does not stop it; the default result
      // returned has each permission false.
      ADD_FAILURE() << policy.error().Message();
      return {};
    }
    return policy->GetUserPermissions();
  }

  std::shared_ptr<config::Configuration> cfg_;
  profileProvider provider_;
};

// The provider's words are read as ProfileAttributes hand them over: the
// mode constructor lower-cases, the policy must not be stricter.
TEST_P(PermissionsTest, FieldsFollowTheEditableByWordsWhateverTheirCase) {
  store::UserRecord admin = MakeUser("ann", "ann", "administrator");
  store::UserRecord publisher = MakeUser("pat", "pat", "publisher");
  store::UserRecord viewer = MakeUser("vic", "vic", "viewer");
  // The first two rows show that "ADMIN" refuses a publisher even on their own record, while
  // "AdminAndSelf" lets a viewer edit theirs. The last two use an empty and an unknown word and
  // expect the provider's message even for an administrator, so a misspelt mode locks the fields
  // instead of opening them.
  struct Case {
    std::string word;
    const store::UserRecord* requester;
    const store::UserRecord* target;
    bool writable;
    std::string message;  // with %s for the field, empty when writable
  } cases[] = {
      {"ADMIN", &publisher, &viewer, false, kAdminsOnly},
      {"ADMIN", &publisher, &publisher, false, kAdminsOnly},
      {"Admin", &admin, &viewer, true, ""},
      {"AdminAndSelf", &viewer, &viewer, true, ""},
      {"adminandSELF", &admin, &publisher, true, ""},
      {"AdminAndSelf", &publisher, &viewer, false, "You don't have permission to change this item."},
      {"provider", &admin, &viewer, false, kProviderOwned},
      {"", &admin, &admin, false, kProviderOwned},
      {"administrators", &admin, &viewer, false, kProviderOwned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + c.requester->Username + " on " + c.target->Username);
    // The row's word goes to the plain fields alone; the role mode stays fixed because other rules
    // govern it.
    EditableBy(c.word, c.word, c.word, "admin");
    UserPermissions got = Of(*c.requester, *c.target);
    // Holds references into got, which outlives the loop over the fields.
    struct {
      const userPermissionsAttr& attr;
      const char* field;
    } fields[] = {{got.FirstName, "first name"}, {got.LastName, "last name"}, {got.Email, "email"},
                  {got.Username, "username"}};
    for (const auto& f : fields) {
      SCOPED_TRACE(f.field);
      // The refusal under "AdminAndSelf" names no field and has no %s, so it is compared as it
      // stands.
      std::string message = c.message.find("%s") == std::string::npos ? c.message : Sprintf(c.message, f.field);
      EXPECT_EQ(f.attr, (userPermissionsAttr{true, c.writable, message}));
    }
  }
}

TEST_P(PermissionsTest, HiddenAddressesStayReadableToAdministratorsAndTheirOwner) {
  store::UserRecord admin = MakeUser("ann", "ann", "administrator");
  store::UserRecord publisher = MakeUser("pat", "pat", "publisher");
  store::UserRecord viewer = MakeUser("vic", "vic", "viewer");
  EditableBy("admin", "admin", "admin", "admin");
  // The rows with hiding on cover both exceptions, the owner and the administrator. The last row
  // repeats the first with hiding off, so the setting alone changes the result from unreadable to
  // readable.
  struct Case {
    bool hide;
    const store::UserRecord* requester;
    const store::UserRecord* target;
    bool readable;
  } cases[] = {
      {true, &publisher, &viewer, false}, {true, &viewer, &admin, false},  {true, &publisher, &publisher, true},
      {true, &admin, &publisher, true},   {false, &publisher, &viewer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hide) + " " + c.requester->Username + " on " + c.target->Username);
    // Must be set before Of, since the setting is read while the permissions are computed.
    cfg_->Server.HideEmailAddresses = c.hide;
    UserPermissions got = Of(*c.requester, *c.target);
    EXPECT_EQ(got.Email.Readable, c.readable);
    // Hiding touches the address alone, so the other fields must stay readable in each row.
    EXPECT_TRUE(got.FirstName.Readable && got.Username.Readable && got.UserRole.Readable);
  }
}

TEST_P(PermissionsTest, RoleRulesApplyInOrder) {
  store::UserRecord admin = MakeUser("ann", "ann", "administrator");
  store::UserRecord publisher = MakeUser("pat", "pat", "publisher");
  store::UserRecord viewer = MakeUser("vic", "vic", "viewer");
  store::UserRecord lockedAdmin = MakeUser("lou", "lou", "administrator");
  // Locking takes this administrator out of the count: with ann as the sole unlocked one the count
  // is 1, though two administrators are stored.
  ASSERT_TRUE(store::ChangeUserLock(*store_, lockedAdmin.Id, true));
  const std::string adminsOnly = Sprintf(kAdminsOnly, "role");
  const std::string lastAdmin = "You cannot change the role of the only remaining administrator.";
  // Each row is meant to stop at a different rule. Under "admin" a publisher is refused on their
  // own record, and under "adminandself" just on somebody else's. With one unlocked administrator,
  // ann keeps a writable role limited to "--a", yet for a viewer she gets "vpa", because the
  // last-administrator rule looks at the target's role as well as the count.
  struct Case {
    std::string word;
    const store::UserRecord* requester;
    const store::UserRecord* target;
    bool secondAdmin;  // another unlocked administrator exists
    bool writable;
    std::string message;
    std::string available;  // of viewer, publisher, administrator
  } cases[] = {
      {"provider", &admin, &publisher, true, false, Sprintf(kProviderOwned, "role"), "-p-"},
      {"bogus", &admin, &admin, true, false, Sprintf(kProviderOwned, "role"), "--a"},
      {"admin", &publisher, &publisher, true, false, adminsOnly, "-p-"},
      {"adminandself", &publisher, &viewer, true, false, adminsOnly, "v--"},
      {"adminandself", &publisher, &publisher, true, true, "", "vp-"},
      {"adminandself", &viewer, &viewer, true, true, "", "v--"},
      {"admin", &admin, &admin, false, true, lastAdmin, "--a"},
      // The count alone decides: the target here is the locked one.
      {"admin", &admin, &lockedAdmin, false, true, lastAdmin, "--a"},
      {"admin", &admin, &lockedAdmin, true, true, "", "vpa"},
      {"admin", &admin, &admin, true, true, "", "vpa"},
      {"admin", &admin, &viewer, false, true, "", "vpa"},
  };
  // An Id of 0 means that no second administrator exists at the moment.
  store::UserRecord other;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + c.requester->Username + " on " + c.target->Username +
                 (c.secondAdmin ? " with two administrators" : ""));
    // The second administrator is created or removed just when a row needs the opposite of what
    // the previous row left, so the rows can stand in any order.
    if (c.secondAdmin && other.Id == 0) other = MakeUser("ola", "ola", "administrator");
    if (!c.secondAdmin && other.Id != 0) {
      ASSERT_TRUE(store::RemoveUserById(*store_, other.Id));
      // Resetting the record brings Id back to 0; otherwise a later row would take the removed
      // user for an existing one.
      other = {};
    }
    EditableBy("admin", "admin", "admin", c.word);
    userPermissionsRole got = Of(*c.requester, *c.target).UserRole;
    EXPECT_TRUE(got.Readable);
    EXPECT_EQ(got.Writable, c.writable);
    EXPECT_EQ(got.HelperMessage, c.message);
    // Packs the three flags into one string to compare: viewer and publisher available without
    // administrator gives "vp-".
    std::string available;
    const char marks[] = "vpa";
    for (size_t i = 0; i < got.Roles.size(); ++i) available += got.Roles[i].Available ? marks[i] : '-';
    EXPECT_EQ(available, c.available);
    // The letters above assume this order of roles, so it is checked as well.
    EXPECT_EQ(got.Roles[0].Role + "," + got.Roles[1].Role + "," + got.Roles[2].Role, "viewer,publisher,administrator");
  }
}

TEST_P(PermissionsTest, UnknownRolesFailAsTheCallersOrTheServers) {
  store::UserRecord admin = MakeUser("ann", "ann", "administrator");
  // The role is changed in a local copy and handed straight to NewPermissions; the stored user
  // keeps the valid one. The capital letter alone makes the name unknown, so role names are
  // matched by case, unlike the mode words.
  store::UserRecord odd = admin;
  odd.UserRole = "Administrator";

  auto requester = NewPermissions(branding::NewService(), *store_, provider_, odd, admin);
  ASSERT_FALSE(requester);
  EXPECT_EQ(ApiCode(requester.error()), 25);
  EXPECT_EQ(requester.error().Message(), "Unrecognized auth role.");

  auto target = NewPermissions(branding::NewService(), *store_, provider_, admin, odd);
  ASSERT_FALSE(target);
  // Code 0 means that the error is not an API error. The original error can still be recognised,
  // as the next check shows.
  EXPECT_EQ(ApiCode(target.error()), 0);
  EXPECT_TRUE(errors::Is(target.error(), auth::authroles::ErrUnrecognizedAuthRole));

  store::UserRecord unset = admin;
  // An empty role is not an unknown one: it parses, and the policy is built.
  unset.UserRole = "";
  EXPECT_TRUE(NewPermissions(branding::NewService(), *store_, provider_, unset, admin));
}

TEST_P(PermissionsTest, JSONFormKeepsTheFieldOrder) {
  store::UserRecord viewer = MakeUser("vic", "vic", "viewer");
  // The email alone is left to the provider, so the expected text holds both a filled and an empty
  // "helper_message".
  EditableBy("adminandself", "provider", "adminandself", "adminandself");
  // Compares the text itself, since parsing it would lose the key order under test. The viewer
  // reads their own record, so viewer is the one role available.
  EXPECT_EQ(Of(viewer, viewer).MarshalJSON(),
            R"({"first_name":{"readable":true,"writable":true,"helper_message":""},)"
            R"("last_name":{"readable":true,"writable":true,"helper_message":""},)"
            R"("email":{"readable":true,"writable":false,)"
            R"("helper_message":"The email attribute of a user is managed by the authentication provider."},)"
            R"("username":{"readable":true,"writable":true,"helper_message":""},)"
            R"("user_role":{"readable":true,"writable":true,"helper_message":"","roles":[)"
            R"({"role":"viewer","available":true},{"role":"publisher","available":false},)"
            R"({"role":"administrator","available":false}]}})");
}

// TEST_P cases do not run until their suite is instantiated with parameters, which this macro does
// for the store backends.
HALYARD_INSTANTIATE_BACKENDS(PermissionsTest);

}  // namespace
}  // namespace halyard::api::users::v1
