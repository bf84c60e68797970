// The director: rewrites one request from a browser into the request sent
// to a content worker (target, path, and the headers content relies on).
// Content handlers make one per request.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/http_header.h"
#include "util/url.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::proxy {

// Names of the header carrying a worker's shared secret and of the one
// carrying the viewer's credentials JSON. The director keeps the views, so
// they must name text that outlives it, such as literals.
using SharedSecretHeader = std::string_view;
using CredentialsHeader = std::string_view;

// Headers only the server may send to content: every incoming value is
// removed before the server sets its own, so a browser cannot forge them.
// Written in their stored form, which is settled when the program is
// compiled: every proxied request removes each of them.
inline constexpr std::array<util::HeaderName, 6> kContentBoundHeaders = {
    "Brisca-Shared-Secret",      "Pipewright-Shared-Secret",     "Halyard-Shared-Secret",
    "Brisca-Server-Credentials", "Kelbrook-Halyard-Credentials", "Orvane-Halyard-User-Session-Token",
};

// The request the proxy sends; the director rewrites it in place.
struct OutgoingRequest {
  std::string Method;
  util::URL URL;      // scheme and host name the worker after the director ran
  std::string Host;   // an explicit Host; empty sends URL.Host
  util::Header Header;
};

using Director = std::function<void(OutgoingRequest&)>;

// The public base URL of content below sourcePrefix: sourcePrefix itself
// when serverAddress is empty or does not parse.
std::string determineBaseURL(std::string_view serverAddress, std::string_view sourcePrefix);

// a and b joined with exactly one slash between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// The director for one request to the worker at targetURL. Empty
// sharedSecret, simpleCreds or userSessionToken send no such header.
Director NewDirector(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<const zqlog::DebugLogger> debugLog,
                     std::string sourcePrefix, util::URL targetURL, SharedSecretHeader sharedSecretHeader,
                     std::string sharedSecret, CredentialsHeader serverCredentialsHeader, std::string simpleCreds,
                     std::string userSessionToken, std::string_view serverAddress);

}  // namespace halyard::proxy
