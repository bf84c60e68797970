// The user and group selectors of the commands that act on one of them:
// -PREFIX-id, -PREFIX-guid and -PREFIXname (no hyphen before name), exactly
// one of which must be given, looked up in the store with one wording of
// the failures everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "flag/flag.h"
#include "store/group_record.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::accountctl {

// The kind of the error lookup returns when none of the three options was
// given; its message is the held error's. Callers that accept a user or a
// group tell "not used" from "failed" by errors::As on this type.
class PrincipalBlankError final : public ErrorDetail {
 public:
  explicit PrincipalBlankError(Error err) : err(std::move(err)) {}
  std::string Message() const override { return err.Message(); }
  Error err;
};

class PrincipalFromCLI {
 public:
  using Fetch = std::function<Status()>;

  // Defines the three options on flags for entity (user, source group, ...)
  // under prefix; action enters the descriptions only.
  void ParseFlags(flag::FlagSet& flags, std::string entity, std::string prefix, const std::string& action);
  // Whether any of the three was given (an id of 0 counts as not given).
  bool PassedAsArgument() const;
  // Applies the exactly-one rule, then runs the fetch of the given option
  // (name, id, guid): PrincipalBlankError for none, "Specify only one of
  // ..." for several (before any lookup), LookupError for a failed fetch.
  [[nodiscard]] Status lookup(const Fetch& byName, const Fetch& byId, const Fetch& byGuid) const;
  // "Error: Could not get record for <entity> <kind> '<value>'. Ensure that
  // the <entity> exists with the 'list' command: <cause>".
  Error LookupError(std::string_view kind, const Error& cause) const;

  int64_t Id = 0;
  std::string Guid;
  std::string Name;

 protected:
  std::string entity_;
  std::string prefix_;
};

class UserFromCLI : public PrincipalFromCLI {
 public:
  // By name ignoring case, by id, or by GUID (a text that is no GUID is
  // looked up as the nil GUID). user is filled only on success.
  [[nodiscard]] Status Lookup(store::StatementRunner& db, store::UserRecord& user) const;
};

class GroupFromCLI : public PrincipalFromCLI {
 public:
  // By exact name, by id, or by GUID as for users; the group comes with its
  // owner's GUID and members. group is filled only on success.
  [[nodiscard]] Status Lookup(store::StatementRunner& db, store::GroupRecord& group) const;
};

}  // namespace halyard::accountctl
