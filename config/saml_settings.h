// The SAML attribute settings: an identity-provider profile or the single
// attribute settings it would override.
#pragma once

#include <string>
#include <vector>

namespace halyard::config {

struct SAMLConfig;

// The names of the single-attribute settings that are set, in their fixed
// order ("SAML.UniqueIDAttribute", ...); RoleAttribute is not among them.
std::vector<std::string> samlAttributeSettingsInUse(const SAMLConfig& saml);

}  // namespace halyard::config
