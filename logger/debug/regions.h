// The table of debug-region names, registered with zqlog when this package
// is linked, and the numbers components take their region loggers for.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zqlog/debug_logger.h"

namespace halyard::logger::debug {

using zqlog::ProductRegion;

inline constexpr ProductRegion Config = 1;
inline constexpr ProductRegion AppVisibility = 2;
inline constexpr ProductRegion OAuth2 = 3;
inline constexpr ProductRegion LDAP = 4;
inline constexpr ProductRegion PAM = 5;
inline constexpr ProductRegion ProxyAuth = 6;
inline constexpr ProductRegion SAML = 7;
inline constexpr ProductRegion Services = 8;
inline constexpr ProductRegion Session = 9;
inline constexpr ProductRegion Proxy = 10;
inline constexpr ProductRegion ProxyTrace = 11;
inline constexpr ProductRegion RProc = 12;
inline constexpr ProductRegion Reports = 13;
inline constexpr ProductRegion Recipients = 14;
inline constexpr ProductRegion Worker = 15;
inline constexpr ProductRegion WorkerEvents = 16;
inline constexpr ProductRegion MailSender = 17;
inline constexpr ProductRegion Monitor = 18;
inline constexpr ProductRegion BaseURLRedirect = 19;
inline constexpr ProductRegion URLNormalization = 20;
inline constexpr ProductRegion AppReducer = 21;
inline constexpr ProductRegion JobSpool = 22;
inline constexpr ProductRegion Queue = 23;
inline constexpr ProductRegion SQLiteBackups = 24;
inline constexpr ProductRegion PyProc = 25;
inline constexpr ProductRegion GitProc = 26;
inline constexpr ProductRegion Cleanup = 27;
inline constexpr ProductRegion GracefulServer = 28;
inline constexpr ProductRegion JobSync = 29;
inline constexpr ProductRegion JobReaper = 30;
inline constexpr ProductRegion Launcher = 31;
inline constexpr ProductRegion LauncherClient = 32;
inline constexpr ProductRegion LauncherJobs = 33;
inline constexpr ProductRegion LauncherJobStatus = 34;
inline constexpr ProductRegion JobSession = 35;
inline constexpr ProductRegion JobFinalizer = 36;
inline constexpr ProductRegion JobKillOrders = 37;
inline constexpr ProductRegion TableauIntegration = 38;
inline constexpr ProductRegion Proc = 39;
inline constexpr ProductRegion Instrumentation = 40;
inline constexpr ProductRegion ProxyHeaders = 41;
inline constexpr ProductRegion OAuthIntegration = 42;
inline constexpr ProductRegion Permissions = 44;
inline constexpr ProductRegion ProductCheck = 45;
inline constexpr ProductRegion Buildpacks = 46;
inline constexpr ProductRegion Kubernetes = 47;

// Number to name, as registered.
const std::map<ProductRegion, std::string>& regionNames();

// Brings the enabled regions in line with a reloaded list, announcing each
// change at info in ascending region order. Unregistered numbers are ignored.
void SyncDebugLoggers(const std::vector<ProductRegion>& enabledRegions);

}  // namespace halyard::logger::debug
