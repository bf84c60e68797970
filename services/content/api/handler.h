// The handler of content that runs as a web server process and is not an
// interactive application: R and Python web APIs and the Python dashboard
// frameworks. Acquires a worker, proxies the request to it, releases the
// worker when the exchange is over and decides whether it was a visit.
#pragma once

#include <memory>
#include <string>

#include "services/common/authorizers.h"
#include "services/content/ondisk/instrument.h"
#include "services/filter.h"
#include "worker/registry.h"

namespace halyard::util::crypt {
class CA;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::services::cors {
class CORSHelper;
}

namespace halyard::services::content::api {

// The one registry operation the handler needs.
class HTTPWorkerRegistry {
 public:
  virtual ~HTTPWorkerRegistry() = default;
  [[nodiscard]] virtual Result<worker::WorkerPtr> GetHTTPWorker(const worker::AppSpec& as, std::string_view path,
                                                                const std::string& clientId,
                                                                const worker::WorkerId& workerId) = 0;
};

// The worker registry as an HTTPWorkerRegistry.
std::shared_ptr<HTTPWorkerRegistry> RegistryAdapter(std::shared_ptr<worker::Registry> registry);

// Errors are returned with nothing written: "App Not Found" (404) for a
// path outside the content's prefix, the registry's and the credentials'
// own. A worker that cannot be reached is answered 502 by the proxy and is
// not an error here. ca may be null when contentSessionTLS is false. With
// userSessionTokens (OAuth integrations on, never in the engine runner) a
// confirmed viewer's requests carry a user-session token signed with the
// worker's job secret; a token that cannot be signed is an error. Content
// is told the visitor's host and scheme as locations::VisitorOf decides
// them. The cross-origin answers of the frameworks that run as a child of
// the runner (their Access-Control-Allow-* fields) reach a client only
// where cors, the server's policy (null: CORS off), admits its Origin.
std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<common::CredentialsFactory> credentialsFactory,
                                           std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                           bool contentSessionTLS, std::shared_ptr<HTTPWorkerRegistry> registry,
                                           std::shared_ptr<const util::crypt::CA> ca, std::string frameOptions,
                                           std::string serverAddress, bool userSessionTokens = false,
                                           std::shared_ptr<const cors::CORSHelper> cors = nullptr);

}  // namespace halyard::services::content::api
