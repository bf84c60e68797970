// What the job runners read of their back end's settings; the launcher and
// Kubernetes configuration sections implement it.
#pragma once

#include <map>
#include <string>

namespace halyard::job::runners {

class Config {
 public:
  virtual ~Config() = default;
  // The cluster name jobs are sent to.
  virtual std::string Cluster() const = 0;
  // The data directory as the back end mounts it.
  virtual std::string GetDataDir() const = 0;
  // The NFS host that serves the data directory, when it is mounted over NFS.
  virtual std::string GetDataDirNFSHost() const = 0;
  // The persistent volume claim that holds the data directory.
  virtual std::string GetDataDirPVCName() const = 0;
  // Annotations added to the jobs of interactive content.
  virtual std::map<std::string, std::string> InteractiveContentAnnotations() const = 0;
  // Annotations added to the jobs of rendered content.
  virtual std::map<std::string, std::string> RenderedContentAnnotations() const = 0;
};

}  // namespace halyard::job::runners
