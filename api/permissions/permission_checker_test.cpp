/*
 * Puts a table of access situations to the permission checker over a test database and compares
 * the role or error it gives, and also which reads it made and in what order. A logging store
 * wraps the real one and a provider subclass logs membership questions; both write to a single
 * log, so the order across store and provider can be seen. Fixture helpers write to the store
 * directly and leave no trace in that log. A second test covers failures that must reach the
 * caller unchanged.
 */
#include "api/permissions/permission_checker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/providers/baseprovider/baseprovider.h"
#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"
#include "store/variants.h"

namespace halyard::api::permissions {
namespace {

using store::testing::ApiCode;
using store::storetypes::VariantId;

// Every read the checker makes, in order, as one line: "record", "variant",
// "users", "groups" and "member" for a membership question.
struct ReadLog {
  std::string text;
  // Puts a space between words but none in front, so "record" followed by "users" reads "record
  // users" and can be compared with an expected line as a whole.
  void Add(const char* what) { text += text.empty() ? what : std::string(" ") + what; }
};

// Notes each read before forwarding it, so a read that fails is in the log too.
class LoggingStore final : public PermissionStore {
 public:
  LoggingStore(std::shared_ptr<PermissionStore> real, ReadLog* log) : real_(std::move(real)), log_(log) {}
  Result<std::vector<store::GroupAppPrincipal>> GetAppGroups(int64_t id) override {
    log_->Add("groups");
    return real_->GetAppGroups(id);
  }
  Result<store::AppRecord> GetAppRecord(int64_t id) override {
    log_->Add("record");
    return real_->GetAppRecord(id);
  }
  Result<std::vector<store::UserAppPrincipal>> GetAppUsers(int64_t id) override {
    log_->Add("users");
    return real_->GetAppUsers(id);
  }
  Result<store::Variant> GetVariant(VariantId id) override {
    log_->Add("variant");
    return real_->GetVariant(id);
  }

 private:
  std::shared_ptr<PermissionStore> real_;
  ReadLog* log_;
};

// Database group membership, logged, or failing when told to.
class MembershipProvider final : public auth::providers::baseprovider::ProviderBase {
 public:
  MembershipProvider(std::shared_ptr<store::Store> store, ReadLog* log)
      : ProviderBase(nullptr, auth::providers::baseprovider::NewDatabaseLocalGroups(store, true)), log_(log) {}
  // The checker asks its provider only IsMemberOf; this and the next overrides return empty
  // answers so that the class can be instantiated.
  auth::authcontext::ProviderAttributes Attributes() override { return {}; }
  Result<std::optional<store::UserRecord>> AuthenticatedUser(const auth::authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  Status HandleLogin(project::ResponseWriter&, const auth::authcontext::Request&,
                     auth::authcontext::LoginResult&) override {
    return Ok();
  }
  std::string Name() override { return "membership"; }
  Result<bool> IsMemberOf(const store::ProviderKey& user, const std::vector<store::ProviderKey>& groups) override {
    // Logged before the failure switch, so a question that fails still counts as asked.
    log_->Add("member");
    if (fail) return Unexpected(errors::New("directory unreachable"));
    return ProviderBase::IsMemberOf(user, groups);
  }
  // Set by a test to make every later membership question fail.
  bool fail = false;

 private:
  ReadLog* log_;
};

// Which variant the check is about, and whether it belongs to the row's user or to someone else.
enum class Var { None, PublicOther, PrivateOther, AdhocOther, PrivateOwn };

// One row of the table. The defaults describe a publisher on an "acl" item with no entries, no
// variant and no least role, so a row names only what differs. Designated initialisers must follow
// the order of declaration, so a moved field can break existing rows.
struct Case {
  const char* name;
  const char* serverRole = "publisher";
  const char* access = "acl";
  bool owns = false;
  Var variant = Var::None;
  // A null pointer means no entry at all, while an empty string makes an entry with an empty role;
  // the checker must treat the two alike.
  const char* userEntry = nullptr;   // the user's own access-list role
  const char* groupEntry = nullptr;  // a group the user belongs to
  const char* otherGroup = nullptr;  // a group the user does not belong to
  const char* secondGroup = nullptr; // another group the user belongs to
  auth::AuthPrivilege override = auth::AuthPrivilege::EmailReport;  // held by nobody
  // With None as the least role the check refuses nobody, so the row sees the computed role.
  AppRole minRole = AppRole::None;
  // The same number as the refusal of a private variant; rows that set 21 show that the caller's
  // own code is the one returned.
  ApiErrorCode code = 19;
  // Asks EffectiveUserAppRole with this target instead of CheckAppPermissions.
  std::optional<AppRole> target = std::nullopt;
  AppRole want = AppRole::None;
  // Zero with no wantError means that a role is expected. Zero together with wantError means a
  // plain error that carries no API code.
  int wantCode = 0;
  const char* wantError = nullptr;
  // Compared with the whole log, so an extra or missing read fails the row even when the role is
  // right.
  const char* wantReads = "";
};

class PermissionCheckerTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    owner_ = MakeUser("content-owner", "", "publisher");
    provider_ = std::make_shared<MembershipProvider>(store_, &log_);
    // Only the checker's store is wrapped; the provider keeps the plain one, so its own database
    // reads are not logged.
    checker_ = NewPermissionChecker(std::make_shared<LoggingStore>(NewPermissionStore(store_), &log_), provider_);
  }

  // Creates a group, adds the member if one is given, and enters the group in the item's access
  // list under the role. The record has to be created first, because the other steps use its Id
  // and PrincipalId.
  store::GroupRecord group(const std::string& name, const char* role, int64_t appId, const store::UserRecord* member) {
    store::GroupRecord g;
    g.Name = name;
    g.ProviderKey = store::ProviderKey("key-" + name);
    Status s = store::CreateGroupRecord(*store_, g);
    EXPECT_TRUE(s) << s.error().Message();
    if (member != nullptr) {
      EXPECT_TRUE(store::AddGroupMember(*store_, g.Id, member->Id));
    }
    Permit(g.PrincipalId, appId, role);
    return g;
  }

  // Stores a variant and returns the record, whose Id the caller passes on to the checker.
  store::Variant variant(int64_t appId, store::Visibility visibility, int64_t owner) {
    store::Variant v;
    v.AppId = appId;
    v.Name = "v";
    v.Visibility = visibility;
    v.OwnerId = owner;
    v.CreatedTime = std::chrono::system_clock::now();
    Status s = store::CreateVariant(*store_, v);
    EXPECT_TRUE(s) << s.error().Message();
    return v;
  }

  store::UserRecord owner_;
  // Declared before the provider and the checker, which hold pointers to it, so it is destroyed
  // after them.
  ReadLog log_;
  std::shared_ptr<MembershipProvider> provider_;
  std::shared_ptr<BasePermissionChecker> checker_;
};

// Rows with a target call EffectiveUserAppRole, which is handed the owner and access type, so
// their logs have no "record". In "acl target viewer stops at editor" the user's own entry already
// meets the target: the groups are never read, and the answer is editor although a group would
// give owner.
TEST_P(PermissionCheckerTest, EffectiveRoleFromOwnershipAccessEntriesAndGroups) {
  using enum AppRole;
  using P = auth::AuthPrivilege;
  // Two rows depend on skipped questions. With a user entry of editor, an owner list without the
  // user and an editor list with them, the owner list is asked, the editor list cannot raise the
  // result, and "member" appears once. For a server viewer with owner and editor lists, both are
  // capped to viewer; the owner list gives viewer, the editor list is then no stronger, and again
  // there is one "member".
  const Case cases[] = {
      {.name = "owner", .owns = true, .want = Owner, .wantReads = "record"},
      {.name = "owner capped as server viewer", .serverRole = "viewer", .owns = true, .want = Viewer,
       .wantReads = "record"},
      {.name = "acl without entries", .want = None, .wantReads = "record users groups"},
      {.name = "acl without entries below min", .minRole = Viewer, .code = 21, .wantCode = 21,
       .wantReads = "record users groups"},
      {.name = "user editor", .userEntry = "editor", .want = Editor, .wantReads = "record users groups"},
      {.name = "user owner ends the search", .userEntry = "owner", .want = Owner, .wantReads = "record users"},
      {.name = "user editor capped", .serverRole = "viewer", .userEntry = "editor", .want = Viewer,
       .wantReads = "record users groups"},
      {.name = "empty entry role is none", .userEntry = "", .minRole = Viewer, .wantCode = 19,
       .wantReads = "record users groups"},
      {.name = "unknown user entry role", .userEntry = "boss", .wantError = "Unrecognized app role.",
       .wantReads = "record users"},
      {.name = "unknown group entry role", .groupEntry = "boss", .wantError = "Unrecognized app role.",
       .wantReads = "record users groups"},
      {.name = "group editor", .groupEntry = "editor", .want = Editor, .wantReads = "record users groups member"},
      {.name = "group editor capped", .serverRole = "viewer", .groupEntry = "editor", .want = Viewer,
       .wantReads = "record users groups member"},
      {.name = "user viewer and group editor", .userEntry = "viewer", .groupEntry = "editor", .want = Editor,
       .wantReads = "record users groups member"},
      {.name = "group without membership", .otherGroup = "editor", .minRole = Editor, .code = 21, .wantCode = 21,
       .wantReads = "record users groups member"},
      {.name = "only lists that can raise the result are asked", .userEntry = "editor", .groupEntry = "editor",
       .otherGroup = "owner", .want = Editor, .wantReads = "record users groups member"},
      {.name = "capped lists are asked once", .serverRole = "viewer", .groupEntry = "owner", .secondGroup = "editor",
       .want = Viewer, .wantReads = "record users groups member"},
      {.name = "group owner on logged_in", .access = "logged_in", .groupEntry = "owner", .want = Owner,
       .wantReads = "record users groups member"},
      {.name = "all gives viewer", .access = "all", .want = Viewer, .wantReads = "record users groups"},
      {.name = "base role shortcut", .access = "all", .userEntry = "editor", .target = Viewer, .want = Viewer,
       .wantReads = ""},
      {.name = "acl target viewer stops at editor", .userEntry = "editor", .groupEntry = "owner", .target = Viewer,
       .want = Editor, .wantReads = "users"},
      {.name = "private variant of another user", .owns = true, .variant = Var::PrivateOther, .wantCode = 19,
       .wantReads = "record variant"},
      {.name = "ad hoc variant of another user", .access = "all", .variant = Var::AdhocOther, .wantCode = 19,
       .wantReads = "record variant"},
      {.name = "own private variant", .variant = Var::PrivateOwn, .userEntry = "editor", .want = Editor,
       .wantReads = "record variant users groups"},
      {.name = "public variant of another user", .access = "all", .variant = Var::PublicOther, .want = Viewer,
       .wantReads = "record variant users groups"},
      {.name = "override reads nothing", .serverRole = "administrator", .variant = Var::PrivateOther,
       .override = P::ChangeApps, .want = Owner, .wantReads = ""},
      {.name = "publisher override", .override = P::PublishApps, .want = Owner, .wantReads = ""},
      {.name = "privilege nobody holds", .serverRole = "administrator", .minRole = Viewer, .wantCode = 19,
       .wantReads = "record users groups"},
      {.name = "unknown server role", .serverRole = "root", .wantError = "Unrecognized auth role.",
       .wantReads = "record"},
  };
  // The rows share one database, so the number keeps the names of users, items and groups
  // distinct.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Always stored as a publisher. The row's server role is put into the record in memory later,
    // which allows even a role such as "root" that the checker does not know.
    store::UserRecord user = MakeUser("u" + std::to_string(n), "", "publisher");
    store::UserRecord other = MakeUser("o" + std::to_string(n), "", "publisher");
    store::AppRecord app = MakeApp(c.owns ? user.PrincipalId : owner_.PrincipalId, "app" + std::to_string(n));
    // Done before the checker first reads this item, because that read goes through a cache. The
    // record held here is not refreshed, so the direct call below is given c.access instead.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET access_type = ? WHERE id = ?"), c.access, app.Id));
    if (c.userEntry != nullptr) Permit(user.PrincipalId, app.Id, c.userEntry);
    std::string g = "g" + std::to_string(n);
    if (c.groupEntry != nullptr) group(g + "a", c.groupEntry, app.Id, &user);
    if (c.secondGroup != nullptr) group(g + "b", c.secondGroup, app.Id, &user);
    // The member is the other user, so the list exists but the membership question is answered no.
    if (c.otherGroup != nullptr) group(g + "c", c.otherGroup, app.Id, &other);
    // Stays at its default of 0, meaning no variant, unless the row asks for one.
    VariantId vid;
    switch (c.variant) {
      case Var::None: break;
      case Var::PublicOther: vid = variant(app.Id, store::VisibilityPublic, other.Id).Id; break;
      case Var::PrivateOther: vid = variant(app.Id, store::VisibilityPrivate, other.Id).Id; break;
      // A value that is neither public nor the user's own, so the checker refuses it as it does a
      // private one.
      case Var::AdhocOther: vid = variant(app.Id, store::Visibility(2), other.Id).Id; break;
      case Var::PrivateOwn: vid = variant(app.Id, store::VisibilityPrivate, user.Id).Id; break;
    }
    // Only the record's role counts (and the override uses the role passed).
    user.UserRole = c.serverRole;

    // Drops the reads of earlier rows, which would otherwise stand in front of this one's.
    log_.text.clear();
    Result<AppRole> got =
        c.target ? checker_->EffectiveUserAppRole(app.Id, vid, user, app.PrincipalId, c.access, *c.target)
                 : checker_->CheckAppPermissions(app.Id, vid, user, AuthRole(c.serverRole), c.override, c.minRole,
                                                 c.code);
    // Stands before the error branch, so the reads of failing rows are checked as well.
    EXPECT_EQ(log_.text, c.wantReads);
    if (c.wantCode != 0 || c.wantError != nullptr) {
      // The message is evaluated only when the assertion fails, that is when a role is present, so
      // reading it there is valid.
      ASSERT_FALSE(got) << "got role " << static_cast<int>(*got);
      EXPECT_EQ(ApiCode(got), c.wantCode);
      if (c.wantError != nullptr) {
        EXPECT_EQ(got.error().Message(), c.wantError);
      }
      // A failed check carries no role to compare.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Each failure is set up at a different step: the item's record, the variant, and the provider.
TEST_P(PermissionCheckerTest, FailuresOfStoreAndProviderPassThrough) {
  store::UserRecord user = MakeUser("user");
  // Missing content: the store's API error 4, unless the override applies.
  auto missing = checker_->CheckAppPermissions(987654, VariantId{}, user, AuthRole("viewer"),
                                               auth::AuthPrivilege::ViewApps, AppRole::Viewer, 19);
  EXPECT_EQ(ApiCode(missing), 4);
  // The call above has logged its read of the record; without this the empty log expected below
  // could not be seen.
  log_.text.clear();
  // An administrator holds this privilege, so the same missing item yields owner and nothing is
  // read.
  auto overridden = checker_->CheckAppPermissions(987654, VariantId{}, user, AuthRole("administrator"),
                                                  auth::AuthPrivilege::ViewApps, AppRole::Viewer, 19);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(*overridden, AppRole::Owner);
  EXPECT_EQ(log_.text, "");

  store::AppRecord app = MakeApp(owner_.PrincipalId, "app");
  // Here the item exists and only the variant does not, so the 4 comes from the variant lookup and
  // not from the caller's code.
  auto noVariant = checker_->CheckAppPermissions(app.Id, VariantId{987654}, user, AuthRole("viewer"),
                                                 auth::AuthPrivilege::ViewApps, AppRole::Viewer, 19);
  EXPECT_EQ(ApiCode(noVariant), 4);

  // Without a group entry the provider would never be asked, and its failure would go unnoticed.
  group("g", "viewer", app.Id, &user);
  provider_->fail = true;
  // Uses the privilege that nobody holds, so the check cannot end at the override before it
  // reaches the groups.
  auto down = checker_->CheckAppPermissions(app.Id, VariantId{}, user, AuthRole("viewer"),
                                            auth::AuthPrivilege::EmailReport, AppRole::Viewer, 19);
  ASSERT_FALSE(down);
  // The provider's own error must come through, not the 19 passed in for a role that is too weak.
  EXPECT_EQ(down.error().Message(), "directory unreachable");
}

HALYARD_INSTANTIATE_BACKENDS(PermissionCheckerTest);

}  // namespace
}  // namespace halyard::api::permissions
