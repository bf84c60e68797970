#include "services/filters/dockhand_version.h"

#include <cctype>

#include "util/http_header.h"

namespace halyard::services::filters {

Result<UserAgentVersion> ParseUserAgent(std::string_view text) {
  std::string agent(util::TrimASCIISpace(text));
  for (char& c : agent) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view prefix = "dockhand/";
  if (!agent.starts_with(prefix)) return UserAgentVersion{};
  HY_TRY_ASSIGN(util::Version v, util::NewVersion(std::string_view(agent).substr(prefix.size())));
  return UserAgentVersion{std::move(v), true};
}

Filter NewDockhandVersionFilter(util::Version min, util::Version max) {
  return [min = std::move(min), max = std::move(max)](http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                                      FilterTarget next) -> Status {
    if (!min.IsSet() && !max.IsSet()) return next(w, r, env);
    HY_TRY_ASSIGN(UserAgentVersion agent, ParseUserAgent(r.Header.Get("User-Agent")));
    if (!agent.isClient) return next(w, r, env);
    if (min.IsSet() && util::CompareVersions(min, agent.version) > 0) {
      return Unexpected(errors::New("Your dockhand version is lower than the minimum version allowed."));
    }
    if (max.IsSet() && util::CompareVersions(agent.version, max) > 0) {
      return Unexpected(errors::New("Your dockhand version exceeds the maximum version allowed."));
    }
    return next(w, r, env);
  };
}

}  // namespace halyard::services::filters
