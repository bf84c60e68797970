/*
 * Checks and cleans the fields a client may set on a content item: name, title, description,
 * locked message and access type. Checks that only accept or refuse return a Status, while those
 * that may change the value return the text to store. Sizes are counted in bytes, not characters.
 */
#include "api/apps/helpers/content_fields.h"

#include <array>

#include "api/api_error.h"
#include "auth/accesstypes/access_types.h"
#include "config/accessors.h"

namespace halyard::api::apps::helpers {
namespace {

Status fail(ApiErrorCode code) { return Unexpected(NewApiUserError(code)); }

bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The entities the sanitiser writes; finding one already in the text keeps
// it as it is, so a stored message can be sanitised again unchanged.
constexpr std::array<std::string_view, 5> kEntities = {"&amp;", "&lt;", "&gt;", "&#34;", "&#39;"};

// Returns the entity's length, or 0 for none: "&lt;" gives 4, "&#34;" gives 5.
size_t entityAt(std::string_view text, size_t i) {
  for (std::string_view e : kEntities) {
    if (text.substr(i, e.size()) == e) return e.size();
  }
  return 0;
}

// A '<' before a space, a digit or the end is plain text, so "a < b" keeps it as "&lt;", while
// "a<b" becomes "a".
bool tagStart(std::string_view text, size_t i) {
  if (i + 1 >= text.size()) return false;
  char c = text[i + 1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

// C0 controls, DEL, and C1 controls in their UTF-8 form (C2 80 to C2 9F).
// Titles are shown on one line, and PostgreSQL cannot store a NUL at all.
bool holdsControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // At the last byte next is 0, which lies outside the C1 range.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;
  }
  return false;
}

}  // namespace

Status EnforceValidContentName(std::string_view name) {
  // An empty name passes, so a caller that needs one must check for it.
  if (name.empty()) return Ok();
  if (name.size() < 3 || name.size() > 64) return fail(5);
  for (char c : name) {
    if (!nameByte(c)) return fail(5);
  }
  return Ok();
}

Status EnforceValidContentTitle(std::string_view title) {
  if (holdsControlCharacter(title)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(122, "Application title must not contain control characters."));
  }
  // Length 0 passes while 1 and 2 do not. A lone "€" passes too, being three bytes in UTF-8.
  if (title.size() == 1 || title.size() == 2 || title.size() > 1024) return fail(122);
  return Ok();
}

Status EnforceValidContentDescription(std::string_view description) {
  // Line feeds are allowed, unlike in titles.
  if (description.find_first_of("\t\f\r") != std::string_view::npos) return fail(123);
  if (description.size() > 4096) return fail(123);
  return Ok();
}

std::string StrictSanitizeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Must come before the tag check, which also matches "<!" and would stop at the first '>'.
    // "<!-- a>b -->c" gives "c" here, but would leave "b --&gt;c" as a tag.
    if (c == '<' && text.substr(i, 4) == "<!--") {
      size_t end = text.find("-->", i + 4);
      i = end == std::string_view::npos ? text.size() : end + 3;
      continue;
    }
    if (c == '<' && tagStart(text, i)) {
      // An unclosed tag runs to the end of the text, as a browser reads it.
      size_t end = text.find('>', i + 1);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    switch (c) {
      case '&':
        if (size_t n = entityAt(text, i); n > 0) {
          out.append(text.substr(i, n));
          i += n;
          // Continues the while loop, skipping the ++i below, as i has already moved past the
          // entity.
          continue;
        }
        out += "&amp;";
        break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
    ++i;
  }
  return out;
}

Result<std::string> EnforceValidLockedMessage(std::string_view message) {
  std::string clean = StrictSanitizeString(message);
  // The limit applies after escaping: 1000 ampersands grow to 5000 bytes and are refused.
  if (clean.size() > 4096) return Unexpected(NewApiUserError(224));
  return clean;
}

Result<std::string> NormalizeAccessType(std::string_view accessType) {
  if (accessType.empty()) return std::string(auth::accesstypes::ACL);
  auto parsed = auth::accesstypes::Parse(accessType);
  if (!parsed) return Unexpected(NewApiUserError(117));
  return *parsed;
}

// Takes the ceiling configured for the role and refuses a type beyond it with error 118. An empty
// type is not replaced by ACL here; NormalizeAccessType does that.
Status ValidatePermittedAccessType(const config::ApplicationConfig& apps, std::string_view accessType,
                                   std::string_view role) {
  const std::string& most = config::GetMostPermissiveAccessType(apps, role).String();
  if (!auth::accesstypes::IsAllowed(most, accessType)) return fail(118);
  return Ok();
}

}  // namespace halyard::api::apps::helpers
