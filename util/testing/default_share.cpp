// Linked into every test binary by halyard_discover_tests: when HALYARD is
// unset, the repository's share/ holds the installation files, so a test
// run straight from any directory finds its templates and schema files as
// it does under CTest. A priority constructor, so that it runs before the
// static initializers that read the variable.

#include <stdlib.h>

namespace {

__attribute__((constructor(101))) void defaultShareRoot() {
  const char* set = ::getenv("HALYARD");
  if (set == nullptr || *set == '\0') ::setenv("HALYARD", HALYARD_SOURCE_ROOT "/share", 1);
}

}  // namespace
