/*
 * Turns user records into what the API sends out: JSON objects, CSV rows, paged search results and
 * tickets. OutputDTO carries the common fields, and UserDTO and RemoteSearchDTO each wrap its
 * members with their own. Most JSON is assembled as text through appendMember and handed on with
 * RawJSONValue, so each piece must already be valid JSON. A remote hit also carries its user data
 * as a ticket made by SecureSerialize, in the form that TicketDTO reads back.
 */
#include "api/users/v1/user_dto.h"

#include <memory>
#include <utility>

#include "api/apitypes/paging.h"
#include "api/value_json.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::users::v1 {

// Filled during static initialization, so a static initializer in another source file cannot count
// on its contents.
const std::set<std::string> validUserRoles = {"administrator", "publisher", "viewer"};
const std::set<std::string> validAccountStatus = {"locked", "inactive"};

namespace {

// Whole seconds; UTC prints as "Z".
std::string formatTime(store::TimePoint t) { return util::FormatTime(t, util::kRFC3339, true); }

// Appends json as it stands, without quoting. The comma depends on the last character: after "{"
// none is written, after a finished member one is. That works because a complete JSON value never
// ends in "{".
void appendMember(std::string& out, std::string_view key, std::string_view json) {
  if (out.size() > 0 && out.back() != '{') out += ',';
  util::AppendJSONString(out, key);
  out += ':';
  out += json;
}
// For text, which it quotes and escapes; numbers, true, false and null go straight to
// appendMember.
void appendString(std::string& out, std::string_view key, std::string_view value) {
  appendMember(out, key, util::JSONQuote(value));
}

}  // namespace

OutputDTO newOutputDTO(const store::UserRecord& user) {
  OutputDTO o;
  o.Email = user.Email;
  o.Username = user.Username;
  o.FirstName = user.FirstName;
  o.LastName = user.LastName;
  o.UserRole = user.UserRole;
  o.CreatedTime = user.CreatedTime;
  o.UpdatedTime = user.UpdatedTime;
  // A user without a valid active time leaves the field unset, which becomes null in JSON and an
  // empty cell in CSV.
  if (user.ActiveTime.Valid) o.ActiveTime = user.ActiveTime.Time;
  o.Confirmed = user.Confirmed;
  o.Locked = user.Locked;
  o.ExternalID = user.ProviderKey.String();
  return o;
}

UserDTO NewUserDTO(const store::UserRecord& user) {
  UserDTO u;
  // Assigns just the base part of u through a reference, so the common fields are filled in one
  // place.
  static_cast<OutputDTO&>(u) = newOutputDTO(user);
  u.Guid = user.Guid.String();
  return u;
}

// The columns must match csvRow in number and order, because nothing checks one against the other.
std::vector<std::string> OutputDTO::csvHeader() {
  return {"email",        "username",    "first_name", "last_name", "user_role",  "created_time",
          "updated_time", "active_time", "confirmed",  "locked",    "external_id"};
}

// Cells are plain text; any quoting for commas or line breaks is left to whoever writes the CSV.
std::vector<std::string> OutputDTO::csvRow() const {
  return {Email,
          Username,
          FirstName,
          LastName,
          UserRole,
          formatTime(CreatedTime),
          formatTime(UpdatedTime),
          ActiveTime ? formatTime(*ActiveTime) : std::string(),
          Confirmed ? "true" : "false",
          Locked ? "true" : "false",
          ExternalID};
}

// Writes no braces, so a caller can add its own members. The caller must have started out with
// "{", or a stray comma comes first.
void OutputDTO::appendJSONMembers(std::string& out) const {
  appendString(out, "email", Email);
  appendString(out, "username", Username);
  appendString(out, "first_name", FirstName);
  appendString(out, "last_name", LastName);
  appendString(out, "user_role", UserRole);
  appendString(out, "created_time", formatTime(CreatedTime));
  appendString(out, "updated_time", formatTime(UpdatedTime));
  appendMember(out, "active_time", ActiveTime ? util::JSONQuote(formatTime(*ActiveTime)) : "null");
  appendMember(out, "confirmed", Confirmed ? "true" : "false");
  appendMember(out, "locked", Locked ? "true" : "false");
  // Left out when empty, unlike active_time, which is always present. The CSV row keeps an empty
  // cell so the columns stay aligned.
  if (!ExternalID.empty()) appendString(out, "external_id", ExternalID);
}

std::vector<std::string> UserDTO::CSVHeader() {
  std::vector<std::string> h = csvHeader();
  // Goes in front, as in CSVRow; both must move together. In JSON the guid comes last instead.
  h.insert(h.begin(), "guid");
  return h;
}

std::vector<std::string> UserDTO::CSVRow() const {
  std::vector<std::string> r = csvRow();
  r.insert(r.begin(), Guid);
  return r;
}

std::string UserDTO::MarshalJSON() const {
  std::string out = "{";
  appendJSONMembers(out);
  appendString(out, "guid", Guid);
  out += '}';
  return out;
}

Value UserDTO::AsValue() const { return RawJSONValue(MarshalJSON()); }

SearchOutputDTO newSearchOutputDTO(const store::paging::OffsetInfo& offsetInfo, const store::ScoredUserRecords& users) {
  SearchOutputDTO out;
  out.Paging = offsetInfo;
  out.Results.reserve(users.size());
  // Keeps the order of the hits but drops their score, which UserDTO has no place for.
  for (const store::ScoredUserRecord& u : users) out.Results.push_back(NewUserDTO(u));
  return out;
}

std::string SearchOutputDTO::MarshalJSON() const {
  std::string out = "{";
  std::string results = "[";
  for (const UserDTO& u : Results) {
    // A length above 1 means an element already follows the "[", so the first gets no comma and an
    // empty list gives "[]".
    if (results.size() > 1) results += ',';
    results += u.MarshalJSON();
  }
  results += ']';
  appendMember(out, "results", results);
  appendMember(out, "current_page", std::to_string(Paging.CurrentPageNumber));
  appendMember(out, "total", std::to_string(Paging.TotalCount));
  out += '}';
  return out;
}

Value SearchOutputDTO::AsValue() const {
  return RawJSONValue(MarshalJSON());
}

TicketDTO newTicketDTOFromUserRecord(const store::UserRecord& user) {
  TicketDTO t;
  t.Username = user.Username;
  t.FirstName = user.FirstName;
  t.LastName = user.LastName;
  t.Email = user.Email;
  t.UserRole = user.UserRole;
  t.ProviderKey = user.ProviderKey.String();
  // DN stays unset for a user without one, which keeps "no DN" apart from an empty DN.
  if (user.DN.Valid) t.DN = user.DN.String;
  return t;
}

std::string TicketDTO::MarshalJSON() const {
  // The keys are spelled as UnmarshalJSON looks them up; a key renamed on one side only would be
  // read back as empty. DN is listed as null first, so it is always present and last.
  nlohmann::ordered_json j = {{"Username", Username},   {"FirstName", FirstName}, {"LastName", LastName},
                              {"Email", Email},         {"UserRole", UserRole},   {"ProviderKey", ProviderKey},
                              {"DN", nullptr}};
  if (DN) j["DN"] = *DN;
  return util::MarshalJSON(j);
}

// Starts from an empty ticket, so a missing or null member ends up empty and does not keep an
// earlier value. The object is replaced only after every member has been read, so a failure leaves
// it unchanged.
Status TicketDTO::UnmarshalJSON(std::string_view json) {
  auto parsed = util::ParseJSON(json);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(errors::New("the ticket is not an object"));
  TicketDTO t;
  // Only the first entry names std::pair; the element type is deduced from it and the others
  // convert to it.
  for (auto [field, key] : {std::pair{&t.Username, "Username"}, {&t.FirstName, "FirstName"},
                            {&t.LastName, "LastName"}, {&t.Email, "Email"}, {&t.UserRole, "UserRole"},
                            {&t.ProviderKey, "ProviderKey"}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(errors::New(std::string("the ticket's ") + key + " is not a string"));
    *field = it->get<std::string>();
  }
  if (auto it = parsed->find("DN"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(errors::New("the ticket's DN is not a string"));
    t.DN = it->get<std::string>();
  }
  *this = std::move(t);
  return {};
}

RemoteSearchDTO newRemoteSearchDTO(const store::ScoredUserRecord& user, std::string ticket) {
  RemoteSearchDTO r;
  static_cast<OutputDTO&>(r) = newOutputDTO(user);
  // A nil Guid leaves the field unset, and MarshalJSON then writes null for it.
  if (!user.Guid.IsNil()) r.Guid = user.Guid.String();
  r.TempTicket = std::move(ticket);
  return r;
}

std::string RemoteSearchDTO::MarshalJSON() const {
  std::string out = "{";
  appendJSONMembers(out);
  appendMember(out, "guid", Guid ? util::JSONQuote(*Guid) : "null");
  appendString(out, "temp_ticket", TempTicket);
  out += '}';
  return out;
}

// One ticket that cannot be made fails the whole result; no shortened list is returned.
Result<RemoteSearchOutputDTO> newRemoteSearchOutputDTO(const keysmith::crypt::Encrypter& crypter,
                                                       const store::ScoredUserRecords& users) {
  RemoteSearchOutputDTO out;
  out.Results.reserve(users.size());
  for (const store::ScoredUserRecord& u : users) {
    auto ticket = apitypes::SecureSerialize(crypter, newTicketDTOFromUserRecord(u));
    if (!ticket) return std::unexpected(ticket.error());
    out.Results.push_back(newRemoteSearchDTO(u, std::move(*ticket)));
  }
  return out;
}

std::string RemoteSearchOutputDTO::MarshalJSON() const {
  std::string out = "{";
  std::string results = "[";
  for (const RemoteSearchDTO& r : Results) {
    if (results.size() > 1) results += ',';
    results += r.MarshalJSON();
  }
  results += ']';
  appendMember(out, "results", results);
  // All hits are on a single page: three hits give page 1 and total 3, no hits give page 0 and
  // total 0.
  appendMember(out, "current_page", Results.empty() ? "0" : "1");
  appendMember(out, "total", std::to_string(Results.size()));
  out += '}';
  return out;
}

Value RemoteSearchOutputDTO::AsValue() const {
  return RawJSONValue(MarshalJSON());
}

}  // namespace halyard::api::users::v1
