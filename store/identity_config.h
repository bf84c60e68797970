// The settings and the clock the identity records read: the server's entry
// point installs a source that reads the current configuration, so each
// operation sees the values of the latest reload.
#pragma once

#include <functional>

#include "store/storetypes/sql_value.h"

namespace halyard::store {

struct IdentitySettings {
  // Authentication.APIKeyBcryptCost.
  int APIKeyBcryptCost = 10;
  // Authentication.InsecureDefaultUserAPIKey (internal).
  bool InsecureDefaultUserAPIKey = false;
};

// Replaces the source of the settings; an empty function restores the
// defaults. Call before the store is shared between threads.
void SetIdentitySettingsSource(std::function<IdentitySettings()> source);
// The settings as the source gives them now.
IdentitySettings CurrentIdentitySettings();

// The current time in UTC, to the microsecond both databases keep, so that
// a record and its stored row hold the same instant.
TimePoint IdentityNow();
// Replaces the clock of IdentityNow; an empty function restores the system
// clock. For tests.
void SetIdentityClockForTesting(std::function<TimePoint()> clock);

}  // namespace halyard::store
