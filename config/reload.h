// Reload on hang-up: a new record copied from the one in use, the same files,
// environment and flags read into it, published, and every registered
// callback run in a task of its own. A failed load keeps the record in use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::config {

class Configuration;

using ReloadCallback = std::function<void(std::shared_ptr<const Configuration>)>;

// Appends a callback run after each successful reload (at start-up only).
void RegisterReloadCallback(ReloadCallback callback);

// Starts the hang-up listener (once); returns at once.
void ReloadOnHUP();
// Stops the listener; for tests and shutdown.
void StopReloadOnHUP();

// One reload, as a hang-up triggers it: returns the load failure, in which
// case nothing was published and no callback ran.
Status ReloadConfig();

// Resets every list setting of `record` to its value in `defaults` so that a
// reload can also remove list values.
void ResetListSettings(Configuration& record, const Configuration& defaults);

}  // namespace halyard::config
