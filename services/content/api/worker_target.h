// What every handler that proxies to a worker builds alike: the worker's
// base URL, the service log naming the item, the TLS settings of worker
// connections.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <functional>

#include "proxy/reverse_proxy.h"
#include "services/content/api/handler.h"
#include "util/errors.h"
#include "util/url.h"
#include "worker/appspec/app_spec.h"

namespace halyard::util::crypt {
class CA;
}
namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::services::content::api {

// "http(s)://<hostPort>/", shared by the requests to the same worker.
[[nodiscard]] Result<std::shared_ptr<const util::URL>> WorkerURL(bool tls, const std::string& hostPort);

// base with the fields that name the item, so the proxy's lines say which
// content they concern.
std::shared_ptr<zqlog::Logger> ContentLogger(const std::shared_ptr<zqlog::Logger>& base, const worker::AppSpec& spec);

// The certificate authority's client settings when workers are reached over
// HTTPS; none otherwise.
std::optional<proxy::TLSClientConfig> WorkerTLS(const util::crypt::CA* ca, bool contentSessionTLS);

// The transport of one request to a worker: the service log naming the
// item, the item, the content's connection time-out and the worker TLS.
proxy::Transport NewWorkerTransport(const std::shared_ptr<zqlog::Logger>& logger, const worker::AppSpec& spec,
                                    const util::crypt::CA* ca, bool contentSessionTLS);

// The proxy of one request to a worker, over NewWorkerTransport.
std::shared_ptr<proxy::ReverseProxy> NewWorkerProxy(const proxy::ReverseProxyFactory& factory,
                                                    const std::shared_ptr<zqlog::Logger>& logger,
                                                    const worker::AppSpec& spec, proxy::Director director,
                                                    const util::crypt::CA* ca, bool contentSessionTLS);

// The request's path below the content's prefix (all of it without a
// prefix); outside it, "App Not Found" (404) with notFound as description.
[[nodiscard]] Result<std::string> PathBelowPrefix(const http::Request& r, const worker::AppSpec& spec,
                                                  std::string_view notFound);

// A worker taken for one HTTP exchange.
struct HTTPAcquisition {
  worker::WorkerPtr worker;
  // The debug logger with the request's fields when the region is on.
  std::shared_ptr<zqlog::DebugLogger> debug;
  // The one release of the acquisition ("HTTPRelease" first).
  std::function<void()> release;
};
// Asks the registry for the worker of path below the content's prefix,
// logging "HTTPAcquire" when debug is enabled; the registry's error as it is.
[[nodiscard]] Result<HTTPAcquisition> AcquireHTTPWorker(HTTPWorkerRegistry& registry,
                                                        const std::shared_ptr<zqlog::DebugLogger>& debug,
                                                        const http::Request& r, const RequestEnv& env,
                                                        std::string_view path);

// Releases on every way out unless release was handed on (set to null).
struct ReleaseUnlessServed {
  std::function<void()> release;
  ~ReleaseUnlessServed() {
    if (release) release();
  }
};

}  // namespace halyard::services::content::api
