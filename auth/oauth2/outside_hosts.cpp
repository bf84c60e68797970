#include "auth/oauth2/outside_hosts.h"

namespace halyard::auth::oauth2 {

std::string SnowflakeAccountFromURL(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.ends_with(kSnowflakeAccountDomainSuffix)) url.remove_suffix(kSnowflakeAccountDomainSuffix.size());
  return std::string(url);
}

}  // namespace halyard::auth::oauth2
