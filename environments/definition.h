// One environment of the environment definition file, its checks and its
// conversion into the stored environment record. The file reconciler keeps
// the records; this file only describes and checks one definition.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/environment_record.h"
#include "util/errors.h"

namespace halyard::environments {

// An installation as written in the file: the version text is kept as is.
struct Installation {
  std::string Version;
  std::string Path;
};

struct Installations {
  std::vector<Installation> List;
};

struct VolumeSource {
  std::string VolumeType;
  std::optional<std::string> NFSHost;
  std::optional<std::string> NFSExportPath;
  std::optional<std::string> PVCName;
};

struct VolumeTarget {
  std::string Path;
  std::optional<bool> ReadOnly;
};

struct VolumeMount {
  VolumeSource Source;
  VolumeTarget Target;
};

struct Definition {
  // Empty when the file gives none.
  std::string GUID;
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::string Name;
  // "any", "exact", "none" or empty (stored as "any").
  std::string Matching;
  std::optional<std::string> Supervisor;
  Installations Python;
  Installations Scrivel;
  Installations R;
  Installations TensorFlow;
  std::vector<VolumeMount> VolumeMounts;

  // The first failure, in this order: name, matching, title and description
  // when present, GUID when not empty (a version-4 RFC 4122 UUID), then every
  // installation path, Python, Scrivel, R, TensorFlow, each in file order.
  // Versions, the supervisor and volume mounts are not examined.
  [[nodiscard]] Status Validate() const;

  // A new config-managed record of cluster and type "Kubernetes"; identifiers
  // and times are left for the store. The title falls back to the name; an
  // unparsable GUID (Validate refuses it) gives the nil GUID. Volumes are
  // copied only when volumeMountsEnabled.
  store::EnvironmentRecord ToRecord(bool volumeMountsEnabled) const;
};

}  // namespace halyard::environments
