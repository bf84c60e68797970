#include "api/apps/v1/includes.h"

#include <algorithm>

#include "api/api_error.h"

namespace halyard::api::apps::v1 {

Result<Includes> ParseIncludes(std::string_view text, const std::vector<std::string_view>& allowed) {
  static constexpr std::string_view kNames[] = {kIncludeTags, kIncludeOwner, kIncludeVanityURL, kIncludeBookmarked,
                                                kIncludeSchedule};
  Includes out;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    const bool known = std::find(std::begin(kNames), std::end(kNames), piece) != std::end(kNames);
    if (!known || std::find(allowed.begin(), allowed.end(), piece) == allowed.end()) {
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
