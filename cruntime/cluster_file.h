// The cluster-definition file: one cluster name and its images with their
// installations, read strictly (unknown or repeated keys fail the whole file)
// to fill an empty environments table at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "versioning/installation.h"

namespace halyard::cruntime {

// When the server may pick an environment by itself: "none", "any" or
// "exact". Empty when a file leaves it out (the environment then matches as
// "any").
struct EnvMatchingType {
  std::string Value;
  bool IsValid() const;
  friend bool operator==(const EnvMatchingType&, const EnvMatchingType&) = default;
};

// The valid values in this order: none, any, exact.
const std::vector<EnvMatchingType>& EnvMatchingTypes();

struct image {
  std::string name;
  std::vector<versioning::InstallationPtr> r;
  std::vector<versioning::InstallationPtr> python;
  std::vector<versioning::InstallationPtr> scrivel;
  std::vector<versioning::InstallationPtr> tensorflow;
  std::string supervisor;
  EnvMatchingType matching;
};

struct cluster {
  std::string name;
  std::vector<image> images;
};

// Reads filename whole and parses it strictly. A key that no field names, a
// key repeated in one mapping, a matching value other than none, any or
// exact (an explicitly empty one included), or a version that does not parse
// fails the file; no partial result. Read errors are returned unchanged.
[[nodiscard]] Result<cluster> parseCluster(const std::string& filename);

// "cluster name cannot be empty", else "image name cannot be empty" for the
// first unnamed image.
[[nodiscard]] Status validateCluster(const cluster& c);

}  // namespace halyard::cruntime
