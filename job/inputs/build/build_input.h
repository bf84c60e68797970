// The build input document: every key is always written, empty texts as
// empty texts and missing repository overrides as null.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "job/inputs/inputs.h"
#include "util/errors.h"

namespace halyard::job::inputs::build {

struct BuildpackUvConfig {
  std::string CacheDir;
};

struct BuildpackPythonConfig : PythonConfig {
  BuildpackUvConfig UvConfig;
};

struct BuildpackLockboxConfig {
  std::string CacheDir;
  std::optional<std::map<std::string, std::string>> RepositoryOverrides;
};

struct BuildpackRConfig : RConfig {
  BuildpackLockboxConfig LockboxConfig;
};

struct BuildpackBuildInput {
  inputs::HalyardConfig HalyardConfig;
  inputs::ContentConfig ContentConfig;
  build::BuildpackPythonConfig BuildpackPythonConfig;
  build::BuildpackRConfig BuildpackRConfig;

  // The document indented by two spaces per level; a failure is "failed to
  // marshal build config to JSON: <cause>".
  [[nodiscard]] Result<std::string> JSON() const;
};

}  // namespace halyard::job::inputs::build
