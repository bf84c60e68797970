/*
 * Changes request and response headers and then hands the request on. The filters here finish
 * their header work before calling next, because a later step may send the response header, after
 * which additions would come too late. Functions that build a filter do their parsing and
 * formatting once and capture the result, so later changes to the configuration do not reach a
 * filter already built. The names of the credential headers are constants shared by the filters
 * that strip them and the predicates that look for them.
 */
#include "services/filters/header_filters.h"

#include <array>
#include <map>

#include "store/guid.h"
#include "util/fmt.h"
#include "util/http_header.h"
#include "util/json.h"

namespace halyard::services::filters {

Result<Filter> CreateCustomHeaderFilter(const std::vector<std::string>& entries) {
  // Per canonical name, values in configured order.
  std::map<std::string, std::vector<std::string>> headers;
  for (const std::string& entry : entries) {
    // Only the first colon separates, so "X-Demo : a: b" gives the name "X-Demo" and the value "a:
    // b".
    size_t colon = entry.find(':');
    if (colon == std::string::npos) return Unexpected(Errorf("Invalid format for custom header: '%s'", entry));
    std::string name(util::TrimASCIISpace(std::string_view(entry).substr(0, colon)));
    std::string value(util::TrimASCIISpace(std::string_view(entry).substr(colon + 1)));
    // The canonical form brings "x-two" and "X-Two" under one key, so their values keep their
    // configured order. Between names, the map's sorted order decides.
    headers[util::CanonicalMIMEHeaderKey(name)].push_back(std::move(value));
  }
  return Filter([headers = std::move(headers)](http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                               FilterTarget next) -> Status {
    util::Header& h = w.Header();
    for (const auto& [name, values] : headers) {
      for (const std::string& v : values) h.Add(name, v);
    }
    return next(w, r, env);
  });
}

Status XContentTypeFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
  w.Header().Add("X-Content-Type-Options", "nosniff");
  return next(w, r, env);
}

Status CorrelationIDHeaderFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
  // The name in its stored form, which a lookup uses without rewriting it.
  // The value is copied into each header's kept room, not made as a string.
  const auto given = r.Header.Values("X-Correlation-Id");
  // An empty first value counts as none, so such a request gets a new identifier too.
  if (!given.empty() && !given.front().empty()) {
    w.Header().SetCopy("X-Correlation-Id", given.front());
    return next(w, r, env);
  }
  const std::array<char, 36> made = store::NewGUID().Text();
  // id is a view into made, which therefore has to stay alive until both headers have been
  // written.
  const std::string_view id(made.data(), made.size());
  // Set replaces, so both sides end up with this one identifier even if the response already held
  // another.
  r.Header.SetCopy("X-Correlation-Id", id);
  w.Header().SetCopy("X-Correlation-Id", id);
  return next(w, r, env);
}

namespace {

constexpr util::HeaderName kServerCredentials = "Brisca-Server-Credentials";
constexpr util::HeaderName kHalyardCredentials = "Kelbrook-Halyard-Credentials";
constexpr util::HeaderName kIntegrationToken = "Orvane-Halyard-User-Session-Token";

}  // namespace

Status ClearCredentialsFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
  r.Header.Del(kServerCredentials);
  r.Header.Del(kHalyardCredentials);
  return next(w, r, env);
}

// Must test the same names that ClearCredentialsFilter deletes; a name missing here would be
// reported as nothing to strip.
bool CarriesProxyCredentials(const http::Request& r, const RequestEnv&) {
  return r.Header.Has(kServerCredentials) || r.Header.Has(kHalyardCredentials);
}

Status ClearOAuthIntegrationHeadersFilter(http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                          FilterTarget next) {
  r.Header.Del(kIntegrationToken);
  return next(w, r, env);
}

bool CarriesIntegrationToken(const http::Request& r, const RequestEnv&) { return r.Header.Has(kIntegrationToken); }

Filter HTTPStrictTransportSecurityFilter(std::shared_ptr<const config::Configuration> cfg) {
  // Whole seconds by integer division: 5400.7 seconds become 5400.
  const int64_t seconds = cfg->HTTPS.StrictTransportSecurityMaxAge.Get().ns / 1'000'000'000;
  std::string value = Sprintf("max-age=%d", seconds);
  return [value = std::move(value)](http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                    FilterTarget next) -> Status {
    w.Header().Add("Strict-Transport-Security", value);
    return next(w, r, env);
  };
}

Filter NewHeadersFilter(std::string serverName, std::string frameOptions) {
  // Worked out before frameOptions is moved into the filter. The comparison is exact, so "none" in
  // lower case would be sent as a value.
  const bool frame = !frameOptions.empty() && frameOptions != "NONE";
  return [serverName = std::move(serverName), frameOptions = std::move(frameOptions), frame](
             http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) -> Status {
    w.Header().Set("Server", serverName);
    if (frame) w.Header().Set("X-Frame-Options", frameOptions);
    return next(w, r, env);
  };
}

Filter NewDebugProxyHeadersFilter(std::shared_ptr<const zqlog::DebugLogger> debug) {
  return [debug = std::move(debug)](http::ResponseWriter& w, http::Request& r, RequestEnv& env,
                                    FilterTarget next) -> Status {
    // The JSON text is built only while the region is on, so requests otherwise pay for one check.
    // Enabled is asked on every request, which lets the region be switched while the filter is in
    // use.
    if (debug->Enabled()) {
      std::string json = "{";
      bool first = true;
      for (std::string_view name : {"X-HLX-Request", "X-Forwarded-Proto", "X-Forwarded-Host", "X-Forwarded-Port"}) {
        if (!first) json += ",";
        first = false;
        util::AppendJSONString(json, name);
        json += ":";
        util::AppendJSONString(json, r.Header.Get(name));
      }
      json += "}";
      debug->Debugf("Proxy Headers: %s", json);
    }
    return next(w, r, env);
  };
}

}  // namespace halyard::services::filters
