/*
 * Joins the results of the capability helpers into one launcher job. AssembleJob takes a filled
 * JobAssembly, splits the command into executable and arguments, passes the encoded payload on
 * standard input and adds mounts, ports, environment, labels and annotations. The other functions
 * prepare inputs for it or for the command's payload. The order of variables and mounts is part of
 * the result, so keep it when adding a source.
 */
#include "job/capabilities/assembly.h"

#include "config/configuration.h"
#include "zqlog/debug_logger.h"

namespace halyard::job::capabilities {

EnvironmentValues InitialEnvironment(const BaseEnvironmentHelper& base, const ProgrammerHelper& programmer,
                                     const EnvironmentValues& runtime,
                                     const std::map<std::string, std::string>& integration,
                                     const TLSCertHelper* tls) {
  EnvironmentValues env = Concat({&base.Values(), &programmer.Values(), &runtime});
  // Integration values come out sorted by name, as the map holds them. They are appended without
  // looking for the same name earlier, so a repeated name stays in the list twice.
  for (const auto& [name, value] : integration) env.push_back({name, value});
  if (tls != nullptr) env.insert(env.end(), tls->Values().begin(), tls->Values().end());
  return env;
}

ResourceConstraintHelper ConstraintsFromSchedOpts(const config::SchedulerConfig& opts, bool kubernetes) {
  ResourceConstraintHelper c;
  if (kubernetes) {
    // The unit of memoryLimit depends on the branch: a limit of 512000000 bytes becomes 512 here
    // but stays 512000000 in the other branch.
    c.memoryRequest = opts.MemoryRequest.Get() / 1000000;
    c.memoryLimit = opts.MemoryLimit.Get() / 1000000;
    c.cpuRequest = opts.CPURequest;
    c.cpuLimit = opts.CPULimit;
    c.gpuLimitAMD = opts.AMDGPULimit;
    c.gpuLimitNvidia = opts.NvidiaGPULimit;
  } else {
    c.memoryLimit = opts.MemoryLimit.Get();
  }
  return c;
}

std::map<std::string, std::string> JobAnnotations(const std::map<std::string, std::string>& base,
                                                  const std::string& serverAddress) {
  std::map<std::string, std::string> a = base;
  // Assignment replaces a server-address entry that base already has.
  a[std::string(launcher::kLabelPrefix) + "server-address"] = serverAddress;
  return a;
}

launcher::MountBuilderParams MountParams(const config::Configuration& cfg) {
  // The values are matched by position, so their order must follow the fields of
  // MountBuilderParams.
  return launcher::MountBuilderParams{cfg.Launcher.DataDirPVCName, cfg.Launcher.DataDirNFSHost, cfg.Launcher.DataDir,
                                      cfg.Launcher.RuntimeProvidesHalyard};
}

Result<launcher::Job> AssembleJob(const JobAssembly& a, launcher::MountsBuilder builder) {
  // The split below needs at least one argument: {a, b, c} gives Exe a and Args {b, c}.
  if (a.command == nullptr || a.command->Args().empty()) return Unexpected(errors::New("job has no command"));
  launcher::Job job = launcher::NewJob(a.name, a.cluster, a.image, a.user);
  job.RunningAsCurrentUser = a.runningAsCurrentUser;
  job.WorkingDirectory = a.workingDirectory;
  job.Exe = a.command->Args().front();
  job.Args = std::vector<std::string>(a.command->Args().begin() + 1, a.command->Args().end());
  job.Stdin = a.command->Encoded();
  // Created only when absent, so limits that the new job already carries are kept and these follow
  // them.
  if (!job.ResourceLimits) job.ResourceLimits.emplace();
  job.ResourceLimits->insert(job.ResourceLimits->end(), a.limits.begin(), a.limits.end());

  std::vector<launcher::Mount> dirs;
  for (const OrderedMount& m : a.dirMounts) {
    if (m.dir == nullptr || !m.dir->NeedsMount()) continue;
    dirs.push_back(m.readOnly ? m.dir->MountReadOnly() : m.dir->Mount());
  }
  // The const reference gives all four pointers below the same type; with &dirs the list's type
  // could not be deduced.
  const std::vector<launcher::Mount>& ownDirs = dirs;
  for (const auto* list : {&ownDirs, &a.runtimeMounts, &a.maskingMounts, &a.volumeMounts}) {
    if (auto st = builder.Add(*list); !st) return Unexpected(st.error());
  }
  job.Mounts = builder.Mounts();

  if (!job.ExposedPorts) job.ExposedPorts.emplace();
  job.ExposedPorts->insert(job.ExposedPorts->end(), a.exposedPorts.begin(), a.exposedPorts.end());

  EnvironmentValues env = {{"USER", a.user}, {"USERNAME", a.user}, {"LOGNAME", a.user},
                           {"HOME", a.homeDir}, {"TMPDIR", a.tempDir}};
  env.insert(env.end(), a.plainEnvironment.begin(), a.plainEnvironment.end());
  job.Environment.values = std::move(env);

  if (!a.serviceAccount.empty() && a.debugLogger != nullptr) {
    job.ConfigServiceAccount(*a.debugLogger, a.serviceAccountFields, a.modeDescription, a.serviceAccount);
  }
  if (auto st = job.JobInfo.AssignLabels(a.labels); !st) return Unexpected(st.error());
  if (auto st = job.JobInfo.AssignAnnotations(a.annotations); !st) return Unexpected(st.error());
  return job;
}

}  // namespace halyard::job::capabilities
