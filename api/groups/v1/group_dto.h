// The JSON group record that the group endpoints answer with, and the
// ticket a directory search hands to the pull creation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/group_record.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::api::groups::v1 {

// "guid", "name", "owner_guid" (null for no owner or the nil GUID), "gid"
// (null when unset), in that order.
std::string MarshalGroupRecord(const store::GroupRecord& group);
Value GroupRecordValue(const store::GroupRecord& group);

// What a directory group carries from the remote search to the pull
// creation, sealed with the server key; it has no JSON form of its own.
struct TicketDTO {
  std::string Name;
  std::string ProviderKey;
  std::optional<std::string> DN;
  friend bool operator==(const TicketDTO&, const TicketDTO&) = default;

  static constexpr std::string_view kTypeName = "v1.TicketDTO";
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};
TicketDTO newTicketDTO(const store::GroupRecord& group);

}  // namespace halyard::api::groups::v1
