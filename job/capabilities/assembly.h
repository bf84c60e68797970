// The record of helpers every job builder fills, and the rules by which
// their results become one launcher job: environment order and delivery,
// resource limits, annotations, mounts, ports and labels.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record_gen.h"
#include "job/capabilities/command.h"
#include "job/capabilities/directories.h"
#include "job/capabilities/environment.h"
#include "launcher/job.h"
#include "launcher/mounts_builder.h"
#include "util/errors.h"

namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::job::capabilities {

struct BaseCommandContext {
  DirectoriesHelper Directories;
  TargetBundleHelper Target;
  ClusterHelper Cluster;
  AnnotationHelper Annotations;
  RuntimeLabelHelper Labels;
  ManifestHelper Manifest;
  TempDirHelper Temp;
  HomeDirHelper Home;
  RuntimeDirsHelper Runtime;
  RuntimeMaskingHelper Masking;
  JobSecretHelper JobSecret;
  BaseEnvironmentHelper BaseEnvironment;
  ProgrammerHelper Programmer;
  VolumeHelper Volumes;
  SessionHelper Session;
  CommandHelper Command;
  ResourceConstraintHelper Constraints;
};

// Job names by builder.
namespace jobnames {
inline constexpr std::string_view BriscaApplication = "run-brisca-application";
inline constexpr std::string_view PipewrightAPI = "run-pipewright-api";
inline constexpr std::string_view PythonApplication = "run-python-application";
inline constexpr std::string_view ContainerizedApplication = "run-containerized-application";
inline constexpr std::string_view TensorFlowModelAPI = "run-tensorflow-model-api";
inline constexpr std::string_view ProsedownRender = "render-prose-down-content";
inline constexpr std::string_view BriscaProsedownPrerender = "render-brisca-prose-down-content";
inline constexpr std::string_view ProsedownSiteRender = "render-prose-down-site";
inline constexpr std::string_view ScrivelProjectRender = "render-scrivel-project";
inline constexpr std::string_view JupyterNotebookRender = "render-jupyter-notebook";
inline constexpr std::string_view ParameterConfiguration = "run-prose-down-parameter-configuration";
inline constexpr std::string_view REnvironmentRestore = "stowaway-restore";
inline constexpr std::string_view PythonEnvironmentRestore = "python-environment-restore";
inline constexpr std::string_view BuildpackBuild = "buildpack-content-build";
}  // namespace jobnames

// The plain variables sealed into the payload, in order: base environment,
// programmer values, runtime values, integration values, TLS values.
EnvironmentValues InitialEnvironment(const BaseEnvironmentHelper& base, const ProgrammerHelper& programmer,
                                     const EnvironmentValues& runtime,
                                     const std::map<std::string, std::string>& integration,
                                     const TLSCertHelper* tls);

// Whole megabytes for pods (memory request and limit, CPUs and GPUs as
// given); on this host only the memory limit, in bytes.
ResourceConstraintHelper ConstraintsFromSchedOpts(const config::SchedulerConfig& opts, bool kubernetes);

// A copy of base plus the server-address annotation.
std::map<std::string, std::string> JobAnnotations(const std::map<std::string, std::string>& base,
                                                  const std::string& serverAddress);

// One directory mount in the job's order; only helpers that need one.
struct OrderedMount {
  const DirHelper* dir = nullptr;
  bool readOnly = false;
};

struct JobAssembly {
  std::string name;
  std::string cluster;
  std::string image;
  std::string user;
  bool runningAsCurrentUser = false;
  std::string workingDirectory;
  const CommandHelper* command = nullptr;
  std::vector<launcher::ResourceLimit> limits;
  std::vector<OrderedMount> dirMounts;
  std::vector<launcher::Mount> runtimeMounts;
  std::vector<launcher::Mount> maskingMounts;
  std::vector<launcher::Mount> volumeMounts;
  std::vector<launcher::ExposedPort> exposedPorts;
  std::string homeDir;
  std::string tempDir;
  // Plain variables after the five user variables: telemetry settings only.
  EnvironmentValues plainEnvironment;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  // Set when the content names a service account.
  std::string serviceAccount;
  zqlog::Fields serviceAccountFields;
  std::string modeDescription;
  const zqlog::DebugLogger* debugLogger = nullptr;
};

// The job, or the first refused mount's or label's error.
[[nodiscard]] Result<launcher::Job> AssembleJob(const JobAssembly& a, launcher::MountsBuilder builder);

// The launcher's data-directory settings and runtime switch for the mount
// checks.
launcher::MountBuilderParams MountParams(const config::Configuration& cfg);

}  // namespace halyard::job::capabilities
