/*
 * Reads the client's version out of a User-Agent text and turns a minimum and a maximum into a
 * filter that passes a request on or refuses it. With a limit set, the filter parses the first
 * User-Agent value of each request and then compares; an error at either step keeps next from
 * running.
 */
#include "services/filters/dockhand_version.h"

#include <cctype>

#include "util/http_header.h"

namespace halyard::services::filters {

Result<UserAgentVersion> ParseUserAgent(std::string_view text) {
  const std::string_view trimmed = util::TrimASCIISpace(text);
  constexpr std::string_view prefix = "dockhand/";
  // The prefix first, in place: every request asks, and a browser's agent
  // is a long text that is not the client's.
  if (trimmed.size() < prefix.size()) return UserAgentVersion{};
  for (size_t i = 0; i < prefix.size(); i++) {
    // tolower is undefined for negative char values, hence the cast. Only the request's side is
    // folded, so the prefix must stay in lower case.
    if (std::tolower(static_cast<unsigned char>(trimmed[i])) != prefix[i]) return UserAgentVersion{};
  }
  std::string version(trimmed.substr(prefix.size()));
  for (char& c : version) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HY_TRY_ASSIGN(util::Version v, util::NewVersion(version));
  return UserAgentVersion{std::move(v), true};
}

Filter NewDockhandVersionFilter(util::Version min, util::Version max) {
  return [min = std::move(min), max = std::move(max)](http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                                      FilterTarget next) -> Status {
    // Without limits the agent is not parsed, so a malformed "dockhand/x" passes here but is
    // refused once either limit is set.
    if (!min.IsSet() && !max.IsSet()) return next(w, r, env);
    const auto agents = r.Header.Values("User-Agent");
    HY_TRY_ASSIGN(UserAgentVersion agent, ParseUserAgent(agents.empty() ? std::string_view() : agents.front()));
    if (!agent.isClient) return next(w, r, env);
    // Both limits are inclusive: with a minimum of 0.8.15, 0.8.10 is refused and 0.8.15 passes.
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
