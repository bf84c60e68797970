// The Group resource: listing by display name, creation, reading,
// replacement, PATCH and deletion, and the three membership operations.
#include <algorithm>
#include <limits>
#include <set>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/providers/providerkey/providerkey.h"
#include "services/scim/errors.h"
#include "services/scim/internal/service.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/text_helpers.h"

namespace halyard::services::scim::internal {
namespace {

// Must be among the "schemas" of a POST or PUT body, and is written into each group sent back.
// PATCH bodies are checked for a different URN.
constexpr std::string_view kGroupURN = "urn:ietf:params:scim:schemas:core:2.0:Group";
constexpr size_t kMaxGroupName = 4096;
// The start of a path that names one member, as in members[value eq "<GUID>"]; updateGroup cuts it
// off to reach the value.
constexpr std::string_view kMemberPath = "members[value eq \"";

// Once parseGroupDto has returned it, DisplayName has passed validateGroupName and no member is
// empty. Members are still plain text: whether one is a GUID or names a user is settled later, in
// resolveGroupMembers.
struct groupDto {
  std::vector<std::string> Schemas;
  std::string DisplayName;
  std::vector<std::string> Members;  // the "value" of each
};

// The length is counted in bytes: a name of 4096 bytes passes and one of 4097 is refused.
Status validateGroupName(std::string_view name) {
  if (name.empty()) return Unexpected(newAttributeRequiredError("displayName"));
  if (name.size() > kMaxGroupName) {
    return Unexpected(NewError(400, "invalidValue", Sprintf("\"displayName\" must be less than %d characters",
                                                            static_cast<int64_t>(kMaxGroupName))));
  }
  return Ok();
}

// A JSON list of objects with a text "value" (which may be empty).
halyard::Result<std::vector<std::string>> parseOpValueAsMembers(const std::optional<json>& value) {
  // A PATCH operation without a value ends here too, as a syntax error.
  if (!value || !value->is_array()) return Unexpected(ErrInvalidBodySyntax);
  std::vector<std::string> out;
  for (const json& m : *value) {
    if (!m.is_object()) return Unexpected(ErrInvalidBodySyntax);
    const json* v = member(m, "value");
    if (v == nullptr || !v->is_string()) return Unexpected(ErrInvalidBodySyntax);
    out.push_back(v->get<std::string>());
  }
  return out;
}

// Runs all type checks before the checks of content, so a number as "displayName" is reported as
// bad structure even when the schema is missing as well.
halyard::Result<groupDto> parseGroupDto(const std::optional<std::string>& body) {
  if (!body) return Unexpected(ErrRequestBodyRequired);
  auto parsed = util::ParseOrderedJSON(*body);
  if (!parsed || !parsed->is_object()) return Unexpected(ErrInvalidBodySyntax);
  groupDto d;
  HY_TRY_ASSIGN(d.Schemas, schemasOf(*parsed));
  // Only the type of "id" is checked; its value is dropped, since a group is addressed by the
  // path.
  HY_TRY(textMember(*parsed, "id"));
  HY_TRY_ASSIGN(d.DisplayName, textMember(*parsed, "displayName"));
  if (const json* members = member(*parsed, "members"); members != nullptr && !members->is_null()) {
    if (!members->is_array()) return Unexpected(ErrInvalidBodySyntax);
    for (const json& m : *members) {
      if (!m.is_object()) return Unexpected(ErrInvalidBodySyntax);
      // A missing or null "value" becomes "" here and is refused by the loop at the end, whose
      // error names the attribute.
      HY_TRY_ASSIGN(std::string v, textMember(m, "value"));
      for (const char* ignored : {"$ref", "display", "type"}) HY_TRY(textMember(m, ignored));
      d.Members.push_back(std::move(v));
    }
  }
  if (std::find(d.Schemas.begin(), d.Schemas.end(), kGroupURN) == d.Schemas.end()) {
    return Unexpected(newInvalidSchemaError(kGroupURN));
  }
  HY_TRY(validateGroupName(d.DisplayName));
  for (const std::string& m : d.Members) {
    if (m.empty()) return Unexpected(newAttributeRequiredError("member.value"));
  }
  return d;
}

// A group whose Users is unset is written with an empty "members" list, never without one.
// Locations are relative paths and not full URLs.
json newGroupDto(const store::GroupRecord& g) {
  const std::string id = g.Guid.String();
  json members = json::array();
  for (const store::UserRecord& u : g.Users.value_or(std::vector<store::UserRecord>{})) {
    const std::string uid = u.Guid.String();
    members.push_back(json{{"value", uid}, {"$ref", "/scim/v2/Users/" + uid}, {"display", u.DisplayName()},
                           {"type", "User"}});
  }
  return json{{"schemas", {kGroupURN}},
              {"id", id},
              {"displayName", g.Name},
              {"members", std::move(members)},
              {"meta", {{"resourceType", "Group"}, {"location", "/scim/v2/Groups/" + id}}}};
}

// The display name of a "displayName eq" filter, decoded once by the query
// reader; nullopt when the filter is no such form.
std::optional<std::string> parseScimGroupFilter(std::string_view filter) {
  const std::string text(util::TrimSpace(filter));
  if (lowerASCII(text).find("displayname eq") == std::string::npos) return std::nullopt;
  const size_t quote = text.find('"');
  if (quote == std::string::npos) return std::nullopt;
  const size_t end = text.find('"', quote + 1);
  // Without a closing quote the rest of the text is the name: both displayName eq "Sales" and the
  // same text cut off after Sales give Sales.
  std::string name = text.substr(quote + 1, end == std::string::npos ? std::string::npos : end - quote - 1);
  if (name.empty()) return std::nullopt;
  return name;
}

// A member value as a GUID; one that is none names nobody.
store::GUID memberGuid(std::string_view value) { return store::GUIDFromStringOrNil(value); }

// The group is the subject and the user the object. Callers pass the transaction's store, so the
// entry is written in the same transaction as the membership change it records.
void auditMember(store::Store& db, const store::UserRecord& actor, store::AuditAction action,
                 const store::GroupRecord& group, const store::UserRecord& user) {
  auditing::AuditByUser(db, actor, action, {{"subject", &group}, {"object", &user}}, user.AuditDisplayName(),
                        group.Name);
}

}  // namespace

// "/Groups" itself is the collection; for other paths the text after "/Groups/" is taken as the
// group's id. The method is checked before the lookup, so an unsupported one gets 405 whether or
// not the group exists. PUT, PATCH and DELETE all work on the record loaded here.
Result scimService::handleGroupRequests(http::Request& r, std::string_view path, const store::UserRecord& actor) {
  if (path == "/Groups") {
    if (r.Method == "GET") return listGroups(r);
    if (r.Method == "POST") return createGroup(r, actor);
    return failure(ErrMethodNotAllowed);
  }
  if (r.Method != "GET" && r.Method != "PUT" && r.Method != "PATCH" && r.Method != "DELETE") {
    return failure(ErrMethodNotAllowed);
  }
  std::string_view id = path;
  if (id.starts_with("/Groups/")) id.remove_prefix(std::string_view("/Groups/").size());
  // Built up front because an id that is no GUID and a failed lookup get the same answer.
  const Error notFound = NewError(404, "", Sprintf("Group %q not found", id));
  auto guid = store::GUIDFromString(id);
  if (!guid) return failure(notFound);
  auto group = store::GetGroupRecordByGuid(*store_, *guid);
  if (!group) {
    // Errors with any code but 4 are logged, as the 404 sent to the client does not show them.
    if (!api::IsApiErrorCode(group.error(), 4)) lgr_->Errorf("Failed to get group %s: %v", guid->String(), group.error());
    return failure(notFound);
  }
  if (r.Method == "GET") return ok(200, newGroupDto(*group));
  if (r.Method == "PUT") return replaceGroup(r, *group, actor);
  if (r.Method == "PATCH") return updateGroup(r, *group, actor);
  return deleteGroup(*group, actor);
}

// A filter that cannot be read is refused with 400, not ignored: ignoring it would answer a
// question about one name with a list of all groups.
Result scimService::listGroups(const http::Request& r) {
  const listParams p = readListParams(r);
  if (p.filter.malformed) return failure(unsupportedFilter(p.filter.raw));
  std::optional<std::string> name;
  if (p.filter.text && !p.filter.text->empty()) {
    name = parseScimGroupFilter(*p.filter.text);
    if (!name) return failure(unsupportedFilter(*p.filter.text));
  }
  constexpr int64_t kMaxPage = std::numeric_limits<int32_t>::max();
  store::paging::OffsetParams page;
  // The store is asked for one page that starts at the first group and reaches the end of the
  // wanted range; the groups before the range are skipped below. With startIndex 11 and count 5 it
  // reads 15 groups and skips 10.
  page.PageNumber = 1;
  // The store's prefix search gives the candidates of a name; all of them
  // are read so that the whole-name matches can be paged.
  page.PageSize = static_cast<int32_t>(
      name || p.startIndex - 1 > kMaxPage - std::min(p.count, kMaxPage) ? kMaxPage : p.startIndex - 1 + p.count);
  page.AscOrder = true;
  store::NullString prefix;
  if (name) prefix = store::NullString{*name, true};
  auto listing = store::ListGroups(*store_, prefix, 0, page);
  if (!listing) {
    lgr_->Errorf("Failed to list groups: %v", listing.error());
    return failure(NewError(500, "", "Failed to list groups"));
  }
  std::vector<store::GroupRecord> groups = std::move(listing->Groups);
  int64_t total = listing->PagingInfo.TotalCount;
  if (name) {
    // "eq" is the whole name in any letter case, not a prefix: a provider
    // asking for "Sales" must not be handed "Sales-EU".
    const std::string want = lowerASCII(*name);
    std::erase_if(groups, [&](const store::GroupRecord& g) { return lowerASCII(g.Name) != want; });
    // Counted before the list is cut to the page, so the client learns the number of all matches.
    // With three matches, startIndex 2 and count 1, the list is cut to two, one is skipped, one is
    // returned and the total is 3.
    total = static_cast<int64_t>(groups.size());
    if (static_cast<int64_t>(groups.size()) > p.startIndex - 1 + std::min(p.count, kMaxPage)) {
      groups.resize(static_cast<size_t>(p.startIndex - 1 + std::min(p.count, kMaxPage)));
    }
  }
  json resources = json::array();
  // Limited to the list's size: a startIndex beyond the end gives an empty page with the total
  // unchanged.
  const size_t skip = static_cast<size_t>(std::min<int64_t>(p.startIndex - 1, static_cast<int64_t>(groups.size())));
  for (size_t i = skip; i < groups.size(); i++) {
    // Listed groups are sent with an empty "members" list; a client reads a single group to see
    // its members.
    groups[i].Users = std::vector<store::UserRecord>{};
    resources.push_back(newGroupDto(groups[i]));
  }
  return ok(200, newListResponseDto(std::move(resources), total, p.startIndex));
}

// Reads the group again, so the answer shows the members that are really stored, without the
// unknown ones that resolveGroupMembers passed over.
Result scimService::answerGroup(store::GroupRecordId id, int status) {
  auto group = store::GetGroupRecord(*store_, id);
  if (!group) return failure(group.error());
  return ok(status, newGroupDto(*group));
}

// Body and name are checked before anything is stored. The group record must come before its
// members, because adding a member needs the group's Id.
Result scimService::createGroup(http::Request& r, const store::UserRecord& actor) {
  auto body = readBody(r);
  if (!body) return failure(body.error());
  auto dto = parseGroupDto(*body);
  if (!dto) return failure(dto.error());
  auto available = store::IsGroupNameAvailable(*store_, dto->DisplayName);
  if (!available) return failure(available.error());
  if (!*available) return failure(NewError(409, "uniqueness", Sprintf("Group %q already exists", dto->DisplayName)));
  // A group made here gets a random provider key; the key does not come from the request.
  auto key = auth::providers::providerkey::GenerateRandomProviderKey();
  if (!key) return failure(key.error());
  store::GroupRecord g;
  g.ProviderKey = store::ProviderKey(*key);
  g.Name = dto->DisplayName;
  if (Status s = store::CreateGroupRecord(*store_, g); !s) return failure(s.error());
  auditing::AuditByUser(*store_, actor, store::AuditAction::AddGroup, {{"object", &g}}, g.Name);
  // A new group has no members, so resolveGroupMembers takes each known user in the body as an
  // addition.
  g.Users = std::vector<store::UserRecord>{};
  if (Status s = resolveGroupMembers(g, dto->Members, actor); !s) return failure(s.error());
  return answerGroup(g.Id, 201);
}

Result scimService::replaceGroup(http::Request& r, store::GroupRecord& group, const store::UserRecord& actor) {
  // Copied before group.Name is overwritten, because the audit entry compares the old state with
  // the new one.
  const store::GroupRecord before = group;
  auto body = readBody(r);
  if (!body) return failure(body.error());
  auto dto = parseGroupDto(*body);
  if (!dto) return failure(dto.error());
  // The group's own name is already taken by itself, so the availability check is made only for a
  // different name. Otherwise a PUT that changes just the members would end in a 409.
  if (dto->DisplayName != group.Name) {
    auto available = store::IsGroupNameAvailable(*store_, dto->DisplayName);
    if (!available) return failure(available.error());
    if (!*available) {
      return failure(NewError(409, "uniqueness", Sprintf("Group %q already exists", dto->DisplayName)));
    }
    group.Name = dto->DisplayName;
    if (Status s = store::UpdateGroupRecord(*store_, group); !s) return failure(s.error());
  }
  if (Status s = resolveGroupMembers(group, dto->Members, actor); !s) return failure(s.error());
  // Recorded even when the name stayed the same. Changes of members have their own entries,
  // written by resolveGroupMembers.
  auditing::AuditChangeObjectByUser(*store_, actor, store::AuditAction::EditGroup, before, group, group.Name);
  return answerGroup(group.Id, 200);
}

// Applies the operations in the order sent. The first one that fails ends the loop, and its error
// becomes the response; otherwise the stored group is read again and returned.
Result scimService::updateGroup(http::Request& r, store::GroupRecord& group, const store::UserRecord& actor) {
  auto body = readBody(r);
  if (!body) return failure(body.error());
  auto dto = parsePatchDto(*body);
  if (!dto) return failure(dto.error());
  // Serves both forms of a name change, with the path "displayName" and with an object that has no
  // path. A name equal to the present one returns early, with no update and no audit entry.
  auto rename = [&](const json& value) -> Status {
    if (!value.is_string()) return Unexpected(ErrInvalidBodySyntax);
    const std::string name = value.get<std::string>();
    if (name == group.Name) return Ok();
    HY_TRY(validateGroupName(name));
    store::GroupRecord old;
    old.Name = group.Name;
    group.Name = name;
    HY_TRY(store::UpdateGroupRecord(*store_, group));
    auditing::AuditChangeObjectByUser(*store_, actor, store::AuditAction::EditGroup, old, group, group.Name);
    return Ok();
  };
  // op.Op is already one of "add", "remove" and "replace" in lower case, as parsePatchDto refuses
  // the rest; what passes the first two tests is therefore a "replace". Paths that are not handled
  // are answered as success and change nothing.
  auto apply = [&](const patchOperation& op) -> Status {
    if (op.Op == "add") {
      if (op.Path != "members") return Ok();
      HY_TRY_ASSIGN(auto members, parseOpValueAsMembers(op.Value));
      return addGroupMembers(group, members, actor);
    }
    if (op.Op == "remove") {
      if (op.Path == "members") {
        HY_TRY_ASSIGN(auto members, parseOpValueAsMembers(op.Value));
        return removeGroupMembers(group, members, actor);
      }
      if (!op.Path.starts_with(kMemberPath)) return Ok();
      // For members[value eq "X"] the prefix is cut off, leaving X followed by a quote and a
      // bracket. The next line drops those two characters, so X alone is passed on.
      std::string value = op.Path.substr(kMemberPath.size());
      if (value.ends_with("\"]")) value.resize(value.size() - 2);
      return removeGroupMembers(group, {value}, actor);
    }
    if (op.Path == "members") {
      HY_TRY_ASSIGN(auto members, parseOpValueAsMembers(op.Value));
      HY_TRY(resolveGroupMembers(group, members, actor));
      // Later operations see the members this one left.
      HY_TRY_ASSIGN(store::GroupRecord now, store::GetGroupRecord(*store_, group.Id));
      group.Users = std::move(now.Users);
      return Ok();
    }
    // A missing value becomes a JSON null, which rename refuses because it is not a string.
    if (op.Path == "displayName") return rename(op.Value.value_or(json()));
    if (!op.Path.empty()) return Ok();
    if (!op.Value || !op.Value->is_object()) return Unexpected(ErrInvalidBodySyntax);
    // Of an object without a path only the display name is read; its other keys are passed over.
    if (auto n = op.Value->find("displayName"); n != op.Value->end()) return rename(*n);
    return Ok();
  };
  for (const patchOperation& op : dto->Operations) {
    if (Status s = apply(op); !s) return failure(s.error());
  }
  return answerGroup(group.Id, 200);
}

// The audit entry is written only after the removal has succeeded, from the record loaded
// beforehand. A 204 response carries no body.
Result scimService::deleteGroup(const store::GroupRecord& group, const store::UserRecord& actor) {
  if (Status s = store::RemoveGroupByGuid(*store_, group.Guid); !s) return failure(s.error());
  auditing::AuditByUser(*store_, actor, store::AuditAction::RemoveGroup, {{"object", &group}}, group.Name);
  return Result{std::nullopt, 204, std::nullopt};
}

// Makes the membership equal to members by storing only the difference. group.Users is taken as
// the present membership and is not read again here. With A and B present and B, C, C wanted, C is
// added once, A is removed and B is left alone. Additions and removals run in one transaction.
Status scimService::resolveGroupMembers(const store::GroupRecord& group, const std::vector<std::string>& members,
                                        const store::UserRecord& actor) {
  const std::vector<store::UserRecord>& current = group.Users.value_or(std::vector<store::UserRecord>{});
  // Compared as GUIDs: a member named in upper case is the member it names.
  std::set<store::GUID> have, wanted;
  for (const store::UserRecord& u : current) have.insert(u.Guid);
  for (const std::string& m : members) wanted.insert(memberGuid(m));
  return store::InTransaction(*store_, [&](store::Store& tx) -> Status {
    std::set<store::GUID> added;
    for (const std::string& m : members) {
      const store::GUID guid = memberGuid(m);
      // added catches a user listed twice in the request, have one who is already a member;
      // neither gets a second row or audit entry.
      if (have.contains(guid) || added.contains(guid)) continue;
      auto user = store::GetUserByGuid(tx, guid);
      // A value that names no user is passed over here, unlike in addGroupMembers and
      // removeGroupMembers, which fail on it.
      if (!user) continue;
      HY_TRY(store::AddGroupMember(tx, group.Id, user->Id));
      added.insert(guid);
      auditMember(tx, actor, store::AuditAction::AddGroupMember, group, *user);
    }
    for (const store::UserRecord& u : current) {
      if (wanted.contains(u.Guid)) continue;
      HY_TRY(store::RemoveGroupMember(tx, group.Id, u.Id));
      auditMember(tx, actor, store::AuditAction::RemoveGroupMember, group, u);
    }
    return Ok();
  });
}

// Used by the PATCH "add" operation. The users already in the group stay, and one unknown user
// makes the whole call fail with ErrUserNotFound.
Status scimService::addGroupMembers(const store::GroupRecord& group, const std::vector<std::string>& members,
                                    const store::UserRecord& actor) {
  return store::InTransaction(*store_, [&](store::Store& tx) -> Status {
    for (const std::string& m : members) {
      auto user = store::GetUserByGuid(tx, memberGuid(m));
      if (!user) return Unexpected(ErrUserNotFound);
      Status added = store::AddGroupMember(tx, group.Id, user->Id);
      // Error code 16 does not stop the loop; the user is passed over without an audit entry, as
      // nothing was added. Any other error is returned by the next line.
      if (!added && api::IsApiErrorCode(added.error(), 16)) continue;
      HY_TRY(added);
      auditMember(tx, actor, store::AuditAction::AddGroupMember, group, *user);
    }
    return Ok();
  });
}

// Serves both forms of the PATCH "remove" operation, a list of members and a path that names one.
// Values that name no user end the call with ErrUserNotFound.
Status scimService::removeGroupMembers(const store::GroupRecord& group, const std::vector<std::string>& members,
                                       const store::UserRecord& actor) {
  return store::InTransaction(*store_, [&](store::Store& tx) -> Status {
    for (const std::string& m : members) {
      auto user = store::GetUserByGuid(tx, memberGuid(m));
      if (!user) return Unexpected(ErrUserNotFound);
      Status removed = store::RemoveGroupMember(tx, group.Id, user->Id);
      // Error code 17 is tolerated, so it does not stop the members after it from being removed;
      // any other error ends the transaction's work.
      if (!removed && !api::IsApiErrorCode(removed.error(), 17)) return removed;
      auditMember(tx, actor, store::AuditAction::RemoveGroupMember, group, *user);
    }
    return Ok();
  });
}

}  // namespace halyard::services::scim::internal
