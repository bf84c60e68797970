/*
 * Turns a directory group into the store's group record, keyed by the group's UniqueId.
 */
#include "auth/providers/ldap/records.h"

namespace halyard::auth::providers::ldap {

store::GroupRecord Group::AsStoreRecord() const {
  store::GroupRecord g;
  g.ProviderKey = store::ProviderKey(UniqueId);
  g.Name = Name;
  g.DN = store::NewNullString(DN, true);
  return g;
}

}  // namespace halyard::auth::providers::ldap
