// The installation and volume lists of environment requests and their rules.
// Lists are checked, not rewritten: trimming and lower-casing happen when the
// stored records are built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/environment_record.h"
#include "util/errors.h"

namespace halyard::api::environments::v1 {

struct installationDTO {
  std::string Version;
  std::string Path;
};

struct volumeSourceDTO {
  std::string VolumeType;
  // Absent or null: not given.
  std::optional<std::string> NFSHost;
  std::optional<std::string> NFSExportPath;
  std::optional<std::string> PVCName;
};

struct volumeTargetDTO {
  std::string Path;
  // Required on input; absent or null breaks a rule.
  std::optional<bool> ReadOnly;
};

struct volumeMountDTO {
  volumeSourceDTO Source;
  volumeTargetDTO Target;
};

// Each installation in order, path first (API error 173), then version
// (174); the list unchanged or the first error.
[[nodiscard]] Result<std::vector<installationDTO>> validateInstallations(const std::vector<installationDTO>& list);

// The volume rules for each volume in order; the first broken rule is API
// error 254 with "Error within volume_mount #N: <rule>", N counted from 0.
// A value that is blank after trimming counts as not given.
[[nodiscard]] Result<std::vector<volumeMountDTO>> validateVolumeMountInput(const std::vector<volumeMountDTO>& list);

// One stored volume per mount in request order: the type trimmed and
// lower-cased, the source texts trimmed (null when not given), the target
// trimmed, read_only as given (false when absent). The store fills the
// environment GUID.
std::vector<store::VolumeRecord> hydrateVolumeRecords(const std::vector<volumeMountDTO>& list);

}  // namespace halyard::api::environments::v1
