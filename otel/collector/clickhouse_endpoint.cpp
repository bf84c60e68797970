/*
 * Turns a configured ClickHouse endpoint into an HTTP base URL without a trailing slash, or into
 * an error that quotes the endpoint and says why.
 */
#include "otel/collector/clickhouse_endpoint.h"

#include "util/fmt.h"
#include "util/url.h"

namespace halyard::otel::collector {

Result<std::string> ClickHouseHTTPEndpoint(std::string_view endpoint) {
  auto u = util::ParseURL(endpoint);
  auto bad = [&](const char* why) {
    return Unexpected(errors::New(Sprintf("invalid ClickHouse endpoint %q: %s", std::string(endpoint), why)));
  };
  if (!u) return bad("not a URL");
  if (u->Hostname().empty()) return bad("no host");
  if (u->Scheme == "http" || u->Scheme == "https") {
    std::string out(endpoint);
    while (out.ends_with('/')) out.pop_back();
    return out;
  }
  if (u->Scheme != "tcp") return bad("the scheme must be tcp, http or https");
  const std::string host = u->Hostname();
  const bool v6 = host.find(':') != std::string::npos;
  return Sprintf("http://%s:%d", v6 ? "[" + host + "]" : host, kClickHouseHTTPPort);
}

}  // namespace halyard::otel::collector
