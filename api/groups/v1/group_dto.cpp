/*
 * Writes the group record and the search ticket as JSON and reads the ticket back, refusing values
 * of the wrong type.
 */
#include "api/groups/v1/group_dto.h"

#include "api/value_json.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {

std::string MarshalGroupRecord(const store::GroupRecord& group) {
  nlohmann::ordered_json j = {
      {"guid", group.Guid.String()}, {"name", group.Name}, {"owner_guid", nullptr}, {"gid", nullptr}};
  // A valid but nil GUID is left as null, so both ways of storing no owner look the same to a
  // client.
  if (group.OwnerGuid.Valid && !group.OwnerGuid.GUID.IsNil()) j["owner_guid"] = group.OwnerGuid.GUID.String();
  if (group.Gid.Valid) j["gid"] = group.Gid.Int64;
  return util::MarshalJSON(j);
}

Value GroupRecordValue(const store::GroupRecord& group) { return RawJSONValue(MarshalGroupRecord(group)); }

TicketDTO newTicketDTO(const store::GroupRecord& group) {
  TicketDTO t;
  t.Name = group.Name;
  t.ProviderKey = group.ProviderKey.String();
  // Without a valid DN the field stays unset, and MarshalJSON then writes null for it.
  if (group.DN.Valid) t.DN = group.DN.String;
  return t;
}

std::string TicketDTO::MarshalJSON() const {
  nlohmann::ordered_json j = {{"Name", Name}, {"ProviderKey", ProviderKey}, {"DN", nullptr}};
  if (DN) j["DN"] = *DN;
  return util::MarshalJSON(j);
}

Status TicketDTO::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
  if (!j.is_object()) return Unexpected(errors::New("the ticket is not an object"));
  // The new ticket is built aside and replaces *this only at the end, so a failed read leaves the
  // old one untouched. A missing or null key gives an empty field, not the old value.
  TicketDTO t;
  for (auto [field, key] : {std::pair{&t.Name, "Name"}, {&t.ProviderKey, "ProviderKey"}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Unexpected(errors::New(std::string("the ticket's ") + key + " is not a string"));
    *field = it->get<std::string>();
  }
  if (auto it = j.find("DN"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(errors::New("the ticket's DN is not a string"));
    t.DN = it->get<std::string>();
  }
  *this = std::move(t);
  return Ok();
}

}  // namespace halyard::api::groups::v1
