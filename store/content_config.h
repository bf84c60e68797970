// The settings the content and job records read at call time: the server's entry
// point installs a source that reads the current configuration, so each
// operation sees the values of the latest reload. The server key's crypter
// comes with the store's options instead (StoreOptions::Crypter).
#pragma once

#include <functional>
#include <string>

namespace halyard::store {

struct ContentSettings {
  // Server.DataDir: bundles, unpacked content and the git cache lie under it.
  std::string DataDir;
  // EarlyAccess.ExecutionEnvironmentsVolumeMounts.
  bool ExecutionEnvironmentsVolumeMounts = false;
  // Server.DashboardPath: a custom one reserves its first segment from
  // vanity paths.
  std::string DashboardPath = "/halyard";
  // Server.NodeName: the node that leases queue items.
  std::string NodeName = {};
  // Server.PreventDuplicateTasks (deprecated; unset counts as true).
  bool PreventDuplicateTasks = true;
};

// Replaces the source of the settings; an empty function restores the
// defaults. Call before the store is shared between threads.
void SetContentSettingsSource(std::function<ContentSettings()> source);
// The settings as the source gives them now.
ContentSettings CurrentContentSettings();

}  // namespace halyard::store
