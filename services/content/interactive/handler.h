// The handler of interactive applications (R applications and interactive
// documents, Python applications of the same framework, the parameter
// configuration application): acquires a worker, proxies the request to it
// over a transport of its own and releases the worker when the response is
// done.
#pragma once

#include <memory>
#include <string>

#include "services/common/authorizers.h"
#include "services/content/api/handler.h"
#include "services/filter.h"

namespace halyard::util::crypt {
class CA;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::services::content::interactive {

// Errors are returned with nothing written: "App Not Found" (404) for a path
// outside the content's prefix, the registry's, the credentials' and a
// session token's own. A worker that cannot be reached is answered 502 by
// the proxy. In engine mode the root of an interactive document with no
// primary markdown file is its directory's index page, when it has one. ca
// may be null when contentSessionTLS is false.
std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<common::CredentialsFactory> credentialsFactory,
                                           std::shared_ptr<api::HTTPWorkerRegistry> registry,
                                           std::shared_ptr<const util::crypt::CA> ca, bool engineMode,
                                           std::string frameOptions, std::string serverAddress,
                                           bool contentSessionTLS);

struct IndexDiscovery {
  // The first index.htm(l) by name, matched without regard to case.
  std::string indexHTML;
  bool hasPrimaryMarkdown = false;
};

// What dir offers: a primary markdown file is an index.xdm/.kvd (or .xd/.kv),
// or any markdown file beside a server.R. Directories never count.
[[nodiscard]] Result<IndexDiscovery> discoverIndex(const std::string& dir);

}  // namespace halyard::services::content::interactive
