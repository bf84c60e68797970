#include "config/removed_settings.h"

#include <algorithm>

#include "config/configuration.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::config {
namespace {

constexpr std::string_view kNoLongerBuilds =
    "This internal setting is no longer needed. Content builds now always use job runners.";
constexpr std::string_view kNoLongerRenders =
    "This internal setting is no longer needed. Content rendering now always uses job runners.";
constexpr std::string_view kNoEmailSettings =
    "This internal setting is no longer needed. Database-stored email settings have been removed.";
constexpr std::string_view kNoJobSync = "This internal setting is no longer needed. Job synchronization has been removed.";
constexpr std::string_view kNoInteractive =
    "This internal setting is no longer needed. Interactive content now always uses job runners.";
constexpr std::string_view kNotNeeded = "This internal setting is no longer needed.";

const RemovedSetting kRemoved[] = {
    {"R.BuilderRunners", "2025.03.0", std::string(kNoLongerBuilds)},
    {"Python.BuilderRunners", "2025.03.0", std::string(kNoLongerBuilds)},
    {"R.RenderRunners", "2025.03.0", std::string(kNoLongerRenders)},
    {"Python.RenderRunners", "2025.03.0", std::string(kNoLongerRenders)},
    {"Snowpark.Enabled", "2025.04.0",
     "This internal setting is no longer needed. The Snowpark execution mode has been removed."},
    {"Server.DatabaseEmailSettings", "2025.04.0", std::string(kNoEmailSettings)},
    {"Server.ResetEmailSettings", "2025.04.0", std::string(kNoEmailSettings)},
    {"Metrics.NewMetricsEnabled", "2025.04.0",
     "This internal setting is no longer needed. The new metrics schema is now always active."},
    {"Jobs.SyncLockMaxAge", "2025.05.0", std::string(kNoJobSync)},
    {"Jobs.SyncLockMaxAgeJitter", "2025.05.0", std::string(kNoJobSync)},
    {"R.InteractiveRunners", "2025.07.0", std::string(kNoInteractive)},
    {"Python.InteractiveRunners", "2025.07.0", std::string(kNoInteractive)},
    {"Buildpacks.BuilderImage", "2025.09.0", "This internal setting has been renamed to Buildpacks.DefaultBuildImage."},
    {"Buildpacks.DefaultRunImage", "2025.09.0", std::string(kNotNeeded)},
    {"Server.ContentListUpdates", "2025.10.0", std::string(kNotNeeded)},
    {"Server.ViewerKiosk", "2026.01.0", "Use Authorization.ViewersCanRequestPrivileges instead."},
    {"Server.EnforceKelbrookTermsOfService", "2026.02.0", std::string(kNotNeeded)},
    {"Applications.EnableUsernameAppnameVanityPath", "2026.02.0", std::string(kNotNeeded)},
    {"Server.JumpStartEnabled", "2025.11.0", "This setting is no longer needed. Jump start examples have been removed."},
};

constexpr std::string_view kMetricsGuidance =
    "Use OpenTelemetry for metrics collection. See the Getting Started with OpenTelemetry guide in the admin "
    "documentation.";

// Removal failures are ignored: the directories are only clutter.
void removeTree(zqlog::Logger& logger, std::string_view message, const std::string& path) {
  if (!util::Stat(path)) return;
  logger.Infof(message, path);
  (void)util::RemoveAll(path);
}

}  // namespace

std::span<const RemovedSetting> RemovedSettings() { return kRemoved; }

const RemovedSetting* FindRemovedSetting(std::string_view name) {
  for (const RemovedSetting& r : kRemoved) {
    if (util::EqualFoldASCII(r.Name, name)) return &r;
  }
  return nullptr;
}

void Configuration::resolveDeprecatedSettings() {
  if (Server.PreventDuplicateTasks) AddDeprecatedSetting("Server.PreventDuplicateTasks", "");
  if (Server.DefaultContentListView) {
    AddDeprecatedSetting("Server.DefaultContentListView",
                         "This setting no longer has any effect and will be removed in a future release.");
  }
  resolveSystemCheckSettings();
  resolveEnvironmentSelectionSettings();
  resolveStreamLogsSettings();
  resolveMetricsSettings();
}

void Configuration::resolveSystemCheckSettings() {
  if (Server.SelfTestOnStartup) {
    AddDeprecatedSetting("Server.SelfTestOnStartup", "Use Server.SystemCheckOnStartup instead.");
    Server.SystemCheckOnStartup = *Server.SelfTestOnStartup;
  }
  if (Server.SelfTestFrequency) {
    AddDeprecatedSetting("Server.SelfTestFrequency", "Use Server.SystemCheckFrequency instead.");
    Server.SystemCheckFrequency = *Server.SelfTestFrequency;
  }
}

void Configuration::resolveEnvironmentSelectionSettings() {
  if (Applications.DefaultImageSelectionEnabled) {
    AddDeprecatedSetting("Applications.DefaultImageSelectionEnabled",
                         "Use Applications.DefaultEnvironmentSelectionEnabled instead.");
    Applications.DefaultEnvironmentSelectionEnabled = *Applications.DefaultImageSelectionEnabled;
  }
  if (Applications.ManifestImageSelectionEnabled) {
    AddDeprecatedSetting("Applications.ManifestImageSelectionEnabled",
                         "Use Applications.ManifestEnvironmentSelectionEnabled instead.");
    Applications.ManifestEnvironmentSelectionEnabled = *Applications.ManifestImageSelectionEnabled;
  }
}

void Configuration::resolveStreamLogsSettings() {
  if (!Applications.StreamLogs) return;
  AddDeprecatedSetting("Applications.StreamLogs", "Use Logging.ContentLog instead.");
  if (*Applications.StreamLogs && Logging.ContentLog.empty()) {
    Logging.ContentLog = "SERVICE";
    Logging.ContentLogFormat = Logging.ServiceLogFormat;
  }
}

void Configuration::resolveMetricsSettings() {
  const std::pair<std::string_view, bool> used[] = {
      {"Metrics.Enabled", Metrics.EnabledDeprecated.has_value()},
      {"Metrics.DataPath", Metrics.DataPathDeprecated.has_value()},
      {"Metrics.Interval", Metrics.IntervalDeprecated.has_value()},
      {"Metrics.DomainSocket", Metrics.DomainSocketDeprecated.has_value()},
      {"Metrics.RRDEnabled", Metrics.RRDEnabledDeprecated.has_value()},
      {"Metrics.GraphiteEnabled", Metrics.GraphiteEnabledDeprecated.has_value()},
      {"Metrics.GraphiteHost", Metrics.GraphiteHostDeprecated.has_value()},
      {"Metrics.GraphitePort", Metrics.GraphitePortDeprecated.has_value()},
      {"Metrics.GraphiteClientId", Metrics.GraphiteClientIdDeprecated.has_value()},
  };
  for (const auto& [name, set] : used) {
    if (set) AddDeprecatedSetting(std::string(name), std::string(kMetricsGuidance));
  }
}

Status Configuration::resolveRemovedSettings() {
  for (const UnknownSetting& unknown : UnrecognizedSettings()) {
    // The reader hands over the names; one it could not name is reported by
    // its warning.
    if (unknown.Section.empty() || (unknown.Key && unknown.Key->empty())) {
      return Unexpected(Errorf("unrecognized configuration: %s", unknown.Warning()));
    }
    std::string name = unknown.SettingName();
    const RemovedSetting* removed = FindRemovedSetting(name);
    if (removed == nullptr) return Unexpected(Errorf("unrecognized configuration setting %s", name));
    AddDeprecatedSetting(removed->Name, Sprintf("This setting was removed in %s. %s", removed->RemovedIn,
                                                removed->Guidance));
  }
  return Ok();
}

// An unresolved (empty) directory would make the leftover a path relative
// to the working directory; nothing is removed then.
void Configuration::removeManualOverrides() const {
  if (Applications.overridesDir.empty()) return;
  removeTree(*Logger(), "Removing manual document customization directory: %s",
             util::JoinPath(Applications.overridesDir, "manual"));
}

void Configuration::removeDeprecatedPyPackageCacheDir() const {
  if (Server.DataDir.empty()) return;
  removeTree(*Logger(), "Removing deprecated python-packages directory: %s",
             util::JoinPath(Server.DataDir, "python-packages"));
}

}  // namespace halyard::config
