// The user records of the version 1 user endpoints: one user as JSON and as
// a CSV row, and the paged listing envelope. Plain values copied from the
// stored user; the password hash, principal id, numeric id and DN never
// appear.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/paging/paging.h"
#include "store/user_record.h"
#include "store/user_search.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::keysmith::crypt {
class Encrypter;
}

namespace halyard::api::users::v1 {

// One user without its GUID.
struct OutputDTO {
  std::string Email;
  std::string Username;
  std::string FirstName;
  std::string LastName;
  std::string UserRole;
  store::TimePoint CreatedTime{};
  store::TimePoint UpdatedTime{};
  std::optional<store::TimePoint> ActiveTime;
  bool Confirmed = false;
  bool Locked = false;
  // Left out of the JSON when empty.
  std::string ExternalID;

  // The eleven columns from "email" to "external_id".
  static std::vector<std::string> csvHeader();
  // Unquoted cells; quoting is the CSV writer's.
  std::vector<std::string> csvRow() const;
  // The members of the JSON object without its braces.
  void appendJSONMembers(std::string& out) const;
};

struct UserDTO : OutputDTO {
  std::string Guid;

  // "guid" and then the OutputDTO columns.
  static std::vector<std::string> CSVHeader();
  std::vector<std::string> CSVRow() const;
  std::string MarshalJSON() const;
  // The record as an API result body.
  Value AsValue() const;
};

OutputDTO newOutputDTO(const store::UserRecord& user);
// Every endpoint answering one user builds it here, from the stored or just
// saved record.
UserDTO NewUserDTO(const store::UserRecord& user);

// A paged local listing: "results", then "current_page" and "total".
struct SearchOutputDTO {
  std::vector<UserDTO> Results;
  store::paging::OffsetInfo Paging;

  std::string MarshalJSON() const;
  Value AsValue() const;
};
// The search scores are dropped; the order is kept.
SearchOutputDTO newSearchOutputDTO(const store::paging::OffsetInfo& offsetInfo, const store::ScoredUserRecords& users);

// What a directory search hit carries to the pull creation, sealed into a
// ticket; it has no JSON form.
struct TicketDTO {
  std::string Username;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string UserRole;
  std::string ProviderKey;
  std::optional<std::string> DN;
  friend bool operator==(const TicketDTO&, const TicketDTO&) = default;

  // The sealed form's contents, keyed by the field names.
  static constexpr std::string_view kTypeName = "v1.TicketDTO";
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};
TicketDTO newTicketDTOFromUserRecord(const store::UserRecord& user);

// One directory search hit: the OutputDTO keys, "guid" (null for a hit with
// no local user) and "temp_ticket".
struct RemoteSearchDTO : OutputDTO {
  std::optional<std::string> Guid;
  std::string TempTicket;
  std::string MarshalJSON() const;
};
RemoteSearchDTO newRemoteSearchDTO(const store::ScoredUserRecord& user, std::string ticket);

// Never paged: "current_page" is 1 with hits and 0 without, "total" the
// number of hits.
struct RemoteSearchOutputDTO {
  std::vector<RemoteSearchDTO> Results;
  std::string MarshalJSON() const;
  Value AsValue() const;
};
// Seals each hit's ticket with the server key; the first sealing failure
// ends the conversion with no output.
[[nodiscard]] Result<RemoteSearchOutputDTO> newRemoteSearchOutputDTO(const keysmith::crypt::Encrypter& crypter,
                                                                     const store::ScoredUserRecords& users);

// The values the listing filters accept.
extern const std::set<std::string> validUserRoles;
extern const std::set<std::string> validAccountStatus;

}  // namespace halyard::api::users::v1
