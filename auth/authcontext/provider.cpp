/*
 * Holds the shared parts of the provider interface: the default that wraps a found user in a
 * shared pointer, the editable-by values, the attributes' JSON form and the two enforcer lists. An
 * editable-by value is lowered once when made; Type and the JSON output both work from that stored
 * text.
 */
#include "auth/authcontext/provider.h"

#include <algorithm>

#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::authcontext {

const Error ErrNoUsernameValidator = errors::New("This provider does not provide a username validator");

Result<std::shared_ptr<const store::UserRecord>> AuthProvider::AuthenticatedSharedUser(const Request& r) {
  HY_TRY_ASSIGN(std::optional<store::UserRecord> user, AuthenticatedUser(r));
  // No user becomes a null pointer inside a successful result, so callers must tell it apart from
  // an error.
  if (!user) return std::shared_ptr<const store::UserRecord>();
  return std::make_shared<const store::UserRecord>(std::move(*user));
}

UserInfoEditableBy NewUserInfoEditableByFromType(std::string_view kind) {
  UserInfoEditableBy e;
  e.text_ = std::string(kind);
  // Only ASCII letters change, whatever the locale; other bytes stay as they are.
  std::transform(e.text_.begin(), e.text_.end(), e.text_.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return e;
}

// The comparisons rely on the lowering done at construction: "AdminAndSelf" is stored as
// "adminandself" and matches here. A default-constructed value has empty text and gives
// "Provider".
std::string UserInfoEditableBy::Type() const {
  if (text_ == "admin") return "Admin";
  if (text_ == "adminandself") return "AdminAndSelf";
  return "Provider";
}

std::string ProviderAttributes::MarshalJSON() const {
  // ordered_json keeps the keys in the order they are inserted, where plain nlohmann::json would
  // sort them. UsesHeaders, SupportsBasicAuth and the two WebSudoMode fields are not sent.
  nlohmann::ordered_json j;
  j["handles_credentials"] = HandlesCredentials;
  j["handles_login"] = HandlesLogin;
  j["challenge_response_enabled"] = SupportsChallenge;
  j["external_user_data"] = User.ExternalUserData;
  j["external_user_search"] = User.ExternalUserSearch;
  j["external_user_id"] = User.ExternalUserId;
  j["groups_enabled"] = Group.GroupsEnabled;
  j["external_group_search"] = Group.ExternalGroupSearch;
  j["external_group_members"] = Group.ExternalGroupMembers;
  j["external_group_id"] = Group.ExternalGroupId;
  j["external_group_owner"] = Group.ExternalGroupOwner;
  j["unique_usernames"] = Profile.UniqueUsernames;
  j["name_editable_by"] = Profile.NameEditableBy.String();
  j["email_editable_by"] = Profile.EmailEditableBy.String();
  j["username_editable_by"] = Profile.UsernameEditableBy.String();
  j["role_editable_by"] = Profile.RoleEditableBy.String();
  return util::MarshalJSON(j);
}

Status PostLoginEnforcerSlice::Enforce(const store::UserRecord& user) {
  for (const auto& e : list_) HY_TRY(e->Enforce(user));
  return Ok();
}

Status SessionEnforcerSlice::Enforce(const store::UserRecord& user) {
  for (const auto& e : list_) HY_TRY(e->Enforce(user));
  return Ok();
}

}  // namespace halyard::auth::authcontext
