// The User resource: listing with its three filters and paging, creation,
// reading, replacement, PATCH and the DELETE that changes nothing.
#include <algorithm>
#include <chrono>
#include <limits>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "services/scim/errors.h"
#include "services/scim/internal/service.h"
#include "store/errors.h"
#include "store/user_search.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"

namespace halyard::services::scim::internal {
namespace {

constexpr std::string_view kUserURN = "urn:ietf:params:scim:schemas:core:2.0:User";

struct nameDto {
  std::string GivenName;
  std::string FamilyName;
};
struct emailDto {
  std::string Value;
  std::string Type;
  bool Primary = false;
};
// The request body after decoding. An absent text is empty here and an absent flag false; Name
// alone keeps the difference between absent and present.
struct userDto {
  std::vector<std::string> Schemas;
  std::string ID;
  std::string ExternalID;
  std::string UserName;
  std::optional<nameDto> Name;
  std::vector<emailDto> Emails;
  bool Active = false;
};

// An absent or null member is false, the same as an explicit false. Other types are refused, so
// the string "true" is an error and not a truth value.
halyard::Result<bool> boolMember(const json& obj, std::string_view name) {
  const json* m = member(obj, name);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_boolean()) return Unexpected(ErrInvalidBodySyntax);
  return m->get<bool>();
}

// Names in any letter case, unknown ones ignored, a wrong type refused.
halyard::Result<userDto> decodeUserDto(const json& j) {
  if (!j.is_object()) return Unexpected(ErrInvalidBodySyntax);
  userDto d;
  HY_TRY_ASSIGN(d.Schemas, schemasOf(j));
  HY_TRY_ASSIGN(d.ID, textMember(j, "id"));
  HY_TRY_ASSIGN(d.ExternalID, textMember(j, "externalId"));
  HY_TRY_ASSIGN(d.UserName, textMember(j, "userName"));
  // Read for its type check alone: a number here refuses the body, while a valid text is dropped,
  // as userDto has no place for it.
  HY_TRY(textMember(j, "displayName"));
  HY_TRY_ASSIGN(d.Active, boolMember(j, "active"));
  // A null name counts as absent, but an empty object gives a Name with two empty parts.
  if (const json* name = member(j, "name"); name != nullptr && !name->is_null()) {
    if (!name->is_object()) return Unexpected(ErrInvalidBodySyntax);
    nameDto n;
    HY_TRY_ASSIGN(n.GivenName, textMember(*name, "givenName"));
    HY_TRY_ASSIGN(n.FamilyName, textMember(*name, "familyName"));
    HY_TRY(textMember(*name, "formatted"));
    d.Name = std::move(n);
  }
  if (const json* emails = member(j, "emails"); emails != nullptr && !emails->is_null()) {
    if (!emails->is_array()) return Unexpected(ErrInvalidBodySyntax);
    // One bad entry refuses the whole body; entries keep their order, which scimUserToUserRecord
    // relies on when none is primary.
    for (const json& e : *emails) {
      if (!e.is_object()) return Unexpected(ErrInvalidBodySyntax);
      emailDto m;
      HY_TRY_ASSIGN(m.Value, textMember(e, "value"));
      HY_TRY_ASSIGN(m.Type, textMember(e, "type"));
      HY_TRY_ASSIGN(m.Primary, boolMember(e, "primary"));
      d.Emails.push_back(std::move(m));
    }
  }
  return d;
}

// Checks run from the outside in: body present, valid JSON, member types, schema, then required
// values. A body with several mistakes is answered with the first of them.
halyard::Result<userDto> parseUserDto(const std::optional<std::string>& body) {
  if (!body) return Unexpected(ErrRequestBodyRequired);
  auto parsed = util::ParseOrderedJSON(*body);
  if (!parsed) return Unexpected(ErrInvalidBodySyntax);
  HY_TRY_ASSIGN(userDto d, decodeUserDto(*parsed));
  // The URN is compared exactly, letter case included, and may stand anywhere in the list beside
  // others.
  if (std::find(d.Schemas.begin(), d.Schemas.end(), kUserURN) == d.Schemas.end()) {
    return Unexpected(newInvalidSchemaError(kUserURN));
  }
  if (d.UserName.empty()) return Unexpected(newAttributeRequiredError("userName"));
  // Emails as a whole are optional, but an entry that is there must have a value.
  for (const emailDto& e : d.Emails) {
    if (e.Value.empty()) return Unexpected(newAttributeRequiredError("email.value"));
  }
  return d;
}

// Fills only what the body can express. Role, confirmation, password hash and the like stay at
// their defaults, and the caller has to set them before storing the record.
halyard::Result<store::UserRecord> scimUserToUserRecord(const userDto& d) {
  store::UserRecord u;
  u.Username = d.UserName;
  // The flag is turned round: "active" true gives Locked false. A body without "active" was
  // decoded as false and gives Locked true; createUser resets that, replaceUser keeps it.
  u.Locked = !d.Active;
  if (!d.ExternalID.empty()) u.ProviderKey = store::ProviderKey(d.ExternalID);
  if (!d.ID.empty()) {
    // A malformed id is a 400. In a replacement a well-formed one has no effect, because
    // replaceUser puts the stored Guid back.
    auto guid = store::GUIDFromString(d.ID);
    if (!guid) return Unexpected(NewError(400, "invalidValue", Sprintf("Invalid ID format: %v", guid.error())));
    u.Guid = *guid;
  }
  if (d.Name) {
    u.FirstName = d.Name->GivenName;
    u.LastName = d.Name->FamilyName;
  }
  auto primary = std::find_if(d.Emails.begin(), d.Emails.end(), [](const emailDto& e) { return e.Primary; });
  if (primary != d.Emails.end()) {
    u.Email = primary->Value;
  } else if (!d.Emails.empty()) {
    u.Email = d.Emails.front().Value;
  }
  return u;
}

std::string timeText(util::TimePoint t) { return util::FormatTime(t, util::kRFC3339, true); }

// A weak tag of the update time in whole seconds.
std::string versionOf(util::TimePoint t) {
  // The fraction is cut off: an update at 1700000000.9 seconds gives W/"1700000000", and two
  // updates within one second share a version.
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return "W/\"" + std::to_string(s) + "\"";
}

// The answer for a stored user, used for single users and list entries alike. Empty optional
// values are left out instead of sent as "", and the order of the assignments is the order in the
// document.
json newUserDto(const store::UserRecord& u) {
  const std::string id = u.Guid.String();
  json d{{"schemas", {kUserURN}}, {"id", id}};
  if (!u.ProviderKey.String().empty()) d["externalId"] = u.ProviderKey.String();
  d["userName"] = u.Username;
  if (!u.FirstName.empty() || !u.LastName.empty()) {
    // Only the parts that exist are written, so a user with just a last name gets a "name" with
    // "familyName" alone.
    json name = json::object();
    if (!u.FirstName.empty()) name["givenName"] = u.FirstName;
    if (!u.LastName.empty()) name["familyName"] = u.LastName;
    d["name"] = std::move(name);
  }
  // The record does not keep the type or the primary mark from the request, so its one address is
  // always shown as "work" and primary.
  if (!u.Email.empty()) d["emails"] = json::array({json{{"value", u.Email}, {"type", "work"}, {"primary", true}}});
  d["active"] = !u.Locked;
  d["meta"] = json{{"resourceType", "User"},
                   {"created", timeText(u.CreatedTime)},
                   {"lastModified", timeText(u.UpdatedTime)},
                   {"version", versionOf(u.UpdatedTime)},
                   {"location", "/scim/v2/Users/" + id}};
  return d;
}

// The attribute and value of one of the three filter forms, the value in
// the letter case written; no attribute when the text is none of them. The
// query decoding has already decoded the text: a second decoding would turn
// "+" into a blank and look up another user.
std::pair<std::string, std::string> parseScimFilter(std::string_view filter) {
  const std::string text(util::TrimSpace(filter));
  // Used for finding the attribute only; the value is cut from text, which keeps its letter case.
  // Both have the same length.
  const std::string low = lowerASCII(text);
  const size_t quote = text.find('"');
  struct form {
    const char* attribute;
    std::vector<const char*> needles;
  };
  // The needles have to be in lower case, as they are searched for in the lowered text. The first
  // form that matches wins.
  static const form forms[] = {
      {"userName", {"username eq"}}, {"email", {"email eq", "emails.value eq"}}, {"externalId", {"externalid eq"}}};
  for (const form& f : forms) {
    const bool matched = std::any_of(f.needles.begin(), f.needles.end(),
                                     [&](const char* n) { return low.find(n) != std::string::npos; });
    if (!matched || quote == std::string::npos) continue;
    const size_t end = text.find('"', quote + 1);
    // For userName eq "Ann" the quotes are at 12 and 16, so 16 - 12 - 1 = 3 characters from 13 on
    // give Ann. Without a closing quote the rest of the text is taken.
    return {f.attribute, text.substr(quote + 1, end == std::string::npos ? std::string::npos : end - quote - 1)};
  }
  return {"", ""};
}

// The body as a record, for creation and replacement.
halyard::Result<store::UserRecord> readUserRecord(http::Request& r) {
  HY_TRY_ASSIGN(std::optional<std::string> body, readBody(r));
  HY_TRY_ASSIGN(userDto dto, parseUserDto(body));
  return scimUserToUserRecord(dto);
}

// Tells an absent user from a failing store: callers answer the first quietly and log the second.
bool isNotFound(const Error& err) { return api::IsApiErrorCode(err, 4); }

// The first word and the rest joined by single blanks; one word keeps last.
void splitDisplayName(std::string_view text, store::UserRecord& u) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) i++;
    // Blanks at the end of the text leave i equal to start, and no empty word may be added for
    // them.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  if (words.empty()) return;
  u.FirstName = words[0];
  if (words.size() == 1) return;
  std::string last = words[1];
  for (size_t w = 2; w < words.size(); w++) last += " " + words[w];
  u.LastName = std::move(last);
}

}  // namespace

// "/Users" itself is the collection; other paths name one user, who is loaded here, so replaceUser
// and updateUser can count on an existing record.
Result scimService::handleUserRequests(http::Request& r, std::string_view path, const store::UserRecord& actor) {
  if (path == "/Users") {
    if (r.Method == "GET") return listUsers(r);
    if (r.Method == "POST") return createUser(r, actor);
    return failure(ErrMethodNotAllowed);
  }
  // Checked before the lookup, so an unsupported method costs no store access and gives 405 even
  // for an unknown user.
  if (r.Method != "GET" && r.Method != "PUT" && r.Method != "PATCH" && r.Method != "DELETE") {
    return failure(ErrMethodNotAllowed);
  }
  std::string_view id = path;
  if (id.starts_with("/Users/")) id.remove_prefix(std::string_view("/Users/").size());
  // Shared by a malformed id and an unknown one, so the client sees the same 404 for both.
  const Error notFound = NewError(404, "", Sprintf("User %q not found", id));
  auto guid = store::GUIDFromString(id);
  if (!guid) return failure(notFound);
  auto user = store::GetUserByGuid(*store_, *guid);
  if (!user) {
    // A store failure shows only in the log; the client gets the 404 below in this case too.
    if (!isNotFound(user.error())) lgr_->Errorf("Failed to get user %s: %v", guid->String(), user.error());
    return failure(notFound);
  }
  if (r.Method == "GET") return ok(200, newUserDto(*user));
  if (r.Method == "PUT") return replaceUser(r, *user, actor);
  if (r.Method == "PATCH") return updateUser(r, *user, actor);
  // Deprovisioning is PATCH "active" false; removing users is the user
  // manager's job, so DELETE leaves the user as it is.
  return Result{std::nullopt, 204, std::nullopt};
}

// With a filter it looks up at most one user by name, key or email; without one it pages through
// the listing. An empty filter text counts as no filter.
Result scimService::listUsers(const http::Request& r) {
  const listParams p = readListParams(r);
  if (p.filter.malformed) return failure(unsupportedFilter(p.filter.raw));
  if (p.filter.text && !p.filter.text->empty()) {
    auto [attribute, value] = parseScimFilter(*p.filter.text);
    // A provider handed the unfiltered listing would take its first user
    // for the one it asked about.
    if (attribute.empty() || value.empty()) return failure(unsupportedFilter(*p.filter.text));
    // The last branch stands for "email", the one attribute left, so a new filter form needs a
    // branch of its own here.
    halyard::Result<store::UserRecord> found = attribute == "userName"   ? store::GetUserByNameIgnoreCase(*store_, value)
                                               : attribute == "externalId" ? store::GetUserByProviderKey(*store_, store::ProviderKey(value))
                                                                           : store::GetUserByEmail(*store_, value);
    if (!found) {
      // A search without a match is a success with an empty list, not a 404. Providers ask this
      // way before they create a user.
      if (isNotFound(found.error())) return ok(200, newListResponseDto(json::array(), 0, p.startIndex));
      lgr_->Errorf("Failed to get user by %s: %v", attribute, found.error());
      return failure(NewError(500, "", "Failed to filter users"));
    }
    return ok(200, newListResponseDto(json::array({newUserDto(*found)}), 1, p.startIndex));
  }
  // The store takes a 32-bit page size: a larger request is capped there.
  constexpr int64_t kMaxPage = std::numeric_limits<int32_t>::max();
  // Page 1 has to reach the last wanted user, so the size is the skipped users plus count:
  // startIndex 11 with count 50 asks for 60, and the loop below drops the first 10.
  const int64_t want = p.startIndex - 1 > kMaxPage - std::min(p.count, kMaxPage) ? kMaxPage : p.startIndex - 1 + p.count;
  store::paging::OffsetParams page;
  page.PageNumber = 1;
  page.PageSize = static_cast<int32_t>(want);
  page.AscOrder = true;
  auto listing = store::ListUsers(*store_, {}, "", false, page);
  if (!listing) {
    lgr_->Errorf("Failed to list users: %v", listing.error());
    return failure(NewError(500, "", "Failed to list users"));
  }
  json resources = json::array();
  // startIndex counts from 1. The minimum keeps a start beyond the end at the end: 100 with 3
  // users starts at 3 and gives an empty page.
  for (size_t i = static_cast<size_t>(std::min<int64_t>(p.startIndex - 1, static_cast<int64_t>(listing->Users.size())));
       i < listing->Users.size(); i++) {
    resources.push_back(newUserDto(listing->Users[i]));
  }
  // The total is the store's count of users, not the size of this page, so a client can tell that
  // more follow.
  return ok(200, newListResponseDto(std::move(resources), listing->Info.TotalCount, p.startIndex));
}

// Role and confirmation are fixed here and not taken from the body, so a provider can't create a
// user above "viewer".
Result scimService::createUser(http::Request& r, const store::UserRecord& actor) {
  auto converted = readUserRecord(r);
  if (!converted) return failure(converted.error());
  store::UserRecord u = std::move(*converted);
  u.UserRole = "viewer";
  u.Confirmed = true;
  // Without an externalId the user name becomes the key: "ann" is stored under the provider key
  // "ann".
  if (u.ProviderKey.String().empty()) u.ProviderKey = store::ProviderKey(u.Username);
  const Error taken = NewError(409, "uniqueness", "User already exists");
  auto available = store::IsUsernameAvailable(*store_, u.Username);
  if (!available) return failure(available.error());
  if (!*available) return failure(taken);
  // The store gives a new user its own lock state, whatever "active" says.
  u.Locked = false;
  if (Status s = store::CreateUserRecord(*store_, u); !s) {
    // The name can be taken between the check above and this insert, so the store's duplicate
    // error gets the same 409.
    if (errors::Is(s.error(), store::DuplicateUserKey)) return failure(taken);
    lgr_->Errorf("Failed to create user: %v", s.error());
    return failure(NewError(500, "", "Failed to create user"));
  }
  // Written after the store has accepted the user, so a refused creation leaves no entry.
  auditing::AuditByUser(*store_, actor, store::AuditAction::AddUser, {{"object", &u}}, u.AuditDisplayName());
  return ok(201, newUserDto(u));
}

// The new record starts from the body, not from the stored user: a name or email missing in the
// body is cleared.
Result scimService::replaceUser(http::Request& r, const store::UserRecord& existing, const store::UserRecord& actor) {
  auto converted = readUserRecord(r);
  if (!converted) return failure(converted.error());
  store::UserRecord u = std::move(*converted);
  // What the body must not change is carried over, the provider key included, so a new externalId
  // is ignored. A further field of UserRecord that SCIM does not set has to be added here, or a
  // replacement resets it to its default.
  u.Id = existing.Id;
  u.PrincipalId = existing.PrincipalId;
  u.ProviderKey = existing.ProviderKey;
  u.UserRole = existing.UserRole;
  u.CreatedTime = existing.CreatedTime;
  u.Guid = existing.Guid;
  u.Confirmed = existing.Confirmed;
  u.PasswordHash = existing.PasswordHash;
  u.DN = existing.DN;
  return storeUserChange(existing, u, u.Locked != existing.Locked, actor);
}

// Unlike replaceUser this starts from a copy of the stored user, so what no operation names stays.
// Operations apply in order and a later one wins. An error returns before anything is stored.
Result scimService::updateUser(http::Request& r, const store::UserRecord& existing, const store::UserRecord& actor) {
  auto body = readBody(r);
  if (!body) return failure(body.error());
  auto dto = parsePatchDto(*body);
  if (!dto) return failure(dto.error());
  store::UserRecord u = existing;
  bool lockChange = false;
  for (const patchOperation& op : dto->Operations) {
    // Other operations are passed over without an error, and so are paths not named below.
    if (op.Op != "replace") continue;
    // A missing value becomes a JSON null, which fails the type checks below: with a path it
    // changes nothing, without one the body is refused.
    const json& v = op.Value ? *op.Value : json();
    if (op.Path == "active") {
      if (v.is_boolean()) {
        u.Locked = !v.get<bool>();
        // Set even when the value equals the stored one, so a repeated "active" goes through the
        // lock step and its audit entry again. replaceUser does so only on a difference.
        lockChange = true;
      }
    } else if (op.Path == "userName") {
      if (v.is_string()) u.Username = v.get<std::string>();
    } else if (op.Path.empty()) {
      if (!v.is_object()) return failure(ErrInvalidBodySyntax);
      if (auto a = v.find("active"); a != v.end() && a->is_boolean()) {
        u.Locked = !a->get<bool>();
        lockChange = true;
      }
      if (auto n = v.find("userName"); n != v.end() && n->is_string()) u.Username = n->get<std::string>();
      // Understood only in an operation without a path. The text goes into first and last name, as
      // the record is given no display name here.
      if (auto d = v.find("displayName"); d != v.end() && d->is_string()) {
        splitDisplayName(d->get<std::string>(), u);
      }
    }
  }
  return storeUserChange(existing, u, lockChange, actor);
}

// The common end of PUT and PATCH. The lock has a store call and an audit entry of its own, made
// only when lockChange is set.
Result scimService::storeUserChange(const store::UserRecord& before, store::UserRecord& after, bool lockChange,
                                    const store::UserRecord& actor) {
  const Error failed = NewError(500, "", "Failed to update user");
  if (Status s = store::UpdateUserRecord(*store_, after); !s) {
    lgr_->Errorf("Failed to update user %s: %v", after.Guid.String(), s.error());
    return failure(failed);
  }
  // Recorded right after the update and before the lock step, so a failure there leaves the stored
  // edit on record.
  auditing::AuditChangeObjectByUser(*store_, actor, store::AuditAction::EditUser, before, after,
                                    after.AuditDisplayName());
  if (lockChange) {
    if (Status s = store::ChangeUserLock(*store_, after.Id, after.Locked); !s) {
      lgr_->Errorf("Failed to (un)lock user %s: %v", after.Guid.String(), s.error());
      return failure(failed);
    }
    auditing::AuditByUser(*store_, actor, store::AuditAction::UpdateLockUser, {{"object", &after}},
                          after.AuditDisplayName(), after.Locked);
  }
  // Built from the record in hand, without reading the user again.
  return ok(200, newUserDto(after));
}

}  // namespace halyard::services::scim::internal
