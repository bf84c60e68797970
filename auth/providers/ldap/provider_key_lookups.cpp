/*
 * Finds a directory user or group by its stored provider key: both entry points wrap one client
 * call in a lambda and hand it to firstFound, which stops at the first section that answers.
 */
#include "auth/providers/ldap/provider_key_lookups.h"

#include <string_view>

#include "util/fmt.h"

namespace halyard::auth::providers::ldap {
namespace {

template <class T, class Lookup>
Result<T> firstFound(const Provider& provider, std::string_view kind, const Lookup& lookup) {
  for (const std::shared_ptr<Client>& client : provider.Clients) {
    Result<T> got = lookup(*client);
    if (got) return got;
    // A Provider assembled by hand, as in the tests, has no debugLogger; misses then go unlogged.
    if (provider.debugLogger) {
      provider.debugLogger->Debugf("Error looking up for %s on '%s': %s", kind, client->Name(), got.error());
    }
  }
  // Also reached when there are no clients. The sections' own errors appear only in the debug log.
  return Unexpected(errors::New(Sprintf("Unable to lookup %s by provider key", kind)));
}

}  // namespace

Result<User> LookupUserByProviderKey(const Provider& provider, const UniqueId& key, const std::string& attribute) {
  return firstFound<User>(provider, "user",
                          [&](const Client& c) { return c.LookupUserByUniqueId(key, attribute); });
}

Result<Group> LookupGroupByProviderKey(const Provider& provider, const UniqueId& key, const std::string& attribute) {
  return firstFound<Group>(provider, "group",
                           [&](const Client& c) { return c.LookupGroupByUniqueId(key, attribute); });
}

}  // namespace halyard::auth::providers::ldap
