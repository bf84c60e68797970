// The include query parameter of the content endpoints: the expansions a
// caller asks for, from the fixed vocabulary the endpoint accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::api::apps::v1 {

using Include = std::string;
using Includes = std::vector<Include>;

// The five names, compared case-sensitively.
inline constexpr std::string_view kIncludeTags = "tags";
inline constexpr std::string_view kIncludeOwner = "owner";
inline constexpr std::string_view kIncludeVanityURL = "vanity_url";
inline constexpr std::string_view kIncludeBookmarked = "bookmarked";
inline constexpr std::string_view kIncludeSchedule = "schedule";

// The comma-separated names of text in order, duplicates kept. A piece that
// is empty, not one of the five or not in allowed is API error 161.
[[nodiscard]] Result<Includes> ParseIncludes(std::string_view text, const std::vector<std::string_view>& allowed);

// One of the five names.
bool IsValid(std::string_view include);
bool Contains(const Includes& includes, std::string_view name);
inline bool IsEmpty(const Includes& includes) { return includes.empty(); }

}  // namespace halyard::api::apps::v1
