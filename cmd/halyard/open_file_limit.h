// The build tree's server started under an open-file limit of its own, by
// prlimit: a test process that lowered its own hard limit could not raise
// it again.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {

inline constexpr const char* kPrlimit = "/usr/bin/prlimit";

// prlimit's arguments that run the server with args under soft:hard.
inline std::vector<std::string> UnderOpenFileLimit(rlim_t soft, rlim_t hard, std::vector<std::string> args) {
  std::vector<std::string> out = {"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--",
                                  HALYARD_BINARY};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The variable that names the build tree's shared files, which a server
// started through another program would go without.
inline std::vector<std::string> SharedFilesEnv() {
  const char* root = std::getenv("HALYARD");
  return root == nullptr ? std::vector<std::string>{} : std::vector<std::string>{std::string("HALYARD=") + root};
}

}  // namespace hyit
