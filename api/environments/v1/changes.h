// Whether an update changed an environment's installations or volumes, for
// the update's audit entry. Order does not matter; repeats count each time.
#pragma once

#include <vector>

#include "store/environment_record.h"

namespace halyard::api::environments::v1 {

// Compares path and version of each installation.
bool installationsChanged(const std::vector<store::InstallationRecord>& before,
                          const std::vector<store::InstallationRecord>& after);

// Compares everything but the volumes' own identifiers and GUIDs, so
// re-created identical volumes are no change; a null text counts as empty.
bool volumesChanged(const std::vector<store::VolumeRecord>& before, const std::vector<store::VolumeRecord>& after);

}  // namespace halyard::api::environments::v1
