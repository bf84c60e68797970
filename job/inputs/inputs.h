// The pieces of the build input a buildpack build reads: the server, the
// content, and the Python and R settings.
#pragma once

#include <string>

namespace halyard::job::inputs {

struct HalyardConfig {
  std::string Version;
  std::string Directory;
  std::string Address;
};

struct ContentConfig {
  std::string Mode;
  std::string Directory;
};

struct PythonConfig {
  std::string EnvironmentManager;
  std::string Executable;
  std::string Version;
};

struct RConfig {
  std::string PackageManager;
  std::string Executable;
  std::string Version;
};

}  // namespace halyard::job::inputs
