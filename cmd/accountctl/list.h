// The list command: users or groups of the database as an aligned table on
// standard output and, with -csv, as records of users.csv or groups.csv in
// the working directory; sorted by a chosen attribute, filtered by lock
// state or origin. Changes nothing.
#pragma once

#include <string>

#include "cmd/accountctl/command.h"

namespace halyard::auth::providers::ldap {
class AuthProvider;
}

namespace halyard::accountctl {

class ListCmd final : public Command {
 public:
  using Command::Command;
  Status ParseFlags() override;
  // Table output reaches standard output only when Run succeeds.
  Status Run() override;

 private:
  struct listFlagVars {
    bool includeLocked = false;
    bool detectUnreachable = false;
    bool groups = false;
    std::string sort;
    bool csvOutput = false;
    bool users = true;
    bool base64 = false;
    bool forceHex = false;
    bool forceMs = false;
    bool local = false;
    bool remote = false;
  };
  Status listUsers(bool ldap);
  Status listGroups(bool ldap);
  // The refusals of -detect-unreachable, in their order, or the directory
  // provider that the records are looked up in.
  Result<std::shared_ptr<auth::providers::ldap::AuthProvider>> checkUnreachable(std::string_view what);

  listFlagVars flags_;
};

}  // namespace halyard::accountctl
