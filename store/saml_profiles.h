// SAML attribute profiles: the attribute names of an identity-provider
// flavour, installed with the schema and read by the SAML login provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "store/executor.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct SAMLAttrProfile {
  std::string Name;
  std::string UniqueIDAttribute;
  std::string NameIDFormat;
  std::string UsernameAttribute;
  std::string FirstNameAttribute;
  std::string LastNameAttribute;
  std::string EmailAttribute;
  std::string GroupsAttribute;
  std::string PosixUsernameAttribute;
  std::string PosixUIDAttribute;

  static constexpr auto Fields() {
    using R = SAMLAttrProfile;
    return std::tuple{util::Column("Name", &R::Name, "name"),
                      util::Column("UniqueIDAttribute", &R::UniqueIDAttribute, "unique_id_attr"),
                      util::Column("NameIDFormat", &R::NameIDFormat, "name_id_format"),
                      util::Column("UsernameAttribute", &R::UsernameAttribute, "username_attr"),
                      util::Column("FirstNameAttribute", &R::FirstNameAttribute, "first_name_attr"),
                      util::Column("LastNameAttribute", &R::LastNameAttribute, "last_name_attr"),
                      util::Column("EmailAttribute", &R::EmailAttribute, "email_attr"),
                      util::Column("GroupsAttribute", &R::GroupsAttribute, "groups_attr"),
                      util::Column("PosixUsernameAttribute", &R::PosixUsernameAttribute, "posix_username_attr"),
                      util::Column("PosixUIDAttribute", &R::PosixUIDAttribute, "posix_uid_attr")};
  }
};

// The profile named name in any letter case; none, without an error, when
// there is no such profile.
[[nodiscard]] Result<std::optional<SAMLAttrProfile>> GetSAMLAttrProfile(StatementRunner& db, std::string_view name);

}  // namespace halyard::store
