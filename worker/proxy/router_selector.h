// Which address a content process is reached through: the in-session
// helper's TLS proxy when content sessions use TLS, else the content's own
// server.
#pragma once

#include <memory>
#include <vector>

#include "launcher/job.h"
#include "util/errors.h"

namespace halyard::job::hostport {
class HostPorter;
}

namespace halyard::worker::proxy {

class ContentRouter {
 public:
  virtual ~ContentRouter() = default;
  virtual std::vector<launcher::ExposedPort> ExposedPorts() const = 0;
  virtual std::shared_ptr<job::hostport::HostPorter> HostPorter() const = 0;
};

class ContentRouterSelector {
 public:
  virtual ~ContentRouterSelector() = default;
  // Fails "proxy and server must be non-nil" when either is null.
  [[nodiscard]] virtual Result<const ContentRouter*> Select(const ContentRouter* proxy,
                                                            const ContentRouter* server) const = 0;
};

// proxyEnabled is Applications.ContentSessionTLS.
std::unique_ptr<ContentRouterSelector> NewContentRouterSelector(bool proxyEnabled);

}  // namespace halyard::worker::proxy
