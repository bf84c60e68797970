#include "config/defaults.h"

#include <cstdlib>

namespace halyard::config {

std::string TempDirDefault() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

}  // namespace halyard::config
