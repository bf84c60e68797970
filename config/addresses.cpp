/*
 * Checks and normalizes groups of settings in a Configuration, writing the results back in place.
 * Steps that return a Status stop on a setting the server can't run with; the void steps log a
 * warning, and the robots, branding and CORS ones then fall back or switch the feature off.
 * ParseServerAddress does the URL checks for both address settings. CORSHelper reads
 * Server.Address as it stands, so resolveCORS judges the normalized address only when
 * resolveServerAddress ran before it. The Dockhand and proxy steps branch on the authentication
 * provider, which must be set by then. The proxy step also registers headers with the shared
 * request sanitizer.
 */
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

// Strips spaces only; a tab stays part of the text. The result is a view into the argument, so the
// caller's string must outlive it.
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

// Drops the reason for a failure; resolveRobots calls validateFileReadable itself because it logs
// that reason.
bool readable(const std::string& path) { return static_cast<bool>(validateFileReadable(path)); }

}  // namespace

Result<util::URL> ParseServerAddress(std::string_view text) {
  if (text.empty()) return Unexpected(errors::New("server address cannot be empty"));
  HY_TRY_ASSIGN(util::URL u, util::ParseURL(text));
  if (u.Scheme.empty() || u.Host.empty()) {
    return Unexpected(errors::New(
        "server address must specify a URL containing protocol and host such as 'https://halyard.example.com/'"));
  }
  // A bare "#" at the end parses to an empty Fragment, so the raw text is searched as well.
  if (!u.Fragment.empty() || text.find('#') != std::string_view::npos) {
    return Unexpected(errors::New("server address must not contain a URL fragment"));
  }
  // ForceQuery covers an address that ends in "?" with nothing after it, where RawQuery is empty.
  if (!u.RawQuery.empty() || u.ForceQuery) {
    return Unexpected(errors::New("server address must not specify URL query arguments"));
  }
  if (u.Path.empty() || u.Path.back() != '/') {
    std::string p = u.Path + "/";
    // RawPath is the escaped spelling of Path and is only set when the two differ in more than the
    // default escaping. It must gain the same slash, or it would no longer match Path and the
    // escaping would be lost when the URL is printed.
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
  // The untrimmed text stays in before, so that a change made by trimming alone is also reported.
  std::string p(trimBlanks(before));
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  // Only a path ending in "/" is cleaned: " dash/ " becomes "/dash/" and then "/dash", while
  // "/a//b" keeps its double slash. The insert above guarantees at least one character, so back()
  // is valid even for an empty setting, which ends up as "/".
  if (p.back() == '/') p = util::CleanPath(p);
  c.Server.DashboardPath = p;
  return p != before;
}

// The comparison is exact, so "/halyard/" counts as custom until NormalizeDashboardPath has
// reduced it to the default.
bool HasCustomDashboardPath(const Configuration& c) { return c.Server.DashboardPath != kDefaultDashboardPath; }

std::shared_ptr<services::cors::CORSHelper> CORSHelper(const Configuration& c) {
  return services::cors::NewCORSHelper(zqlog::DefaultLogger(), c.Server.NodeName, c.HTTP.Listen, c.HTTPS.Listen,
                                       c.Server.Address, c.CORS.AllowOrigins);
}

// Server.Address comes first so that an empty EnvAddress inherits the normalized form. An
// EnvAddress that fails to parse still leaves Server.Address normalized.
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
    // Reached only outside the engine edition, which gets the single warning above.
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

// Only logs; neither duration is changed.
void warnOnInsecureSessions(Configuration& c) {
  auto& logger = *c.Logger();
  // The int64_t operand comes first so that the whole product is computed in 64 bits; the
  // nanosecond counts don't fit in 32.
  constexpr int64_t kDay = int64_t{24} * 3600 * 1000000000;
  constexpr int64_t kEightHours = int64_t{8} * 3600 * 1000000000;
  const halyard::Duration lifetime = c.Authentication.Lifetime.Get();
  const halyard::Duration inactivity = c.Authentication.Inactivity.Get();
  if (lifetime.ns > kDay) {
    logger.Warnf("Warning: The period currently allowed by Authentication.Lifetime of %s is considered too long. For "
                 "increased security, you should reduce this to 24 hours or less.",
                 DurationString(lifetime));
  }
  // The advised inactivity is a third of the lifetime, capped at eight hours: 12 hours gives 4,
  // and 48 hours gives 8 rather than 16. A value equal to the limit passes without a warning.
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

// Raises the minimum version to a floor that depends on the provider. An unset minimum takes the
// floor without the notice that a configured, lower one gets.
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
  // Compared after the minimum was raised, so under proxy authentication a maximum of 0.8.5 is
  // refused even if no minimum was configured.
  if (s.MaxDockhandVersion.IsSet() &&
      util::CompareVersions(s.MaxDockhandVersion.Parsed(), s.MinDockhandVersion.Parsed()) < 0) {
    return Unexpected(errors::New("Server.MinDockhandVersion may not be higher than Server.MaxDockhandVersion"));
  }
  logger.Infof("Server.MinDockhandVersion resolved to %s", s.MinDockhandVersion.String());
  if (s.MaxDockhandVersion.IsSet()) logger.Infof("Server.MaxDockhandVersion resolved to %s", s.MaxDockhandVersion.String());
  return Ok();
}

// Canonical header names are written for every provider; the checks and the sanitizer registration
// apply to "proxy" alone.
Status resolveProxyAuthSettings(Configuration& c) {
  auto& p = c.ProxyAuth;
  std::string* headers[] = {&p.UniqueIdHeader, &p.UsernameHeader, &p.FirstNameHeader, &p.LastNameHeader,
                            &p.EmailHeader,    &p.RoleHeader,     &p.GroupsHeader};
  // The array holds pointers into ProxyAuth, so this rewrites the settings themselves. The
  // comparison with the secret header below relies on both sides being canonical.
  for (std::string* h : headers) *h = util::CanonicalMIMEHeaderKey(*h);
  p.SharedSecretHeader = util::CanonicalMIMEHeaderKey(p.SharedSecretHeader);
  if (c.Authentication.Provider.Name() != "proxy") return Ok();

  if (!p.UniqueIdHeader.empty() && p.UsernameHeader.empty() && p.EmailHeader.empty()) {
    return Unexpected(errors::New(
        "one of ProxyAuth.UsernameHeader or ProxyAuth.EmailHeader must be configured when Proxy.UniqueIDHeader is configured"));
  }
  // An email header can stand in for the username header only when a unique id header is
  // configured.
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
  // Without the secret any process that reaches the server could name a
  // user: header authentication has no mode that trusts an address alone.
  if (p.SharedSecretHeader.empty()) {
    return Unexpected(errors::New("ProxyAuth.SharedSecretHeader must be set for proxy authentication"));
  }
  // Unset identity headers can't match here, since the secret header is known to be non-empty by
  // now.
  for (const std::string* h : headers) {
    if (*h == p.SharedSecretHeader) {
      return Unexpected(Errorf("ProxyAuth.SharedSecretHeader %s is also configured as an identity header", *h));
    }
  }
  // Content must never see the identities the proxy asserts, nor the secret
  // it proves itself with.
  for (std::string* h : headers) {
    // Registration waits until every check has passed, so a refused configuration adds nothing to
    // the shared sanitizer.
    if (!h->empty()) util::DefaultRequestSanitizer().AddHeader(*h);
  }
  util::DefaultRequestSanitizer().AddHeader(p.SharedSecretHeader);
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

// An empty Logo or Favicon stands for the default, which is why an unreadable file is handled by
// clearing its setting. With branding off all three values are cleared, even valid ones.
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

// An invalid CORS setup turns the feature off instead of returning an error to the caller.
void resolveCORS(Configuration& c) {
  if (!c.CORS.Enabled) return;
  if (auto st = CORSHelper(c)->Validate(); !st) {
    c.CORS.Enabled = false;
    c.Logger()->Warnf("Warning: Disabling CORS due to invalid configuration: %s", st.error());
  }
}

}  // namespace halyard::config
