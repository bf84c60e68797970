// Computed defaults of the catalogue (values taken from the environment and
// the installation), called by the generated ApplyCatalogueDefaults.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::config {

// $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDirDefault();

// Authentication providers and accounts: Authentication, OAuth2, SAML,
// Password, LDAP, PAM, ProxyAuth, Authorization, Bootstrap, Nameservice.

// The issuer of Google's OpenID Connect service: the scheme and host of its
// OAuth 2.0 authorisation endpoint, without the path.
std::string GoogleOIDCIssuer();

// Server, Client, HTTP, HTTPS, HTTPRedirect, CORS, Branding,
// TableauIntegration, EarlyAccess, UserPreview, GalleryFeed, Database,
// SQLite, Postgres.

// The robots.txt shipped in the installation's assets directory.
std::string RobotsDefault();

// Whether KELBROOK_HALYARD_HASTE is exactly "enabled". The variable is removed
// from the environment so that no child process inherits it; only the first
// call after it was set sees it.
bool HasteDefault();

// KELBROOK_HALYARD_NODE_NAME when it is set, even to the empty text;
// otherwise the host name (empty when the host name cannot be read).
std::string NodeNameDefault();


// Applications, Scheduler, Jobs, Launcher, Kubernetes, Mount, Buildpacks,
// ExecutionEnvironments.

struct SchedulerConfig;

// The variable's value when it is set, even to the empty text, else `unset`.
// The variable is removed so that no content process inherits it; only the
// first call after it was set sees it.
std::string TakeEnvDefault(const char* name, const char* unset = "");

// KUBERNETES_HALYARD_DIR when it is set (removed as above), else the
// installation root.
std::string LauncherHalyardDirDefault();

// A scheduler duration that is not set (999999 hours): the server-wide
// entry's value applies.
inline constexpr halyard::Duration InvalidDuration{int64_t{999999} * 3600 * 1000000000};

// Marks every field of a scheduler entry as not set: -1 for counts and
// sizes, -1.0 for numbers, InvalidDuration for durations. This is how the
// template of new per-mode entries starts.
void SetSchedulerUnset(SchedulerConfig& c);

// Replaces `entries` with the server's seeded entries: the server-wide one
// (empty name, catalogue defaults) and one per content mode that overrides
// only connections, load factor and idle time.
Status SeedServerSchedulers(std::map<std::string, SchedulerConfig>& entries);

}  // namespace halyard::config
