// The connection options every transfer of the client shares, so that the
// websocket upgrade gets the same TLS settings, limits and proxy refusal.
#pragma once

#include <curl/curl.h>

#include <string>

#include "httpclient/httpclient.h"

namespace halyard::httpclient::internal {

// Sets URL, protocols, proxies off, time limits, Unix socket and TLS on easy.
void ApplyConnectionOptions(CURL* easy, const Request& req, const std::string& url);

}  // namespace halyard::httpclient::internal
