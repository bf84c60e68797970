// What every handler that proxies to a worker builds alike: the worker's
// base URL, the service log naming the item, the TLS settings of worker
// connections.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "proxy/reverse_proxy.h"
#include "util/errors.h"
#include "util/url.h"
#include "worker/appspec/app_spec.h"

namespace halyard::util::crypt {
class CA;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::services::content::api {

// "http(s)://<hostPort>/".
[[nodiscard]] Result<util::URL> WorkerURL(bool tls, const std::string& hostPort);

// base with the fields that name the item, so the proxy's lines say which
// content they concern.
std::shared_ptr<zqlog::Logger> ContentLogger(const std::shared_ptr<zqlog::Logger>& base, const worker::AppSpec& spec);

// The certificate authority's client settings when workers are reached over
// HTTPS; none otherwise.
std::optional<proxy::TLSClientConfig> WorkerTLS(const util::crypt::CA* ca, bool contentSessionTLS);

}  // namespace halyard::services::content::api
