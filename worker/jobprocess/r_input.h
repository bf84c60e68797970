// The fields the input records of interactive R content and of R web APIs
// share, filled alike for both.
#pragma once

#include <string>

#include "config/configuration.h"
#include "project/project.h"
#include "worker/jobprocess/r_job.h"

namespace halyard::worker {

// From the program, the worker and the configured pandoc choices.
template <class Input>
void FillCommonRInput(Input& in, const std::string& sharedSecret, const WorkerId& workerId) {
  auto cfg = config::Config();
  in.Version = project::Version();
  in.SharedSecret = sharedSecret;
  in.WorkerId = workerId;
  in.ForcePandocVersion = cfg->Applications.ForcePandocVersion;
  in.MinimumPandoc2ProsedownVersion = cfg->Applications.MinimumPandoc2ProsedownVersion;
  in.MinimumPandoc211ProsedownVersion = cfg->Applications.MinimumPandoc211ProsedownVersion;
}

// From the job's filled slots, as the process sees them.
template <class Input>
void FillJobRInput(Input& in, const RCommandContext& b) {
  in.HalyardDir = b.Runtime.RuntimeDir();
  in.InstalledRVersion = b.R.Installation()->Version().String();
  in.RPackageManager = b.EnvManagerR.Manager();
  in.Host = b.Server.ListenHost();
  in.Port = b.Server.ListenPort();
  in.Pandoc1Dir = b.Runtime.Pandoc1Dir();
  in.Pandoc2Dir = b.Runtime.Pandoc2Dir();
  in.Pandoc211Dir = b.Runtime.Pandoc211Dir();
  if (const auto& py = b.Python.Installation(); py != nullptr) {
    in.InstalledPythonVersion = py->Version().String();
    in.PythonExecutable = py->Executable();
    in.PythonEnvironmentManager = b.EnvManagerPy.Manager();
  }
  in.RLibraryDir = b.Directories.Directories().Container->RLibraryDir();
}

}  // namespace halyard::worker
