// The handler of model content: the content's root answers with a landing
// page built from the model server's metadata, every other request is
// proxied to the model server and counted as a visit.
#pragma once

#include <memory>
#include <string>

#include "services/content/api/handler.h"
#include "services/content/ondisk/instrument.h"
#include "services/filter.h"

namespace halyard::util::crypt {
class CA;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::services::content::tensorflow {

// Errors are returned with nothing written: "App Not Found" (404) for a path
// outside the content's prefix, the registry's own, and the landing page's
// "Unable to fetch metadata..." family. The model server never sees the
// viewer's credentials. ca may be null when contentSessionTLS is false.
// Never blocks: inside a util::NonBlockingScope the landing page returns
// util::ErrWouldBlock before it takes a worker (its metadata request waits).
// Fails only when the installed page template cannot be loaded.
[[nodiscard]] Result<std::shared_ptr<RequestHandler>> NewHandler(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<ondisk::ResourceInstrument> instrument,
    std::shared_ptr<api::HTTPWorkerRegistry> registry, bool contentSessionTLS,
    std::shared_ptr<const util::crypt::CA> ca, std::string frameOptions, std::string serverAddress);

}  // namespace halyard::services::content::tensorflow
