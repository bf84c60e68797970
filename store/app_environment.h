// The environment variables of content items: one row per variable with
// its value sealed by the server key, a version per item that every change
// moves on, and the item's environment_json copy of the whole set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/app_record.h"
#include "store/executor.h"
#include "store/guid.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::store {

struct AppEnvironment {
  int64_t AppId = 0;
  ::halyard::store::GUID AppGuid;
  int64_t Version = 0;
  // Name to stored (sealed) value.
  std::map<std::string, std::string> Values;
};

struct AppEnvironmentUpdate {
  // Name to plain value.
  std::map<std::string, std::string> Set;
  std::vector<std::string> Delete;
};

// The names an update added, removed and changed, each sorted.
struct AppEnvironmentAudit {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  std::vector<std::string> Changed;
  friend bool operator==(const AppEnvironmentAudit&, const AppEnvironmentAudit&) = default;
};

// Version 0 and no values for an item never updated.
[[nodiscard]] Result<AppEnvironment> GetAppEnvironment(StatementRunner& db, const AppRecord& app);
// API error 4 for a missing item.
[[nodiscard]] Result<AppEnvironment> GetAppEnvironmentById(StatementRunner& db, int64_t appId);
// Applies the settings (sealed with the store's crypter before they reach
// SQL), then the deletions, and with total removes every other variable;
// moves the version on only from the one it read, so of two updates that
// read one version the second fails ("Failed to increment
// app.environment_version for app %d") and leaves nothing. One transaction
// of its own ("nested transactions are not supported." inside one).
[[nodiscard]] Result<AppEnvironmentAudit> UpdateAppEnvironment(Store& db, int64_t appId,
                                                               const AppEnvironmentUpdate& update, bool total);

}  // namespace halyard::store
