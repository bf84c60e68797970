#include "config/defaults.h"

#include <cstdlib>
#include <string_view>

#include "config/addresses.h"
#include "config/record_gen.h"
#include "project/project.h"

namespace halyard::config {

std::string TempDirDefault() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

// Authentication providers and accounts: Authentication, OAuth2, SAML,
// Password, LDAP, PAM, ProxyAuth, Authorization, Bootstrap, Nameservice.

std::string GoogleOIDCIssuer() {
  // The issuer is the origin of the authorisation endpoint.
  constexpr std::string_view kAuthURL = "https://accounts.google.com/o/oauth2/auth";
  const auto host = kAuthURL.find("://") + 3;
  return std::string(kAuthURL.substr(0, kAuthURL.find('/', host)));
}

// Server, Client, HTTP, HTTPS, HTTPRedirect, CORS, Branding,
// TableauIntegration, EarlyAccess, UserPreview, GalleryFeed, Database,
// SQLite, Postgres.

std::string RobotsDefault() { return project::Path("assets/robots.txt"); }

bool HasteDefault() {
  const char* v = std::getenv("KELBROOK_HALYARD_HASTE");
  const bool on = v != nullptr && std::string_view(v) == "enabled";
  ::unsetenv("KELBROOK_HALYARD_HASTE");
  return on;
}

std::string NodeNameDefault() {
  // A computed default cannot fail: an unreadable host name leaves the
  // name empty.
  return getNodeName().value_or(std::string());
}


// Applications, Scheduler, Jobs, Launcher, Kubernetes, Mount, Buildpacks,
// ExecutionEnvironments.

std::string TakeEnvDefault(const char* name, const char* unset) {
  const char* v = std::getenv(name);
  std::string out = v != nullptr ? std::string(v) : std::string(unset);
  ::unsetenv(name);
  return out;
}

std::string LauncherHalyardDirDefault() {
  const bool set = std::getenv("KUBERNETES_HALYARD_DIR") != nullptr;
  std::string dir = TakeEnvDefault("KUBERNETES_HALYARD_DIR");
  return set ? dir : project::ProjectRoot();
}

void SetSchedulerUnset(SchedulerConfig& c) {
  const Duration unsetSpan(InvalidDuration);
  const ByteSize unsetSize(-1);
  for (int64_t* n : {&c.MaxProcesses, &c.MinProcesses, &c.MaxConnsPerProcess, &c.MinProcessesLimit,
                     &c.MaxProcessesLimit, &c.AMDGPULimit, &c.MaxAMDGPULimit, &c.NvidiaGPULimit,
                     &c.MaxNvidiaGPULimit}) {
    *n = -1;
  }
  for (double* f : {&c.LoadFactor, &c.CPURequest, &c.CPULimit, &c.MaxCPURequest, &c.MaxCPULimit}) *f = -1.0;
  for (Duration* d : {&c.InitTimeout, &c.IdleTimeout, &c.TerminationTimeout, &c.ConnectionTimeout,
                      &c.ReadTimeout}) {
    *d = unsetSpan;
  }
  for (ByteSize* b : {&c.MemoryRequest, &c.MemoryLimit, &c.MaxMemoryRequest, &c.MaxMemoryLimit}) *b = unsetSize;
}

Status SeedServerSchedulers(std::map<std::string, SchedulerConfig>& entries) {
  entries.clear();
  SchedulerConfig base{};
  HY_TRY(ApplyDefaults(base));
  entries.emplace("", base);
  for (const char* mode : {"api", "python-api", "python-dash", "python-gradio", "python-fastapi", "jupyter-voila",
                           "tensorflow-saved-model", "python-bokeh", "python-panel"}) {
    SchedulerConfig e{};
    SetSchedulerUnset(e);
    e.MaxConnsPerProcess = 50;
    e.LoadFactor = 0.2;
    e.IdleTimeout = Duration(std::string_view(mode) == "python-dash" ? halyard::Duration(std::chrono::seconds(300))
                                                                      : halyard::Duration(std::chrono::seconds(120)));
    entries.emplace(mode, e);
  }
  return Ok();
}

}  // namespace halyard::config
