// The JSON records of the environment API: creation and update inputs with
// their validation order, the stored record built from them, and the output
// record. With volume mounts switched off, volumes are decoded and ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/apitypes/apitypes.h"
#include "api/environments/v1/input_rules.h"
#include "store/environment_record.h"
#include "util/errors.h"

namespace halyard::api::environments::v1 {

struct installationsDTO {
  std::vector<installationDTO> Installations;
};

struct createEnvironmentInputDTO {
  apitypes::NullString Title;
  apitypes::NullString Description;
  std::string ClusterName;
  std::string Name;
  apitypes::NullString Matching;
  apitypes::NullString Supervisor;
  installationsDTO Python;
  installationsDTO Scrivel;
  installationsDTO R;
  installationsDTO TensorFlow;
  std::vector<volumeMountDTO> VolumeMounts;

  // Strict: a key the record lacks fails ("json: unknown field \"x\"").
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

// The image name, cluster and type cannot change, so "name" and
// "cluster_name" are unknown keys here.
struct updateEnvironmentInputDTO {
  apitypes::NullString Title;
  apitypes::NullString Description;
  apitypes::NullString Matching;
  apitypes::NullString Supervisor;
  installationsDTO Python;
  installationsDTO Scrivel;
  installationsDTO R;
  installationsDTO TensorFlow;
  std::vector<volumeMountDTO> VolumeMounts;

  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

// The first failure in the order of each kind; the matching value is
// replaced by its normalised text and marked present.
[[nodiscard]] Status validateCreateEnvironmentInput(createEnvironmentInputDTO& in, bool volumeMounts);
[[nodiscard]] Status validateUpdateEnvironmentInput(updateEnvironmentInputDTO& in, bool volumeMounts);

// The stored record of a validated creation; the store assigns the rest.
store::EnvironmentRecord hydrateEnvironmentRecord(const createEnvironmentInputDTO& in, bool volumeMounts);
// The stored environment with a validated update written over it.
store::EnvironmentRecord hydrateEnvironmentRecord(store::EnvironmentRecord stored, const updateEnvironmentInputDTO& in,
                                                  bool volumeMounts);

struct EnvironmentOutputDTO {
  apitypes::Int64Str Id;
  apitypes::GUID GUID;
  apitypes::Time CreatedTime;
  apitypes::Time UpdatedTime;
  apitypes::NullString Title;
  apitypes::NullString Description;
  std::string ClusterName;
  std::string Name;
  std::string EnvironmentType;
  std::string Matching;
  apitypes::NullString Supervisor;
  apitypes::NullString ManagedBy;
  installationsDTO Python;
  installationsDTO Scrivel;
  installationsDTO R;
  installationsDTO TensorFlow;
  // Omitted from the JSON when empty.
  std::vector<volumeMountDTO> VolumeMounts;

  std::string MarshalJSON() const;
};

EnvironmentOutputDTO NewEnvironmentOutputDTO(const store::EnvironmentRecord& rec, bool volumeMounts);
// A JSON array, [] for none.
std::string NewListEnvironmentsOutputDTO(const std::vector<store::EnvironmentRecord>& recs, bool volumeMounts);
std::vector<volumeMountDTO> convertToVolumeMountDTO(const std::vector<store::VolumeRecord>& volumes);

}  // namespace halyard::api::environments::v1
