#include "cmd/accountctl/selectors.h"

#include "store/groups.h"
#include "store/guid.h"
#include "store/users.h"
#include "util/fmt.h"

namespace halyard::accountctl {

void PrincipalFromCLI::ParseFlags(flag::FlagSet& flags, std::string entity, std::string prefix,
                                  const std::string& action) {
  entity_ = std::move(entity);
  prefix_ = std::move(prefix);
  const std::string what = " of " + entity_ + " to " + action + ".";
  flags.Int64Var(&Id, prefix_ + "-id", 0, "ID" + what);
  flags.StringVar(&Guid, prefix_ + "-guid", "", "GUID" + what);
  const bool isUser = prefix_.find("user") != std::string::npos;
  flags.StringVar(&Name, prefix_ + "name", "", (isUser ? "Username" : "Name") + what);
}

bool PrincipalFromCLI::PassedAsArgument() const { return !Name.empty() || Id != 0 || !Guid.empty(); }

Status PrincipalFromCLI::lookup(const Fetch& byName, const Fetch& byId, const Fetch& byGuid) const {
  const int given = (Name.empty() ? 0 : 1) + (Id == 0 ? 0 : 1) + (Guid.empty() ? 0 : 1);
  if (given == 0) {
    Error blank = Errorf("Specify a %s using one of -%sname <name>, -%s-id <id>, -%s-guid <guid>", entity_, prefix_,
                         prefix_, prefix_);
    return Unexpected(Error(std::make_shared<PrincipalBlankError>(blank)));
  }
  if (given > 1) {
    return Unexpected(Errorf("Specify only one of -%sname or -%s-id or -%s-guid. They cannot be used together.",
                             prefix_, prefix_, prefix_));
  }
  const auto run = [&](std::string_view kind, const Fetch& fetch) -> Status {
    if (Status st = fetch(); !st) return Unexpected(LookupError(kind, st.error()));
    return Ok();
  };
  if (!Name.empty()) return run("name", byName);
  if (Id != 0) return run("id", byId);
  return run("guid", byGuid);
}

Error PrincipalFromCLI::LookupError(std::string_view kind, const Error& cause) const {
  std::string value = kind == "id" ? std::to_string(Id) : kind == "guid" ? Guid : Name;
  return Errorf("Error: Could not get record for %s %s '%s'. Ensure that the %s exists with the 'list' command: %w",
                entity_, kind, value, entity_, cause);
}

namespace {

// Fetches into a scratch record and copies it out only on success.
template <class Rec, class Get>
PrincipalFromCLI::Fetch into(Rec& out, Get get) {
  return [&out, get]() -> Status {
    auto found = get();
    if (!found) return Unexpected(found.error());
    out = std::move(*found);
    return Ok();
  };
}

}  // namespace

Status UserFromCLI::Lookup(store::StatementRunner& db, store::UserRecord& user) const {
  return lookup(into(user, [&] { return store::GetUserByNameIgnoreCase(db, Name); }),
                into(user, [&] { return store::GetUserRecord(db, Id); }),
                into(user, [&] { return store::GetUserByGuid(db, store::GUIDFromStringOrNil(Guid)); }));
}

Status GroupFromCLI::Lookup(store::StatementRunner& db, store::GroupRecord& group) const {
  return lookup(into(group, [&] { return store::GetGroupByName(db, Name); }),
                into(group, [&] { return store::GetGroupRecord(db, store::GroupRecordId(Id)); }),
                into(group, [&] { return store::GetGroupRecordByGuid(db, store::GUIDFromStringOrNil(Guid)); }));
}

}  // namespace halyard::accountctl
