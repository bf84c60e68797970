// The handler of proxied content: forwards each request for the item to the
// outside application its bundle's manifest names, with the viewer's
// credentials and under the server's own access rules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/common/authorizers.h"
#include "services/content/ondisk/instrument.h"
#include "services/filter.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::services::content::proxied {

// The manifest is read on every request, so a new bundle's URL applies at
// once. Errors are returned with nothing written: the manifest's own, the
// descriptive 404s "Missing target URL" and "Invalid target URL", 403
// "Forbidden target URL" for a target with an address that reaches this host
// or an internal network outside allowedNetworks (CIDR), and the credentials'
// own. The target's host is resolved once and dialled at the address checked.
// An unreachable target is answered 502 and is not an error; only the
// content root (the prefix and "/") counts as a visit.
std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                           std::shared_ptr<common::CredentialsFactory> credentialsFactory,
                                           std::string frameOptions, std::string serverAddress,
                                           std::vector<std::string> allowedNetworks);

}  // namespace halyard::services::content::proxied
