// The sandbox profile: what the sandbox helper reads on its standard input
// before it runs a program (environment, standard input, memory limit,
// session password), and its conversion from a launcher job.
#pragma once

#include <map>
#include <string>

#include "launcher/job.h"

namespace halyard::job::sandbox {

// The only stream behaviour the server writes.
enum class StdStreamBehavior : int { Default = 2 };

struct SandboxProfileContext {
  std::string Username;
  std::string Project;
  std::string Id;
};

struct SandboxProfileConfig {
  std::map<std::string, std::string> Environment;
  std::string StdInput;
  StdStreamBehavior StdStreamBehaviorValue = StdStreamBehavior::Default;
  int Priority = 0;
  double MemoryLimitBytes = 0;
  double StackLimitBytes = 0;
  double UserProcessesLimit = 0;
  double CpuLimit = 0;
  double NiceLimit = 0;
  double FilesLimit = 0;
};

struct SandboxProfile {
  SandboxProfileContext Context;
  std::string Password;
  std::string ExecutablePath;
  SandboxProfileConfig Config;

  // Every key always, in the helper's order; lists are [] and the
  // environment {} when empty, numbers plain decimal.
  std::string JSON() const;
};

SandboxProfile NewSandboxProfile();

// The job's environment (a later name wins), memory limit, user, name and
// id, and stdin as the program's standard input.
SandboxProfile JobToSandboxProfile(const launcher::Job& job, const std::string& stdin);

}  // namespace halyard::job::sandbox
