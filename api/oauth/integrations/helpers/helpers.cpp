/*
 * Holds the input checks for integrations, each turning a bad value into its own API error code,
 * and the text that tells an audit entry which secrets changed.
 */
#include "api/oauth/integrations/helpers/helpers.h"

#include <algorithm>
#include <vector>

#include "api/api_error.h"
#include "util/fmt.h"

namespace halyard::api::oauth::integrations::helpers {

namespace {

// Both limits count bytes, so a name in a multi-byte encoding such as UTF-8 may hold fewer than
// 1024 characters.
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxDescriptionBytes = 4096;

}  // namespace

bool IsStringValid(std::string_view text) {
  return !text.empty() && text.size() <= kMaxNameBytes && text.find_first_of("\t\n\f\r") == std::string_view::npos;
}

Status EnforceValidName(const store::NullString& name) {
  if (name.Valid && IsStringValid(name.String)) return Ok();
  return Unexpected(NewApiUserError(225));
}

Status EnforceValidDescription(const store::NullString& description) {
  if (!description.Valid || description.String.size() <= kMaxDescriptionBytes) return Ok();
  return Unexpected(NewApiUserError(226));
}

Status EnforceValidTemplate(std::string_view templateId) {
  if (IsStringValid(templateId)) return Ok();
  return Unexpected(NewApiUserErrorWithCustomMessage(228, "invalid template"));
}

Status EnforceValidConfig(const std::optional<ValueMap>& config) {
  if (config) return Ok();
  return Unexpected(NewApiUserError(228));
}

std::string SecretDiffAuditString(const std::map<std::string, bool>& changed) {
  std::vector<std::string> parts;
  for (const auto& [name, flag] : changed) parts.push_back(Sprintf("(%s: %v)", name, flag));
  // The map is already ordered by name, but the finished texts can sort differently: for "a" and
  // "a-b" the map gives "a" first, while "(a-b: ..." sorts before "(a: ..." because "-" precedes
  // ":".
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace halyard::api::oauth::integrations::helpers
