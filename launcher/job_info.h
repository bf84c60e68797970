// A job's Kubernetes-style labels and annotations, and the checks that keep
// them (and a service-account name) valid before a job leaves the server.
// Fill JobInfo through the Assign calls: writing the maps directly skips the
// checks and the launcher or cluster will refuse the job.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::launcher {

using StringMap = std::optional<std::map<std::string, std::string>>;  // nullopt is JSON null

struct K8sInitContainer {
  std::string Name;
  std::string Image;
  std::optional<std::vector<std::string>> Command;
};

struct K8sObjectMetadata {
  StringMap Annotations;
  StringMap Labels;
};

struct K8sPodMetadata {
  StringMap Annotations;
  StringMap Labels;
  std::optional<std::vector<K8sInitContainer>> InitContainers;
};

struct K8sMetadata {
  K8sObjectMetadata Job;
  K8sPodMetadata Pod;
  K8sObjectMetadata Service;
};

// The longest label value Kubernetes accepts, in bytes.
inline constexpr size_t kMaxLabelValueBytes = 63;

struct JobInfo {
  StringMap Labels;
  StringMap Annotations;

  // Repairs value (empty becomes "unknown", characters outside
  // [-A-Za-z0-9_.] become "_", a bad first or last character becomes "x";
  // the length is kept), checks name and the repaired value and sets the
  // label. On failure nothing is set and the error reads "internal error:
  // ... being passed to launcher (name=..., value=...) and will be
  // suppressed from launcher job (JobInfo)"; a value over 63 bytes is
  // refused, not cut (see TrimLabelValue).
  [[nodiscard]] Status AssignLabel(const std::string& name, const std::string& value);
  // Checks name only and sets the annotation; any value is accepted.
  [[nodiscard]] Status AssignAnnotation(const std::string& name, const std::string& value);
  // Every pair in turn; the first refusal is returned and the pairs set
  // before it stay.
  [[nodiscard]] Status AssignLabels(const std::map<std::string, std::string>& nameValues);
  [[nodiscard]] Status AssignAnnotations(const std::map<std::string, std::string>& nameValues);

  // The labels and annotations as the job, pod and service groups alike,
  // without init containers.
  K8sMetadata GetJobInfo() const;
};

// Empty label and annotation maps with the three default labels (the
// Kubernetes recommended name, component and version) set through
// AssignLabel; a refused default is logged as a warning and left out.
JobInfo NewJobInfo();

// The first 63 bytes of value (bytes, so a multi-byte character may be cut;
// the label repair turns its remains into "_").
std::string TrimLabelValue(std::string_view value);

// Accepts a DNS-1123 subdomain of 1 to 253 bytes; else "the configured
// global default service account is invalid".
[[nodiscard]] Status EnforceValidServiceAccountName(std::string_view serviceAccountName);

}  // namespace halyard::launcher
