// The one description of a process to run that every job back end shares,
// with its member records and their JSON form (the job launcher's wire
// format: every member written, null for a missing list, sorted map keys).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "launcher/job_info.h"
#include "util/errors.h"
#include "zqlog/fields.h"

namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::launcher {

// The product's label prefix, shared by every label, annotation and tag key
// it owns.
inline constexpr std::string_view kLabelPrefix = "halyard.orvane.io/";

// The launcher setting that carries a job's Kubernetes service account.
inline constexpr std::string_view ServiceAccountConfigName = "serviceAccountName";

struct Container {
  std::string Image;
  int64_t RunAsUserId = 0;
  int64_t RunAsGroupId = 0;
  std::optional<std::vector<int64_t>> SupplementalGroupIds;
};

struct PlacementConstraint {
  std::string Name;
  std::string Value;
};

struct ExposedPort {
  int64_t TargetPort = 0;
  int64_t PublishedPort = 0;
};

struct JobConfig {
  std::string Name;
  std::string ValueType;
  std::string Value;
};

struct ResourceLimit {
  std::string Type;
  std::string Value;
  std::string DefaultValue;
  std::string MaxValue;
};

struct EnvironmentValue {
  std::string Name;
  std::string Value;
};

// A job's environment; a name may occur more than once.
struct EnvironmentValues {
  std::optional<std::vector<EnvironmentValue>> values;  // nullopt is JSON null

  // Name to value; the later of two equal names wins.
  std::map<std::string, std::string> ToStringMap() const;
  // "NAME=value" in list order, duplicates kept.
  std::vector<std::string> ToStringPairs() const;
};

// "NAME=value" texts as values, split at the first "="; a text without "="
// is skipped.
EnvironmentValues EnvironmentValuesFromPairs(const std::vector<std::string>& pairs);

// A job state; anything but "Pending" and "Running" (the empty text too)
// counts as over.
using JobStatus = std::string;
inline constexpr std::string_view StatusPending = "Pending";
inline constexpr std::string_view StatusRunning = "Running";
inline constexpr std::string_view StatusFinished = "Finished";
inline constexpr std::string_view StatusKilled = "Killed";

bool IsDone(std::string_view status);
bool IsRunning(std::string_view status);
bool NotPending(std::string_view status);

// One status report of a job as the launcher streams it.
struct JobStatusObject {
  std::string Id;
  JobStatus Status;
  std::string StatusMessage;
  std::string Name;

  bool IsDone() const { return launcher::IsDone(Status); }
  bool IsRunning() const { return launcher::IsRunning(Status); }
  bool NotPending() const { return launcher::NotPending(Status); }
};

// Who asked for a mount; only user mounts are validated.
enum class ManagerType : int { kApplication = 0, kUser = 1 };
// "application", "user", or "unknown" for any other value.
std::string ManagerTypeString(ManagerType m);

using MountSourceType = std::string;

struct HostMount {
  std::string Path;
};
struct NFSMount {
  std::string Host;
  std::string Path;
};
struct KubernetesPersistentVolumeClaimMount {
  std::string ClaimName;
  std::string SubPath;
};
// A source kept as its unparsed JSON text ("azureFile", "passthrough").
struct RawMountSource {
  std::string json;
};

struct MountSource {
  MountSourceType Type;
  // A plain std::string is a source held as text.
  std::variant<std::monostate, HostMount, NFSMount, KubernetesPersistentVolumeClaimMount, RawMountSource, std::string>
      Source;
};

MountSource NewMountSourceHost(std::string sourcePath);
MountSource NewMountSourceNFS(std::string sourceHost, std::string sourcePath);
MountSource NewMountSourcePVC(std::string claimName, std::string subPath);

// Reads {"type": ..., "source": ...}. The type stays set in *out even when
// the source fails; an unknown type is "cannot unmarshal mount type TYPE".
[[nodiscard]] Status UnmarshalMountSource(std::string_view json, MountSource* out);

class Mount {
 public:
  Mount() = default;
  Mount(MountSource source, std::string mountPath, bool readOnly, ManagerType manager)
      : ReadOnly(readOnly), MountPath(std::move(mountPath)), MountSourceValue(std::move(source)), manager_(manager) {}

  bool ReadOnly = false;
  std::string MountPath;
  MountSource MountSourceValue;

  // The source as one text: a host path; "host:path" for NFS (path as
  // given); a claim name, or "claim/subPath"; a text source itself; the
  // empty text for unparsed sources.
  std::string Src() const;
  // The mount path, lexically cleaned.
  std::string Dst() const;
  ManagerType Manager() const { return manager_; }

 private:
  ManagerType manager_ = ManagerType::kApplication;  // never in JSON; "application" when read
};

Mount NewMount(MountSource source, std::string targetPath, ManagerType manager);
Mount NewMountReadOnly(MountSource source, std::string targetPath, ManagerType manager);
Mount NewMountHostReadOnly(std::string sourcePath, std::string targetPath, ManagerType manager);
Mount NewMountNFS(std::string sourceHost, std::string sourcePath, std::string targetPath, ManagerType manager);
Mount NewMountNFSReadOnly(std::string sourceHost, std::string sourcePath, std::string targetPath, ManagerType manager);
Mount NewMountPVC(std::string claimName, std::string subPath, std::string targetPath, ManagerType manager);
Mount NewMountPVCReadOnly(std::string claimName, std::string subPath, std::string targetPath, ManagerType manager);

struct Job {
  std::string Id;
  std::string Name;
  std::string Cluster;
  std::string User;
  bool RunningAsCurrentUser = false;  // never in JSON
  std::optional<std::vector<std::string>> Queues;
  std::string WorkingDirectory;
  launcher::Container Container;
  std::string Host;
  std::optional<std::vector<PlacementConstraint>> PlacementConstraints;
  std::optional<std::vector<ExposedPort>> ExposedPorts;
  std::optional<std::vector<Mount>> Mounts;
  std::optional<std::vector<JobConfig>> Config;
  std::optional<std::vector<ResourceLimit>> ResourceLimits;
  JobStatus Status;
  std::string StatusMessage;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  std::string Command;
  std::string Exe;
  std::optional<std::vector<std::string>> Args;
  std::optional<std::vector<std::string>> Tags;
  std::string Stdin;
  EnvironmentValues Environment;
  std::string StdoutFile;
  std::string StderrFile;
  std::string LastUpdateTime;
  std::string SubmissionTime;
  bool Unprivileged = false;
  bool UserNamespace = false;
  // host:port of each listener the job serves, for a job that the sandbox
  // helper runs in a network of its own: bound by the helper in the host's
  // network and handed down. Never in JSON; only the local runner reads it.
  std::vector<std::string> PrivateNetworkListeners;
  launcher::JobInfo JobInfo;
  K8sMetadata Metadata;

  void AddConfig(JobConfig value);
  // The first Config entry named name, or an empty entry and false.
  std::pair<JobConfig, bool> GetConfig(std::string_view name) const;

  // Logs the non-default account on debugLogger with logFields, then adds
  // the "serviceAccountName" setting of type "string".
  void ConfigServiceAccount(const zqlog::DebugLogger& debugLogger, const zqlog::Fields& logFields,
                            std::string_view appDescr, const std::string& accountName);

  void AddEnvironmentValues(const std::vector<EnvironmentValue>& values);
  void AddEnvironmentVariable(std::string name, std::string value);

  // Copies JobInfo's labels and annotations into the job, pod and service
  // groups of Metadata (no init containers).
  void MarshalJobInfoToMetadata();
  // Appends one "key=value" tag per key of the fixed list, the label's
  // value first, else the annotation's, else "key=NA".
  void ConvertJobInfoToTags();

  // Appends a "memory" limit with limit in decimal.
  void AddMemoryLimit(int64_t limit);
  // The first "memory" limit read as a number; 0 when absent or not one.
  double MemoryLimit() const;

  bool IsDone() const { return launcher::IsDone(Status); }
  bool IsRunning() const { return launcher::IsRunning(Status); }
  bool NotPending() const { return launcher::NotPending(Status); }
};

// A pending job with the given name, cluster, container image and user:
// its lists empty (written as []), its metadata empty (null maps) and the
// default labels in JobInfo.
Job NewJob(std::string jobName, std::string clusterName, std::string imageName, std::string user);

// The JSON of a job: all 31 members in order, sorted map keys.
std::string MarshalJob(const Job& job);
// A job read from the launcher's JSON; members not present keep their
// empty values, mounts read their sources as UnmarshalMountSource does.
[[nodiscard]] Result<Job> UnmarshalJob(std::string_view json);

}  // namespace halyard::launcher
