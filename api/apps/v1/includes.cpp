/*
 * Splits the include parameter at its commas and accepts a piece only if it is both a known name
 * and allowed by the endpoint.
 */
#include "api/apps/v1/includes.h"

#include <algorithm>

#include "api/api_error.h"

namespace halyard::api::apps::v1 {

bool IsValid(std::string_view include) {
  static constexpr std::string_view kNames[] = {kIncludeTags, kIncludeOwner, kIncludeVanityURL, kIncludeBookmarked,
                                                kIncludeSchedule};
  return std::find(std::begin(kNames), std::end(kNames), include) != std::end(kNames);
}

Result<Includes> ParseIncludes(std::string_view text, const std::vector<std::string_view>& allowed) {
  Includes out;
  for (;;) {
    // Without a comma, npos makes substr take the rest. For "tags," the first pass leaves an empty
    // text, so the second finds an empty piece and fails; spaces are not trimmed.
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!IsValid(piece) || std::find(allowed.begin(), allowed.end(), piece) == allowed.end()) {
      return Unexpected(NewApiUserError(161));
    }
    out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool Contains(const Includes& includes, std::string_view name) {
  return std::find(includes.begin(), includes.end(), name) != includes.end();
}

}  // namespace halyard::api::apps::v1
