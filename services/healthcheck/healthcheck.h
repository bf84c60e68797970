// The health check load balancers read (open connections, idleness, running
// processes, on any path ending in "/__healthcheck__" or
// "/__health-check__"), and the daily version check of the server.
#pragma once

#include <memory>
#include <string>

#include "jitter/jitter.h"
#include "services/service.h"
#include "util/errors.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::worker {
class MetricsProvider;
}
namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::services::healthcheck {

// Anyone's; answers the registry's counts as JSON indented by two spaces,
// never cached.
ServiceFactory NewServiceFactory(std::shared_ptr<worker::MetricsProvider> metrics);

// The version-check endpoint fixed in this build: none, so nothing is sent
// unless Server.ProductCheckURL names one.
inline constexpr std::string_view kProductCheckEndpoint = "";

// The endpoint with the query arch, id, ohe, os, os_version, server and
// version (sorted, form-encoded) in place of its own; fails when the
// endpoint does not parse.
[[nodiscard]] Result<std::string> BuildProductCheckURL(const config::Configuration& cfg, std::string_view endpoint);

// 64 hex digits standing for this installation: an HMAC-SHA256 under the
// server key, so it is stable and reveals nothing of the key.
std::string InstallationID(const config::Configuration& cfg);

// One version check per Run: a GET of the URL with a 30 s limit, every
// failure logged at error level and otherwise ignored.
class ProductCheckClient final : public jitter::Runner {
 public:
  ProductCheckClient(std::shared_ptr<zqlog::Logger> lgr, std::string endpoint);
  void Run() override;

 private:
  void makeRequest(const std::string& url) const;

  std::shared_ptr<zqlog::Logger> lgr_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::string endpoint_;
};

std::shared_ptr<ProductCheckClient> NewProductCheckClient(std::shared_ptr<zqlog::Logger> lgr, std::string endpoint);

}  // namespace halyard::services::healthcheck
