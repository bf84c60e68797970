/*
 * Parses kinds that do not use the shared value lookup. Each method turns the text into one stored
 * form and returns an error for anything else. On failure the access type, default role and
 * platform tag are emptied, while the two identifier kinds assign only after the check and so keep
 * their previous value.
 */
#include "config/kinds_rules.h"

#include <re2/re2.h>

#include "auth/accesstypes/access_types.h"
#include "config/internal/kind_text.h"
#include "util/fmt.h"

namespace halyard::config {

Status AccessType::UnmarshalText(std::string_view text) {
  auto parsed = auth::accesstypes::Parse(text);
  if (!parsed) {
    text_.clear();
    return Unexpected(parsed.error());
  }
  text_ = std::move(*parsed);
  return Ok();
}

Status DefaultAuthRole::UnmarshalText(std::string_view text) {
  std::string role = internal::ToLower(text);
  // Cleared before the checks, so all three failures below leave the empty text.
  text_.clear();
  if (role.empty()) return Unexpected(errors::New("Authorization.DefaultUserRole cannot be empty."));
  auto parsed = auth::authroles::AuthRoleFromString(role);
  // %w keeps the cause in the chain, so callers can test for it with errors::Is.
  if (!parsed) return Unexpected(Errorf("Unable to parse Authorization.DefaultUserRole: %w", parsed.error()));
  // A role can be known and still be refused as a default: "administrator" parses but stops here.
  if (!parsed->AllowedDefault()) {
    return Unexpected(Errorf("Authorization.DefaultUserRole cannot be '%s'", role));
  }
  text_ = std::move(role);
  return Ok();
}

Status URIIdType::UnmarshalText(std::string_view text) {
  std::string up = internal::ToUpper(text);
  if (up != "ID_ONLY" && up != "GUID_ONLY" && up != "ID_AND_GUID") {
    // Quotes the text as given, not its upper-cased form.
    return Unexpected(Errorf(
        "cannot parse URIIdType string '%s'; valid values are 'ID_ONLY', 'GUID_ONLY', or 'ID_AND_GUID'", text));
  }
  text_ = std::move(up);
  return Ok();
}

Status VariantURIIdType::UnmarshalText(std::string_view text) {
  std::string up = internal::ToUpper(text);
  if (up != "ID_ONLY" && up != "KEY_ONLY" && up != "ID_AND_KEY") {
    return Unexpected(Errorf(
        "cannot parse VariantURIIdType string '%s'; valid values are 'ID_ONLY', 'KEY_ONLY', or 'ID_AND_KEY'", text));
  }
  text_ = std::move(up);
  return Ok();
}

Status CrateyardManylinuxVersion::UnmarshalText(std::string_view text) {
  // Compiled once; RE2 objects are safe to share between threads.
  static const RE2 kPattern("^manylinux_[0-9]+_[0-9]+$");
  // The whole text must match, so "manylinux_2" and a tag followed by a newline are both refused.
  if (!RE2::FullMatch(text, kPattern)) {
    text_.clear();
    return Unexpected(Errorf("invalid CrateyardManylinuxVersion %q: must match manylinux_<major>_<minor> (e.g. "
                             "manylinux_2_28)",
                             text));
  }
  text_ = std::string(text);
  return Ok();
}

}  // namespace halyard::config
