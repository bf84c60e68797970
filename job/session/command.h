// The in-session helper's command line as the server writes it: the
// helper's path and options, optional port-proxy options, breadcrumbs and
// warnings, placed before the supervised program.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/record_gen.h"
#include "util/context.h"
#include "util/errors.h"
#include "worker/appspec/breadcrumbs.h"

namespace halyard::job::session {

class ListenHostPorter {
 public:
  virtual ~ListenHostPorter() = default;
  // The host and port the process listens on.
  [[nodiscard]] virtual Result<std::pair<std::string, int>> ListenHostPort() const = 0;
};

class ProxyConfigurator {
 public:
  virtual ~ProxyConfigurator() = default;
  // The helper's port-proxy options.
  [[nodiscard]] virtual Result<std::vector<std::string>> SessionArgs() const = 0;
};

// Asks for nothing.
class NoopProxyConfigurator final : public ProxyConfigurator {
 public:
  Result<std::vector<std::string>> SessionArgs() const override { return std::vector<std::string>{}; }
};

// "-pa PROXY -ca SERVER", each host and port joined by a colon.
class DefaultProxyConfigurator final : public ProxyConfigurator {
 public:
  DefaultProxyConfigurator(std::shared_ptr<const ListenHostPorter> proxy, std::shared_ptr<const ListenHostPorter> server)
      : proxyHostPorter_(std::move(proxy)), serverHostPorter_(std::move(server)) {}
  Result<std::vector<std::string>> SessionArgs() const override;

 private:
  std::shared_ptr<const ListenHostPorter> proxyHostPorter_;
  std::shared_ptr<const ListenHostPorter> serverHostPorter_;
};

class ProxyConfiguratorFactory {
 public:
  // proxyEnabled comes from Applications.ContentSessionTLS.
  explicit ProxyConfiguratorFactory(bool proxyEnabled) : proxyEnabled_(proxyEnabled) {}
  // "proxy and server host porters must be set" when either is missing.
  [[nodiscard]] Result<std::shared_ptr<const ProxyConfigurator>> New(std::shared_ptr<const ListenHostPorter> proxy,
                                                                     std::shared_ptr<const ListenHostPorter> server) const;

 private:
  bool proxyEnabled_;
};

// The helper's prefix: empty without a session host-porter; otherwise
// RUNTIME/ext/halyard-session, -d JOBDIR, -p and -key-fd 3 (with writePids)
// or -key-fd 0 (with keyOnStdin: the key comes ahead of the payload), -v, -a, then -i, -g and -st in whole seconds when not zero, -t (start time
// in UTC with nine fraction digits) when recording start times, the proxy
// options, the set breadcrumbs and the warnings. The settings are those of
// the call.
[[nodiscard]] Result<std::vector<std::string>> CommandPrefix(
    const Context& ctx, const config::ApplicationConfig& settings, const worker::appspec::Breadcrumbs& breadcrumbs,
    const worker::appspec::WarningMessages& warnings, const std::string& runtimeDir, const std::string& jobDir,
    const ListenHostPorter* sessionHostPorter, bool writePids, const ProxyConfigurator& proxy,
    std::chrono::system_clock::time_point startTime, bool keyOnStdin = false);

// The start time as the helper reads it: "2006-01-02T15:04:05.000000000".
std::string FormatStartTime(std::chrono::system_clock::time_point t);

}  // namespace halyard::job::session
