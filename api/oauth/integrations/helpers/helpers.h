// Checks and audit texts shared by the integrations API's endpoints.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "store/null_types.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::api::oauth::integrations::helpers {

// Not empty, at most 1024 bytes, and no tab, line feed, form feed or
// carriage return.
bool IsStringValid(std::string_view text);

// API error 225 unless the name is present and valid.
[[nodiscard]] Status EnforceValidName(const store::NullString& name);
// API error 226 for a present description over 4096 bytes; line breaks are
// allowed.
[[nodiscard]] Status EnforceValidDescription(const store::NullString& description);
// API error 228 "invalid template" unless the key is valid.
[[nodiscard]] Status EnforceValidTemplate(std::string_view templateId);
// API error 228 with the table message for an absent configuration.
[[nodiscard]] Status EnforceValidConfig(const std::optional<ValueMap>& config);

// "(name: true), (other: false)": every entry, sorted as texts.
std::string SecretDiffAuditString(const std::map<std::string, bool>& changed);

}  // namespace halyard::api::oauth::integrations::helpers
