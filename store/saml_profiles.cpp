/*
 * Looks up a SAML attribute profile by its lowercased name and reports a missing one as an empty
 * optional, so that an error means the query itself failed.
 */
#include "store/saml_profiles.h"

#include <cctype>

#include "store/errors.h"

namespace halyard::store {

Result<std::optional<SAMLAttrProfile>> GetSAMLAttrProfile(StatementRunner& db, std::string_view name) {
  std::string lowered(name);
  // tolower is undefined for most negative values, hence the cast; only the argument is lowered,
  // the name column is compared as stored.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SAMLAttrProfile profile;
  Status s = db.Get(profile,
                    db.Rebind("SELECT name, unique_id_attr, name_id_format, username_attr, first_name_attr, "
                              "last_name_attr, email_attr, groups_attr, posix_username_attr, posix_uid_attr "
                              "FROM saml_attr_profiles WHERE name = ?"),
                    lowered);
  if (!s) {
    if (errors::Is(s.error(), ErrNoRows)) return std::optional<SAMLAttrProfile>();
    return Unexpected(s.error());
  }
  return std::optional<SAMLAttrProfile>(std::move(profile));
}

}  // namespace halyard::store
