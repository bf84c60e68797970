// The outside services' hosts and values the integration catalogue and its
// helpers name, kept in one place so that a change of a provider's domain is
// one edit.
#pragma once

#include <string>
#include <string_view>

namespace halyard::auth::oauth2 {

// The domain every Snowflake account host ends in, with its leading dot.
inline constexpr std::string_view kSnowflakeAccountDomainSuffix = ".snowflakecomputing.com";

// The account name of a Snowflake URL: a leading "https://" and a trailing
// account domain are removed; anything else ("http://", a path, a port,
// letter case) is kept as it is.
std::string SnowflakeAccountFromURL(std::string_view url);

}  // namespace halyard::auth::oauth2
