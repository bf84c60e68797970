#include "config/addresses.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/configuration.h"
#include "config/datadirs.h"
#include "config/resolve_steps.h"
#include "project/project.h"
#include "services/cors/cors_helper.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/hostname.h"
#include "util/http_header.h"
#include "util/request_sanitizer.h"
#include "util/version.h"
#include "zqlog/logger.h"

namespace halyard::config {

namespace {

enum class encoding { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool shouldEscape(char c, encoding mode) {
  if (isAlnum(c)) return false;
  if (mode == encoding::host || mode == encoding::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case encoding::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case encoding::path: return c == '?';
        case encoding::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case encoding::queryComponent: return true;
        case encoding::fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == encoding::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, encoding mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && mode == encoding::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return Unexpected(Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
      }
      // In a host only "%25" (the zone separator) and non-ASCII bytes may be
      // escaped; anything else could smuggle a delimiter into the name.
      if (mode == encoding::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Unexpected(Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if ((mode == encoding::host || mode == encoding::zone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(c, mode)) {
      return Unexpected(Errorf("invalid character %q in host name", std::string(1, c)));
    }
    out += (c == '+' && mode == encoding::queryComponent) ? ' ' : c;
  }
  return out;
}

bool validEncoded(std::string_view s, encoding mode) {
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Unexpected(errors::New("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Unexpected(Errorf("invalid port %q after host", std::string(colonPort)));
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      HY_TRY_ASSIGN(std::string h1, unescape(host.substr(0, zone), encoding::host));
      HY_TRY_ASSIGN(std::string h2, unescape(host.substr(zone, close - zone), encoding::zone));
      HY_TRY_ASSIGN(std::string h3, unescape(host.substr(close), encoding::host));
      return h1 + h2 + h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Unexpected(Errorf("invalid port %q after host", std::string(colonPort)));
  }
  return unescape(host, encoding::host);
}

Status parseAuthority(URL& u, std::string_view authority) {
  size_t at = authority.rfind('@');
  HY_TRY_ASSIGN(u.Host, parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Unexpected(errors::New("invalid userinfo"));
  Userinfo ui;
  size_t colon = info.find(':');
  HY_TRY_ASSIGN(ui.Username, unescape(info.substr(0, colon), encoding::userPassword));
  if (colon != std::string_view::npos) {
    HY_TRY_ASSIGN(ui.Password, unescape(info.substr(colon + 1), encoding::userPassword));
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  return Ok();
}

// Splits off "scheme:"; a leading character that cannot start a scheme
// means there is none.
Status getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(errors::New("missing protocol scheme"));
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Ok();
    }
    break;
  }
  rest = raw;
  return Ok();
}

Status setPath(URL& u, std::string_view p) {
  HY_TRY_ASSIGN(u.Path, unescape(p, encoding::path));
  u.RawPath = escape(u.Path, encoding::path) == p ? "" : std::string(p);
  return Ok();
}

Status setFragment(URL& u, std::string_view f) {
  HY_TRY_ASSIGN(u.Fragment, unescape(f, encoding::fragment));
  u.RawFragment = escape(u.Fragment, encoding::fragment) == f ? "" : std::string(f);
  return Ok();
}

Result<URL> parse(std::string_view raw, bool viaRequest) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Unexpected(errors::New("invalid control character in URL"));
    }
  }
  if (raw.empty() && viaRequest) return Unexpected(errors::New("empty url"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest;
  HY_TRY(getScheme(raw, u.Scheme, rest));
  for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return Unexpected(errors::New("invalid URI for request"));
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Unexpected(errors::New("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    HY_TRY(parseAuthority(u, authority));
  } else if (!u.Scheme.empty() && rest.starts_with("/")) {
    u.OmitHost = true;
  }
  HY_TRY(setPath(u, rest));
  return u;
}

Error urlError(std::string_view raw, const Error& cause) {
  return Errorf("parse %q: %w", std::string(raw), cause);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

Status normalizeAddressSetting(zqlog::Logger& logger, std::string& setting, std::string_view name) {
  auto parsed = ParseServerAddress(setting);
  if (!parsed) return Unexpected(Errorf("Cannot parse %s: %w", name, parsed.error()));
  std::string written = parsed->String();
  if (written == setting) {
    logger.Infof("Using %s: %s", name, setting);
  } else {
    setting = written;
    logger.Infof("Using the normalized %s: %s", name, setting);
  }
  return Ok();
}

bool readable(const std::string& path) { return static_cast<bool>(validateFileReadable(path)); }

}  // namespace

std::string Userinfo::String() const {
  std::string s = escape(Username, encoding::userPassword);
  if (PasswordSet) s += ":" + escape(Password, encoding::userPassword);
  return s;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, encoding::path)) {
    auto p = unescape(RawPath, encoding::path);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, encoding::path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, encoding::fragment)) {
    auto f = unescape(RawFragment, encoding::fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, encoding::fragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) buf += User->String() + "@";
        if (!Host.empty()) buf += escape(Host, encoding::host);
      }
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    if (buf.empty()) {
      // A relative path whose first segment holds ':' would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) return std::string(host.substr(colon + 1));
  return {};
}

void URL::SetPath(std::string path) {
  Path = std::move(path);
  RawPath.clear();
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = parse(u, false);
  if (!parsed) return Unexpected(urlError(u, parsed.error()));
  if (hash == std::string_view::npos) return parsed;
  if (auto st = setFragment(*parsed, raw.substr(hash + 1)); !st) return Unexpected(urlError(raw, st.error()));
  return parsed;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  auto parsed = parse(raw, true);
  if (!parsed) return Unexpected(urlError(raw, parsed.error()));
  return parsed;
}

std::string QueryEscape(std::string_view s) { return escape(s, encoding::queryComponent); }

std::string EncodeQuery(const QueryArgs& args) {
  std::string out;
  for (const auto& [name, values] : args) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

Result<URL> ParseServerAddress(std::string_view text) {
  if (text.empty()) return Unexpected(errors::New("server address cannot be empty"));
  HY_TRY_ASSIGN(URL u, ParseURL(text));
  if (u.Scheme.empty() || u.Host.empty()) {
    return Unexpected(errors::New(
        "server address must specify a URL containing protocol and host such as 'https://halyard.example.com/'"));
  }
  if (!u.Fragment.empty() || text.find('#') != std::string_view::npos) {
    return Unexpected(errors::New("server address must not contain a URL fragment"));
  }
  if (!u.RawQuery.empty() || u.ForceQuery) {
    return Unexpected(errors::New("server address must not specify URL query arguments"));
  }
  if (u.Path.empty() || u.Path.back() != '/') {
    std::string p = u.Path + "/";
    if (!u.RawPath.empty()) u.RawPath += "/";
    u.Path = std::move(p);
  }
  return u;
}

Result<std::string> getNodeName() {
  if (const char* v = std::getenv("KELBROOK_HALYARD_NODE_NAME"); v != nullptr) return std::string(v);
  return util::Hostname();
}

bool NormalizeDashboardPath(Configuration& c) {
  std::string before = c.Server.DashboardPath;
  std::string p(trimBlanks(before));
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  if (p.back() == '/') p = util::CleanPath(p);
  c.Server.DashboardPath = p;
  return p != before;
}

bool HasCustomDashboardPath(const Configuration& c) { return c.Server.DashboardPath != kDefaultDashboardPath; }

std::shared_ptr<services::cors::CORSHelper> CORSHelper(const Configuration& c) {
  return services::cors::NewCORSHelper(zqlog::DefaultLogger(), c.Server.NodeName, c.HTTP.Listen, c.HTTPS.Listen,
                                       c.Server.Address, c.CORS.AllowOrigins);
}

Status resolveServerAddress(Configuration& c) {
  auto& logger = *c.Logger();
  auto& s = c.Server;
  if (s.AlwaysUseServerAddress && s.Address.empty()) {
    return Unexpected(errors::New("Server.AlwaysUseServerAddress requires Server.Address to be set"));
  }
  if (!s.Address.empty()) {
    HY_TRY(normalizeAddressSetting(logger, s.Address, "Server.Address"));
  } else if (project::EngineEdition()) {
    logger.Warnf("Server.Address is not configured. Some types of content need this configuration to construct "
                 "self-referential URLs.");
  } else {
    logger.Warnf("Server.Address is not configured. An address enables features that direct your users back to this "
                 "server, such as email messages with links to your content.");
    if (c.Python.Enabled) {
      logger.Warnf("Server.Address is not configured. Certain types of Python content, including Dash and Flask "
                   "applications, may be unable to load their resources.");
    }
  }
  if (!s.EnvAddress.empty()) {
    HY_TRY(normalizeAddressSetting(logger, s.EnvAddress, "Server.EnvAddress"));
  } else if (!s.Address.empty()) {
    s.EnvAddress = s.Address;
    logger.Infof("Using an inherited Server.EnvAddress: %s", s.EnvAddress);
  }
  return Ok();
}

void warnOnInsecureSessions(Configuration& c) {
  auto& logger = *c.Logger();
  constexpr int64_t kDay = int64_t{24} * 3600 * 1000000000;
  constexpr int64_t kEightHours = int64_t{8} * 3600 * 1000000000;
  const halyard::Duration lifetime = c.Authentication.Lifetime.Get();
  const halyard::Duration inactivity = c.Authentication.Inactivity.Get();
  if (lifetime.ns > kDay) {
    logger.Warnf("Warning: The period currently allowed by Authentication.Lifetime of %s is considered too long. For "
                 "increased security, you should reduce this to 24 hours or less.",
                 DurationString(lifetime));
  }
  const halyard::Duration limit(std::min(kEightHours, lifetime.ns / 3));
  if (inactivity.ns == 0) {
    logger.Warnf("Warning: Authentication.Inactivity is not configured.  For increased security, the recommended value "
                 "is %s or less.",
                 DurationString(limit));
  } else if (inactivity > limit) {
    logger.Warnf("Warning: The period currently allowed by Authentication.Inactivity of %s is considered too long.  For "
                 "increased security, the recommended value is %s or less.",
                 DurationString(inactivity), DurationString(limit));
  }
}

Status resolveDockhandSettings(Configuration& c) {
  auto& logger = *c.Logger();
  auto& s = c.Server;
  const bool proxy = c.Authentication.Provider.Name() == "proxy";
  const std::string_view floorText = proxy ? "0.8.7" : "0.8.3";
  HY_TRY_ASSIGN(util::Version floor, util::NewVersion(floorText));
  if (!s.MinDockhandVersion.IsSet()) {
    HY_TRY(s.MinDockhandVersion.Set(floorText));
  } else if (util::CompareVersions(s.MinDockhandVersion.Parsed(), floor) < 0) {
    HY_TRY(s.MinDockhandVersion.Set(floorText));
    if (proxy) {
      logger.Infof("Server.MinDockhandVersion is configured to a version lower than the version needed by proxy "
                   "authentication. Setting Server.MinDockhandVersion to '%s'",
                   floorText);
    } else {
      logger.Infof("Server.MinDockhandVersion is configured to a version lower than the version supported by Orvane "
                   "Halyard. Setting Server.MinDockhandVersion to '%s'",
                   floorText);
    }
  }
  if (s.MaxDockhandVersion.IsSet() &&
      util::CompareVersions(s.MaxDockhandVersion.Parsed(), s.MinDockhandVersion.Parsed()) < 0) {
    return Unexpected(errors::New("Server.MinDockhandVersion may not be higher than Server.MaxDockhandVersion"));
  }
  logger.Infof("Server.MinDockhandVersion resolved to %s", s.MinDockhandVersion.String());
  if (s.MaxDockhandVersion.IsSet()) logger.Infof("Server.MaxDockhandVersion resolved to %s", s.MaxDockhandVersion.String());
  return Ok();
}

Status resolveProxyAuthSettings(Configuration& c) {
  auto& p = c.ProxyAuth;
  std::string* headers[] = {&p.UniqueIdHeader, &p.UsernameHeader, &p.FirstNameHeader, &p.LastNameHeader,
                            &p.EmailHeader,    &p.RoleHeader,     &p.GroupsHeader};
  for (std::string* h : headers) *h = util::CanonicalMIMEHeaderKey(*h);
  if (c.Authentication.Provider.Name() != "proxy") return Ok();

  if (!p.UniqueIdHeader.empty() && p.UsernameHeader.empty() && p.EmailHeader.empty()) {
    return Unexpected(errors::New(
        "one of ProxyAuth.UsernameHeader or ProxyAuth.EmailHeader must be configured when Proxy.UniqueIDHeader is configured"));
  }
  if (p.UniqueIdHeader.empty() && p.UsernameHeader.empty()) {
    return Unexpected(errors::New("ProxyAuth.UsernameHeader is required when Proxy.UniqueIDHeader is not configured"));
  }
  if (!p.GroupsHeaderSeparator.empty() && p.GroupsHeader.empty()) {
    return Unexpected(errors::New("ProxyAuth.GroupsHeaderSeparator requires ProxyAuth.GroupsHeader to be configured"));
  }
  if (!p.GroupsHeader.empty() && !c.Authorization.UserGroups) {
    return Unexpected(errors::New("Authorization.UserGroups is required when ProxyAuth.GroupsHeader is set"));
  }
  if (p.GroupsHeader.empty() && p.GroupsAutoProvision) {
    return Unexpected(errors::New("ProxyAuth.GroupsHeader is required when ProxyAuth.GroupsAutoProvision is enabled"));
  }
  // Content must never see the identities the proxy asserts.
  for (std::string* h : headers) {
    if (!h->empty()) util::DefaultRequestSanitizer().AddHeader(*h);
  }
  return Ok();
}

void resolveRobots(Configuration& c) {
  auto& s = c.Server;
  if (s.Robots.empty()) return;
  auto& logger = *c.Logger();
  if (auto st = validateFileReadable(s.Robots); !st) {
    logger.Warnf("Server.Robots: %s validation failed: %s", s.Robots, st.error());
    s.Robots = project::Path("assets/robots.txt");
  }
  logger.Infof("Using Server.Robots: %s", s.Robots);
}

void resolveBranding(Configuration& c) {
  auto& b = c.Branding;
  if (!b.Enabled) {
    b.Logo.clear();
    b.Favicon.clear();
    b.DisplayName.clear();
    return;
  }
  auto& logger = *c.Logger();
  if (b.DisplayName.empty()) {
    logger.Warnf("Warning: Branding.Enabled is true but DisplayName is not present, \"Orvane Halyard\" will keep "
                 "showing in platform messaging.");
  }
  if (b.Logo.empty()) {
    logger.Warnf("Warning: Branding.Enabled is true but Branding.Logo is not present; using default.");
  } else if (!readable(b.Logo)) {
    logger.Warnf("Warning: Branding.Logo file cannot be read; using default.");
    b.Logo.clear();
  }
  if (b.Favicon.empty()) {
    logger.Warnf("Warning: Branding.Enabled is true but Branding.Favicon is not present; using default.");
  } else if (!readable(b.Favicon)) {
    logger.Warnf("Warning: Branding.Favicon file cannot be read; using default.");
    b.Favicon.clear();
  }
}

void resolveCORS(Configuration& c) {
  if (!c.CORS.Enabled) return;
  if (auto st = CORSHelper(c)->Validate(); !st) {
    c.CORS.Enabled = false;
    c.Logger()->Warnf("Warning: Disabling CORS due to invalid configuration: %s", st.error());
  }
}

}  // namespace halyard::config
