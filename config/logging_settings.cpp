/*
 * Turns the logging settings into destinations, levels and debug regions. ServiceLogOptions
 * describes the service logger and InitContentLogger builds the separate content logger, which
 * ContentLogger later hands out. ValidateLogFormats reduces each destination to a key, so that
 * different spellings of one target can be compared. ParseLoggingAliases turns the Logging
 * switches of single features into region names in Debug.Log, and ResolveDebug lowers the service
 * log's threshold when its caller passes enabled regions.
 */
#include "config/logging_settings.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "config/configuration.h"
#include "config/datadirs.h"
#include "logger/debug/regions.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "zqlog/level.h"
#include "zqlog/output.h"

namespace halyard::config {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// STDOUT, STDERR or FILE for a destination text.
std::string outputTypeOf(std::string_view text) {
  std::string u = upper(text);
  if (u == zqlog::LogOutputStdout || u == zqlog::LogOutputStderr || u == zqlog::LogOutputFile) return u;
  return std::string(zqlog::LogOutputFile);
}

// The destination key of the format check. The service log's own value is
// never read as "SERVICE", which would refer to itself.
std::string destinationKey(const LoggingConfig& l, std::string_view value, bool followService = true) {
  // The recursive call passes false, so the lookup goes one step at most. With a ServiceLog of
  // "/l/s.log", the value "service" gives the key "/l/s.log".
  if (followService && util::EqualFoldASCII(value, "SERVICE")) return destinationKey(l, l.ServiceLog, false);
  std::string u = upper(value);
  if (u == zqlog::LogOutputStdout || u == zqlog::LogOutputStderr) return u;
  if (u == zqlog::LogOutputDefault || u.empty()) return std::string(zqlog::LogOutputStderr);
  // Paths are resolved so that "/l/a.log" and "/l/../l/a.log" fall under one key.
  return resolvePath(value);
}

}  // namespace

std::string ServiceLogOutputType(const LoggingConfig& l) { return outputTypeOf(l.ServiceLog); }

zqlog::LoggerOptionsImpl ServiceLogOptions(const LoggingConfig& l) {
  const std::string defaultFile(zqlog::DefaultServerLogFile);
  zqlog::OutputDest dest;
  // The comparison is exact: "default" in lower case goes to the other branch and is taken as a
  // file name.
  if (l.ServiceLog == "DEFAULT") {
    dest = {zqlog::LogOutputType(zqlog::LogOutputFile), defaultFile, defaultFile};
  } else {
    std::string type = ServiceLogOutputType(l);
    // Only a file destination has a path; for STDOUT and STDERR it stays empty, while the default
    // file is passed along in each case.
    dest = {zqlog::LogOutputType(type), type == zqlog::LogOutputFile ? resolvePath(l.ServiceLog) : std::string(),
            defaultFile};
  }
  return zqlog::LoggerOptionsImpl{{dest}, l.ServiceLogLevel, l.ServiceLogFormat};
}

bool WriteAuditLogs(const LoggingConfig& l) { return l.AuditLog != "DEFAULT"; }

bool ContentLogEnabled(const LoggingConfig& l) { return !l.ContentLog.empty(); }

Status ValidateLogFormats(const LoggingConfig& l) {
  struct use {
    std::string setting;
    std::string format;
  };
  std::map<std::string, std::vector<use>> byKey;
  // Uses are added in the order service, audit, content, so the service log comes first in a
  // message whenever it is part of the conflict.
  byKey[destinationKey(l, l.ServiceLog, false)].push_back({"Logging.ServiceLog", l.ServiceLogFormat.String()});
  // An audit log of "DEFAULT" writes no log lines, so its format cannot clash with another.
  if (l.AuditLog != "DEFAULT") {
    byKey[destinationKey(l, l.AuditLog)].push_back({"Logging.AuditLog", l.AuditLogFormat.String()});
  }
  if (!l.ContentLog.empty()) {
    byKey[destinationKey(l, l.ContentLog)].push_back({"Logging.ContentLog", l.ContentLogFormat.String()});
  }
  for (const auto& [key, uses] : byKey) {
    // Comparing with the first use is enough: if all formats equal the first, they equal one
    // another. The map is sorted by key, so the same settings report the same conflict each time.
    for (size_t i = 1; i < uses.size(); i++) {
      if (uses[i].format == uses[0].format) continue;
      return Unexpected(Errorf("log format conflict: %s (%s) and %s (%s) both target %q but use different formats",
                               uses[0].setting, uses[0].format, uses[i].setting, uses[i].format, key));
    }
  }
  return Ok();
}

bool ResolveDebug(LoggingConfig& l, const std::vector<zqlog::ProductRegion>& enabledRegions) {
  if (enabledRegions.empty()) return false;
  // Levels grow with verbosity, so TRACE and DEBUG are left alone and ERROR, WARN or INFO are
  // raised.
  if (zqlog::getLevel(l.ServiceLogLevel) >= zqlog::Level::Debug) return false;
  l.ServiceLogLevel = zqlog::LogLevel(zqlog::LogLevelDebug);
  return true;
}

Status Configuration::InitContentLogger() {
  // contentLogger_ is left unset here and in the SERVICE case below; ContentLogger relies on that
  // to tell the cases apart.
  if (Logging.ContentLog.empty()) return Ok();
  if (util::EqualFoldASCII(Logging.ContentLog, "SERVICE")) {
    Logger()->Infof("Writing content process logs to the service log (%s, %s format).", ServiceLogOutputType(Logging),
                    Logging.ServiceLogFormat.String());
    return Ok();
  }
  const std::string type = outputTypeOf(Logging.ContentLog);
  zqlog::LoggerOptionsImpl options{
      {zqlog::OutputDest{zqlog::LogOutputType(type),
                         type == zqlog::LogOutputFile ? resolvePath(Logging.ContentLog) : std::string(), ""}},
      zqlog::LogLevel(zqlog::LogLevelInfo), Logging.ContentLogFormat};
  // The content category has no fall-back file: a bad destination is fatal.
  auto built = zqlog::NewLoggerImpl(options, *zqlog::NewOutputLogBuilder(zqlog::CategoryContent, ""));
  if (!built) return Unexpected(Errorf("unable to initialize content logging: %w", built.error()));
  contentLogger_ = std::move(*built);
  Logger()->Infof("Writing content process logs in %s format to %s.", Logging.ContentLogFormat.String(), type);
  return Ok();
}

std::shared_ptr<zqlog::Logger> Configuration::ContentLogger(std::shared_ptr<zqlog::Logger> serviceLogger,
                                                           const zqlog::Fields& fields) const {
  if (contentLogger_) return fields.empty() ? contentLogger_ : contentLogger_->WithFields(fields);
  // The service logger is returned as it is, without the fields. The null below means that content
  // output has no logger: the log is off, or InitContentLogger has not succeeded for its
  // destination.
  if (util::EqualFoldASCII(Logging.ContentLog, "SERVICE")) return serviceLogger;
  return nullptr;
}

void Configuration::addDebugRegion(const std::string& name) {
  if (name.empty()) return;
  const auto& items = Debug.Log.Get();
  // The list may already hold the name from the configuration or an earlier call, so repeated
  // parsing adds no duplicates.
  if (std::find(items.begin(), items.end(), name) != items.end()) return;
  // Names come from the region table, so they always parse.
  (void)Debug.Log.UnmarshalText(name);
}

void Configuration::enablePublicFeatureLogging() {
  if (TableauIntegration.Logging) addDebugRegion(zqlog::RegionName(logger::debug::TableauIntegration));
  if (Server.ProxyHeaderLogging) addDebugRegion(zqlog::RegionName(logger::debug::ProxyHeaders));
}

void Configuration::enableLoggingAuth() {
  // The LDAP entries share one region, so a single entry with Logging on is enough.
  const bool ldap = std::any_of(LDAP.begin(), LDAP.end(), [](const auto& e) { return e.second.Logging; });
  if (ldap) addDebugRegion(zqlog::RegionName(logger::debug::LDAP));
  if (ProxyAuth.Logging) addDebugRegion(zqlog::RegionName(logger::debug::ProxyAuth));
  if (PAM.Logging) addDebugRegion(zqlog::RegionName(logger::debug::PAM));
  if (OAuth2.Logging) addDebugRegion(zqlog::RegionName(logger::debug::OAuth2));
  if (SAML.Logging) addDebugRegion(zqlog::RegionName(logger::debug::SAML));
}

void Configuration::ParseLoggingAliases() {
  // The order of these calls, and of the lines within them, fixes the order of the added regions.
  // They follow names already in Debug.Log.
  enablePublicFeatureLogging();
  enableLoggingAuth();
}

void Configuration::ResetDebugRegions() {
  // TableauIntegration.Logging and Server.ProxyHeaderLogging are not touched, so a later
  // ParseLoggingAliases adds their regions again. The provider switches have to be cleared along
  // with the list, or they would come back the same way.
  ProxyAuth.Logging = false;
  PAM.Logging = false;
  OAuth2.Logging = false;
  SAML.Logging = false;
  for (auto& [name, entry] : LDAP) entry.Logging = false;
  Debug.Log.Clear();
}

}  // namespace halyard::config
