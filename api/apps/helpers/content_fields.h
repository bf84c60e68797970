// Checks of a content item's descriptive and access fields, shared by every
// writer of content settings so that each field fails with the same API
// error everywhere. Lengths are bytes, not characters.
#pragma once

#include <string>
#include <string_view>

#include "config/configuration.h"
#include "util/errors.h"

namespace halyard::api::apps::helpers {

// Empty passes (an item need not have a name); otherwise 3 to 64 ASCII
// letters, digits, '_', '.' or '-', else API error 5.
[[nodiscard]] Status EnforceValidContentName(std::string_view name);
// No control character (API error 122 saying so), and 0 or 3..1024 bytes
// (API error 122 of the table).
[[nodiscard]] Status EnforceValidContentTitle(std::string_view title);
// No tab, form feed or carriage return (line feeds allowed) and at most
// 4096 bytes, else API error 123.
[[nodiscard]] Status EnforceValidContentDescription(std::string_view description);

// text with every HTML tag and comment removed, the text between them kept
// and &, <, >, " and ' written as entities, so that the result can be placed
// in a page as it stands. Sanitising twice gives the same text.
std::string StrictSanitizeString(std::string_view text);
// The sanitised message, or API error 224 when that is over 4096 bytes.
// Callers store the returned text, not what the client sent.
[[nodiscard]] Result<std::string> EnforceValidLockedMessage(std::string_view message);

// "acl" for the empty text, else the canonical form of an access type or its
// alias (any case); anything else is API error 117.
[[nodiscard]] Result<std::string> NormalizeAccessType(std::string_view accessType);
// API error 118 (403) when accessType (already normalised; compared exactly)
// is broader than the caller may set: the administrators' maximum for the
// role "administrator", the general one for every other role.
[[nodiscard]] Status ValidatePermittedAccessType(const config::ApplicationConfig& apps,
                                                 std::string_view accessType, std::string_view role);

}  // namespace halyard::api::apps::helpers
