/*
 * Works out the base URL by which a client reaches the server and builds links on it. The address
 * comes from the configured setting or from a request, where X-HLX-Request takes precedence over
 * the separate X-Forwarded headers. The link methods join paths through cleanPath and leave the
 * address itself unchanged. VisitorOf uses the same derivation, but first decides whether the
 * peer's headers may count at all.
 */
#include "locations/server_address.h"

#include <cctype>

#include "config/configuration.h"
#include "util/client_address.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::locations {

namespace {

// Empty text is refused, so "example.org:" is not split into a host and an empty port.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isDefaultPort(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

// Splits "host:port" (a bracketed IPv6 address included) when the part after
// the last ':' is a port; otherwise the whole text is the host.
std::pair<std::string, std::string> splitForwardedHost(std::string_view fh) {
  // For "[::1]:8080" the host keeps its brackets and the port is "8080". Searching after the
  // bracket avoids the colons inside the address.
  if (fh.starts_with('[')) {
    size_t close = fh.find(']');
    if (close != std::string_view::npos && close + 1 < fh.size() && fh[close + 1] == ':' &&
        allDigits(fh.substr(close + 2))) {
      return {std::string(fh.substr(0, close + 1)), std::string(fh.substr(close + 2))};
    }
    return {std::string(fh), {}};
  }
  size_t colon = fh.rfind(':');
  // Requires a single colon: "example.org:8443" is split, while a bare IPv6 address such as "::1"
  // stays whole.
  if (colon != std::string_view::npos && fh.find(':') == colon && allDigits(fh.substr(colon + 1))) {
    return {std::string(fh.substr(0, colon)), std::string(fh.substr(colon + 1))};
  }
  return {std::string(fh), {}};
}

// The right-most of a header's comma-separated values, over all its lines:
// a proxy that appends to a forwarded header puts its own value after any a
// client sent, as it does in X-Forwarded-For. Empty when that value is.
std::string lastValue(const util::Header& header, std::string_view name) {
  const auto lines = header.Values(name);
  if (lines.empty()) return {};
  const std::string_view v = lines.back();
  const size_t comma = v.rfind(',');
  return std::string(util::TrimASCIISpace(comma == std::string_view::npos ? v : v.substr(comma + 1)));
}

// With https, port "443" leaves "example.org" as it is and "8443" gives "example.org:8443".
std::string withPort(std::string host, std::string_view scheme, std::string_view port) {
  if (!port.empty() && !isDefaultPort(scheme, port)) host += ":" + std::string(port);
  return host;
}

// The header holds the full URL the client asked for. Removing the path seen by this server from
// its end leaves the proxy's prefix: "/apps/content/12/" with request path "/content/12/" gives
// "/apps/".
Result<ServerAddress> fromHLXRequest(std::string_view header, std::string_view requestPath) {
  HY_TRY_ASSIGN(util::URL u, util::ParseURL(header));
  u.Fragment.clear();
  u.RawFragment.clear();
  u.RawQuery.clear();
  u.ForceQuery = false;
  std::string path = "/";
  size_t at = requestPath.empty() ? std::string::npos : u.Path.rfind(requestPath);
  // Not found, or found at the very start, means there is no prefix, and the path stays "/".
  if (at != std::string::npos && at > 0) {
    path = u.Path.substr(0, at);
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += "/";
  }
  u.SetPath(path);
  return ServerAddress(std::move(u));
}

}  // namespace

std::string cleanPath(std::string_view p) {
  std::string cleaned = util::CleanPath(p);
  // The second test keeps "/" from becoming "//".
  if (p.ends_with('/') && !cleaned.ends_with('/')) cleaned += '/';
  return cleaned;
}

// Works on a copy. The base path ends in "/" and path may begin with one; cleaning merges them, so
// "/apps/" and "/__login__" give "/apps/__login__".
std::string ServerAddress::AddPathArgs(std::string_view path, const QueryArgs& args) const {
  util::URL u = *this;
  u.SetPath(cleanPath(Path + std::string(path)));
  u.RawQuery = util::EncodeQuery(args);
  u.ForceQuery = false;
  return u.String();
}

std::string ServerAddress::Dashboard(std::string_view page, const QueryArgs& args) const {
  auto cfg = config::Config();
  const std::string dashboardPath = cfg ? cfg->Server.DashboardPath : std::string(config::kDefaultDashboardPath);
  util::URL route;
  // The added slash lets callers write "login" or "/login"; cleaning makes both "/login".
  route.Fragment = cleanPath("/" + std::string(page));
  // The route's own query follows the fragment: it belongs to the page, not
  // to the request the browser sends.
  std::string link = AddPathArgs(dashboardPath + "/", {}) + "#" + route.EscapedFragment();
  if (!args.empty()) link += "?" + util::EncodeQuery(args);
  return link;
}

// Emptying scheme, user, host and path on a copy makes Dashboard's link start at the dashboard
// path.
std::string ServerAddress::DashboardPath(std::string_view page, const QueryArgs& args) const {
  ServerAddress bare = *this;
  bare.Scheme.clear();
  bare.User.reset();
  bare.Host.clear();
  bare.SetPath("");
  return bare.Dashboard(page, args);
}

std::string ServerAddress::GetVariantConfigurePath(int64_t variantId, std::string_view overridesId) const {
  return AddPath(Sprintf("/__configure__/%d/%s/", variantId, overridesId));
}

std::string ServerAddress::Port() const {
  // The qualified name calls the base class; a plain Port() would call this method again without
  // end.
  std::string port = util::URL::Port();
  if (!port.empty()) return port;
  if (Scheme == "http") return "80";
  if (Scheme == "https") return "443";
  return {};
}

Result<ServerAddress> NewServerAddress() {
  auto cfg = config::Config();
  auto parsed = config::ParseServerAddress(cfg ? cfg->Server.Address : std::string());
  if (!parsed) return Unexpected(Errorf("Cannot parse Server.Address: %w", parsed.error()));
  return ServerAddress(std::move(*parsed));
}

Result<ServerAddress> NewServerAddressFromRequest(const IncomingRequest& req) {
  return NewServerAddressFromRequest(req.Target, req.Host, req.TLS, req.Header);
}

Result<ServerAddress> NewServerAddressFromRequest(std::string_view target, std::string_view host, bool tls,
                                                  const util::Header& header) {
  auto cfg = config::Config();
  // Tested before any header is read, so with this setting on the request has no influence on the
  // result.
  if (cfg && cfg->Server.AlwaysUseServerAddress) return NewServerAddress();

  auto parsed = util::ParseRequestURI(target.empty() ? std::string_view("/") : target);
  // A target that cannot be parsed counts as an empty URL, not as an error; scheme and host are
  // then filled in below. A target that is a full URL keeps its own.
  util::URL u = parsed ? *parsed : util::URL{};

  // A URL may hold commas: the last line is the one a proxy added.
  if (const auto hlx = header.Values("X-HLX-Request"); !hlx.empty() && !hlx.back().empty()) {
    return fromHLXRequest(hlx.back(), u.Path);
  }

  // The scheme must be settled before withPort runs, since it decides which port is the default
  // and gets dropped.
  if (u.Scheme.empty()) u.Scheme = tls ? "https" : "http";
  if (std::string proto = lastValue(header, "X-Forwarded-Proto"); !proto.empty()) {
    // Lower case is what isDefaultPort and VisitorOf compare with, so "HTTPS" must match too.
    for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    u.Scheme = std::move(proto);
  }
  if (u.Host.empty()) u.Host = host;

  std::string fh = lastValue(header, "X-Forwarded-Host");
  std::string fp = lastValue(header, "X-Forwarded-Port");
  if (!fh.empty()) {
    auto [host, port] = splitForwardedHost(fh);
    // X-Forwarded-Port wins over a port inside X-Forwarded-Host: "example.org:8080" with port
    // "443" under https gives "example.org".
    if (fp.empty()) fp = port;
    u.Host = withPort(host, u.Scheme, fp);
  } else if (!fp.empty()) {
    // The forwarded port is where the client connected; the Host header may
    // carry the port this server listens on behind the proxy.
    auto [host, port] = splitForwardedHost(u.Host);
    (void)port;
    // Host "example.org:3939" with forwarded port "443" under https becomes "example.org".
    u.Host = withPort(host, u.Scheme, fp);
  }
  u.User.reset();
  // From the request target's path nothing is kept: without X-HLX-Request no proxy prefix is
  // known.
  u.SetPath("/");
  u.RawQuery.clear();
  u.ForceQuery = false;
  u.Fragment.clear();
  u.RawFragment.clear();
  return ServerAddress(std::move(u));
}

// The result may view host or room, so both must outlive it. FromFrontProxy is reported as found
// in every case, even when the setting supplies the address.
Visitor VisitorOf(std::string_view target, std::string_view host, bool tls, std::string_view remoteAddr,
                  const util::Header& header, std::string& room) {
  const bool proxied = util::IsFrontProxy(remoteAddr);
  const Visitor own{host, tls ? "https" : "http", proxied};
  auto cfg = config::Config();
  if (!(cfg && cfg->Server.AlwaysUseServerAddress) && !proxied) return own;
  auto addr = NewServerAddressFromRequest(target, host, tls, header);
  // An error, an empty host or a scheme other than the two falls back to the connection's own
  // values, with room untouched.
  if (!addr || addr->Host.empty() || (addr->Scheme != "http" && addr->Scheme != "https")) return own;
  room = std::move(addr->Host);
  // Scheme views a literal, because addr and its strings end with this function; the host was
  // moved into the caller's room for the same reason.
  return {room, addr->Scheme == "https" ? "https" : "http", proxied};
}

}  // namespace halyard::locations
