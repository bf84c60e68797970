// A user's groups and group memberships asked across every configured
// directory server, as mirrors (the first answer settles it) or as
// partitions (every server is asked and the answers are joined).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/errors.h"
#include "store/group_record.h"
#include "store/user_record.h"

namespace halyard::auth::providers::ldap {

struct UserGroups {
  // Each group once, in the order first met.
  std::vector<store::GroupRecord> groups;
  // At least one server answered.
  bool ok = false;
  // The failures of the servers that did not, by client name.
  ClientErrors errors;
};

class RemoteUserGroupsHelper {
 public:
  virtual ~RemoteUserGroupsHelper() = default;
  virtual bool ClientsAsMirrors() const = 0;
  // Fails closed: false when no server answers.
  virtual bool IsUserMemberOfAny(const UniqueId& user, const std::vector<DistinguishedName>& groupDNs) const = 0;
  // A server that does not know the user is only a warning and has not
  // answered; one that fails is gathered and the next is asked.
  virtual UserGroups UserGroupsLookup(const store::UserRecord& user) const = 0;
};

// networkWarningDelay: a lookup strictly longer than this is logged.
std::shared_ptr<RemoteUserGroupsHelper> NewRemoteUserGroupsHelper(std::shared_ptr<zqlog::Logger> logger,
                                                                  std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                                  Duration networkWarningDelay, bool mirroredServers,
                                                                  std::vector<std::shared_ptr<Client>> clients);

// The directory's POSIX UID of the user; 0 when empty or not an unsigned
// 32-bit decimal (then with two warnings).
uint32_t getPosixUidAttribute(const User& ldapUser);

}  // namespace halyard::auth::providers::ldap
