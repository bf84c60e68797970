// Where a job's endpoint listens and where the server reaches it. On this
// host that is one free loopback port found when the host-porter is made;
// the cluster host-porters come with their back ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/ports.h"

namespace halyard::job::hostport {

using Deadline = std::chrono::system_clock::time_point;

// The remote identifier of jobs this server starts itself.
inline constexpr std::string_view NativeJobRemoteId = "native-job";

class HostPorter {
 public:
  virtual ~HostPorter() = default;
  // The address the server dials for the job known by remoteId, waiting
  // until deadline where the address appears later.
  [[nodiscard]] virtual Result<util::HostPort> DialHostPort(std::string_view remoteId, Deadline deadline) = 0;
  // The address the job's process listens on.
  [[nodiscard]] virtual Result<util::HostPort> ListenHostPort() = 0;
};

// A host-porter bound to one job's remote identifier.
class ConfiguredHostPorter {
 public:
  virtual ~ConfiguredHostPorter() = default;
  [[nodiscard]] virtual Result<util::HostPort> DialHostPort(Deadline deadline) = 0;
  [[nodiscard]] virtual Result<util::HostPort> ListenHostPort() = 0;
};

class HostPorterFactory {
 public:
  virtual ~HostPorterFactory() = default;
  // Jobs run in a cluster and publish their listen port.
  virtual bool Kubernetes() const = 0;
  // Jobs are local processes this server starts itself.
  virtual bool Native() const = 0;
  // A host-porter for an endpoint whose in-pod address is listenHost and
  // listenPort (off host only); the local one asks finder instead.
  virtual std::shared_ptr<HostPorter> NewHostPorter(std::string_view listenHost, int listenPort,
                                                    const std::shared_ptr<util::LocalPortFinder>& finder) = 0;
};

// Asks finder once, now. Its failure is kept and returned by every later
// call as "unable to find an available worker port: <cause>"; the dial
// address is the listen address.
std::shared_ptr<HostPorter> NewLocalHostPorter(util::LocalPortFinder& finder);

std::shared_ptr<HostPorterFactory> NewLocalHostPorterFactory(bool native);

std::shared_ptr<ConfiguredHostPorter> NewRemoteIdHostPorter(std::string remoteId, std::shared_ptr<HostPorter> hp);

}  // namespace halyard::job::hostport
