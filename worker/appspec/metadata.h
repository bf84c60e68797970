// What a process creator needs from a bundle's manifest to start it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::worker::appspec {

struct AppMetadata {
  std::string EntryPoint;
  std::string RequestedPythonVersion;
  std::string RequestedPythonRequires;
  std::string RequestedRVersion;
  std::string RequestedRRequires;
  bool StickyWorkerCookie = true;
};

class AppMetadataProvider {
 public:
  virtual ~AppMetadataProvider() = default;
  // The manifest reader's error unchanged when appDir/manifest.json cannot
  // be read or parsed.
  [[nodiscard]] virtual Result<AppMetadata> GetMetadata(std::string_view appDir) = 0;
};

// Reads the bundle's manifest on this host.
std::shared_ptr<AppMetadataProvider> NewAppMetadataProvider();

}  // namespace halyard::worker::appspec
