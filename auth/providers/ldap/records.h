// The user and group records the directory client returns.
#pragma once

#include <string>

#include "store/group_record.h"

namespace halyard::auth::providers::ldap {

// The identifier of an entry that survives a change of its DN; the provider
// key of directory users and groups.
using UniqueId = std::string;
using DistinguishedName = std::string;

// Every field is empty where the directory has no value or the attribute is
// not configured.
struct User {
  std::string UniqueId;
  std::string Username;
  std::string DN;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string Role;
  std::string PosixUsername;
  std::string PosixUID;
  friend bool operator==(const User&, const User&) = default;
};

struct Group {
  std::string UniqueId;
  std::string Name;
  std::string DN;
  friend bool operator==(const Group&, const Group&) = default;

  // A record keyed by UniqueId with the name and the DN (present even when
  // empty); every other field is zero.
  store::GroupRecord AsStoreRecord() const;
};

}  // namespace halyard::auth::providers::ldap
