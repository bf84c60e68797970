// The compression layer of the file services: the body is gzip- or
// deflate-encoded when the client asks for either, "Vary: Accept-Encoding"
// always. Range (206), 304 and 204 answers go out unencoded.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace halyard::services::common {

using FileHandler = std::function<void(http::ResponseWriter& w, const http::Request& r)>;

// Serves r through inner with the first "gzip" or "deflate" entry of
// Accept-Encoding (quality values are not read), at zlib's default level.
// An Upgrade request, or one naming neither, passes unchanged. The encoding
// stays set when inner removes "Content-Encoding" before it writes (an error
// answer), so the header matches the body; "Content-Length" is dropped.
// Accept-Encoding is removed from r before inner sees it.
void ServeCompressed(http::ResponseWriter& w, http::Request& r, const FileHandler& inner);

// Whether the peer address (with its port) is an IPv4 loopback one, whose
// answers are never compressed: the bytes would only cross this host.
bool LocalPeer(std::string_view remoteAddr);

}  // namespace halyard::services::common
