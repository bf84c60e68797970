#include "job/sandbox/profile.h"

#include <cmath>
#include <cstdint>

#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::job::sandbox {

namespace {

// Byte counts must never take an exponent, which the float form gives from
// 1e21 on: whole numbers are written as integers.
nlohmann::ordered_json number(double v) {
  if (std::isfinite(v) && v == std::trunc(v)) {
    if (v >= 0 && v < 1.8e19) return static_cast<uint64_t>(v);
    if (v < 0 && v > -9.2e18) return static_cast<int64_t>(v);
  }
  return v;
}

}  // namespace

SandboxProfile NewSandboxProfile() { return SandboxProfile{}; }

std::string SandboxProfile::JSON() const {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Config.Environment) env[k] = v;  // std::map: ascending byte order
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["context"] = {{"username", Context.Username}, {"project", Context.Project}, {"id", Context.Id}};
  doc["password"] = Password;
  doc["executablePath"] = ExecutablePath;
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["args"] = nlohmann::ordered_json::array();
  config["environment"] = env;
  config["stdInput"] = Config.StdInput;
  config["stdStreamBehavior"] = static_cast<int>(Config.StdStreamBehaviorValue);
  config["priority"] = Config.Priority;
  config["memoryLimitBytes"] = number(Config.MemoryLimitBytes);
  config["stackLimitBytes"] = number(Config.StackLimitBytes);
  config["userProcessesLimit"] = number(Config.UserProcessesLimit);
  config["cpuLimit"] = number(Config.CpuLimit);
  config["niceLimit"] = number(Config.NiceLimit);
  config["filesLimit"] = number(Config.FilesLimit);
  config["cpuAffinity"] = nlohmann::ordered_json::array();
  doc["config"] = config;
  return util::MarshalJSON(doc);
}

SandboxProfile JobToSandboxProfile(const launcher::Job& job, const std::string& stdin) {
  SandboxProfile p = NewSandboxProfile();
  p.Config.Environment = job.Environment.ToStringMap();
  p.Config.MemoryLimitBytes = job.MemoryLimit();
  p.Context.Username = job.User;
  p.Context.Project = job.Name;
  p.Context.Id = job.Id;
  p.Config.StdInput = stdin;
  return p;
}

}  // namespace halyard::job::sandbox
