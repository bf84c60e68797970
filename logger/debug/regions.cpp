/*
 * Keeps the number-to-name table of the debug regions and switches regions on and off to follow a
 * list. A static initializer at the end registers the table with zqlog, so no call from the
 * program is needed. SyncDebugLoggers later walks the regions zqlog reports, not the list it is
 * given, and touches just those whose state differs.
 */
#include "logger/debug/regions.h"

#include <algorithm>

#include "zqlog/logger.h"

namespace halyard::logger::debug {

// Built on the first call, so the initializer below can use it whatever order other objects are
// initialized in. A new constant in the header needs a row here too, or it has no name to
// register. Number 43 has neither a constant nor a row.
const std::map<ProductRegion, std::string>& regionNames() {
  static const std::map<ProductRegion, std::string> names = {
      {Config, "config"},
      {AppVisibility, "app-visibility"},
      {OAuth2, "oauth2"},
      {LDAP, "ldap"},
      {PAM, "pam"},
      {ProxyAuth, "proxy-auth"},
      {SAML, "saml"},
      {Services, "services"},
      {Session, "session"},
      {Proxy, "proxy"},
      {ProxyTrace, "proxy-trace"},
      {RProc, "rproc"},
      {Reports, "reports"},
      {Recipients, "recipients"},
      {Worker, "worker"},
      {WorkerEvents, "worker-events"},
      {MailSender, "mail-sender"},
      {Monitor, "monitor"},
      {BaseURLRedirect, "base-url-redirect"},
      {URLNormalization, "url-normalization"},
      {AppReducer, "app-reducer"},
      {JobSpool, "job-spool"},
      {Queue, "queue"},
      {SQLiteBackups, "sqlite-backups"},
      {PyProc, "pyproc"},
      {GitProc, "gitproc"},
      {Cleanup, "cleanup"},
      {GracefulServer, "graceful-server"},
      {JobSync, "job-sync"},
      {JobReaper, "job-reaper"},
      {Launcher, "launcher"},
      {LauncherClient, "launcher-client"},
      {LauncherJobs, "launcher-jobs"},
      {LauncherJobStatus, "launcher-job-status"},
      {JobSession, "job-session"},
      {JobFinalizer, "job-finalizer"},
      {JobKillOrders, "job-kill-orders"},
      {TableauIntegration, "tableau-integration"},
      {Proc, "proc"},
      {Instrumentation, "instrumentation"},
      {ProxyHeaders, "proxy-headers"},
      {OAuthIntegration, "oauth-integration"},
      {Permissions, "permissions"},
      {ProductCheck, "product-check"},
      {Buildpacks, "buildpacks"},
      {Kubernetes, "kubernetes"},
  };
  return names;
}

// With regions 4 and 5 on and a list of 1 and 4, region 1 is enabled, 4 is left alone and 5 is
// disabled, which gives two log entries. An empty list disables whatever is on.
void SyncDebugLoggers(const std::vector<ProductRegion>& enabledRegions) {
  std::vector<ProductRegion> regions = zqlog::Regions();
  std::sort(regions.begin(), regions.end());
  auto logger = zqlog::DefaultLogger();
  for (ProductRegion r : regions) {
    bool wanted = std::find(enabledRegions.begin(), enabledRegions.end(), r) != enabledRegions.end();
    bool on = zqlog::Enabled(r);
    if (wanted && !on) {
      zqlog::Enable(r);
      logger->Infof("Debug logging is now enabled for area: %s", zqlog::RegionName(r));
    } else if (!wanted && on) {
      zqlog::Disable(r);
      logger->Infof("Debug logging is now disabled for area: %s", zqlog::RegionName(r));
    }
  }
}

}  // namespace halyard::logger::debug

// Registration at start-up. The build forces this object into every program
// that links the package (it references this symbol), so the table is there
// even when a program only looks regions up by name.
extern "C" const int halyard_logger_debug_regions = [] {
  halyard::zqlog::RegisterRegions(halyard::logger::debug::regionNames());
  return 1;
}();
