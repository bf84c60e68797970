// An execution environment: the host ("Local") or a container image, with
// the installations of each runtime it offers. Made once, read by any
// number of tasks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cruntime/cluster_file.h"
#include "store/environment_record.h"
#include "versioning/installations.h"

namespace halyard::cruntime {

using Installations = versioning::Installations;
using InstallationsPtr = std::shared_ptr<Installations>;

class Environment {
 public:
  virtual ~Environment() = default;
  // Where the environment's runtime caches are kept; empty for the host.
  virtual std::string Cache() const = 0;
  virtual std::string Cluster() const = 0;
  // "Local", or "cluster::name::identifier".
  virtual std::string FullName() const = 0;
  // A GUID for stored environments, the image name for those of a
  // cluster-definition file, "Local" for the host.
  virtual std::string Identifier() const = 0;
  virtual EnvMatchingType Matching() const = 0;
  virtual std::string Name() const = 0;
  // A multi-line description for the log.
  virtual std::string Pretty() const = 0;
  virtual InstallationsPtr Python() const = 0;
  virtual InstallationsPtr Scrivel() const = 0;
  virtual InstallationsPtr R() const = 0;
  // The supervisor command; empty for none.
  virtual std::string Supervisor() const = 0;
  virtual InstallationsPtr TensorFlow() const = 0;
  virtual std::vector<store::VolumeRecord> Volumes() const = 0;
};

using EnvironmentPtr = std::shared_ptr<const Environment>;

EnvironmentPtr NewEnvironment(std::string identifier, std::string cluster, std::string name, std::string cache,
                              InstallationsPtr r, InstallationsPtr python, InstallationsPtr scrivel,
                              InstallationsPtr tensorflow, std::string supervisor,
                              std::vector<store::VolumeRecord> volumes, EnvMatchingType matching);

// "team/r-base:4.3" gives "team_r-base__4.3".
std::string ImageNameToCacheName(std::string_view name);

// The stored form of any environment: type "Kubernetes", the identifier as
// GUID (nil when it is none), the installations of each runtime; title,
// description and volumes left empty.
store::EnvironmentRecord environmentToRecord(const Environment& env);

}  // namespace halyard::cruntime
