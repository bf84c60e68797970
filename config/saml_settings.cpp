/*
 * Decides whether the SAML settings hold together, by whether an identity-provider profile is
 * named. Without a profile the outcome rests on one flag and nothing is logged; with a profile the
 * step succeeds, and the configuration's logger gets one warning that lists the single attributes
 * set beside it.
 */
#include "config/saml_settings.h"

#include "config/configuration.h"
#include "config/resolve_steps.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::config {

std::vector<std::string> samlAttributeSettingsInUse(const SAMLConfig& s) {
  // Table order is the order of names in the warning, whatever order the settings were given in.
  const std::pair<const char*, bool> settings[] = {
      {"SAML.UniqueIDAttribute", !s.UniqueIDAttribute.empty()},
      {"SAML.NameIDFormat", !s.NameIDFormat.Value().empty()},
      {"SAML.UsernameAttribute", !s.UsernameAttribute.empty()},
      {"SAML.FirstNameAttribute", !s.FirstNameAttribute.empty()},
      {"SAML.LastNameAttribute", !s.LastNameAttribute.empty()},
      {"SAML.EmailAttribute", !s.EmailAttribute.empty()},
      {"SAML.GroupsAttribute", !s.GroupsAttribute.empty()},
      {"SAML.PosixUsernameAttribute", !s.PosixUsernameAttribute.empty()},
      {"SAML.PosixUIDAttribute", !s.PosixUIDAttribute.empty()},
  };
  std::vector<std::string> names;
  for (const auto& [name, set] : settings) {
    if (set) names.emplace_back(name);
  }
  return names;
}

Status resolveSAMLSettings(Configuration& c) {
  const SAMLConfig& s = c.SAML;
  // With no profile, IdPAttributeProfileGroups set to true passes even if no single attribute is
  // set.
  if (s.IdPAttributeProfile.Name().empty()) {
    if (!s.IdPAttributeProfileGroups) {
      return Unexpected(errors::New("SAML.IdPAttributeProfile must be specified when SAML.IdPAttributeProfileGroups is false."));
    }
    return Ok();
  }
  std::vector<std::string> names = samlAttributeSettingsInUse(s);
  if (!names.empty()) {
    std::string joined;
    // The separator precedes each name but the first, so two names join as "A, B".
    for (size_t i = 0; i < names.size(); i++) joined += (i ? ", " : "") + names[i];
    c.Logger()->Warnf("Warning: Specific SAML IdP attributes (%s) will be overridden by the specified IdP attribute profile.",
                      joined);
  }
  return Ok();
}

}  // namespace halyard::config
