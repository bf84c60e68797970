// The parts of an HTTP request that authentication reads: method, target,
// host, transport, headers and body. The web layer fills one from its own
// request, so this package compiles without the HTTP machinery.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "locations/server_address.h"
#include "util/http_header.h"
#include "util/url.h"

namespace halyard::auth::authcontext {

struct PresentedKey;

struct Request {
  std::string Method;
  // The request target as received: a path with its query.
  std::string Target;
  // The Host header.
  std::string Host;
  bool TLS = false;
  // The connection's own peer: "ip:port", or "@" for the Unix listener's.
  std::string RemoteAddr;
  util::Header Header;
  // None when the request carries no body.
  std::optional<std::string> Body;
  // When the server began on the request (unset: not known); the key
  // check's pause and a refusal's hold count from it.
  std::chrono::steady_clock::time_point Received{};
  // The lookup of the API key the request presents, once it was made
  // (LookUpPresentedKey, presented_key.h).
  mutable std::shared_ptr<const PresentedKey> presentedKey;

  // The target's path (before "?"), not decoded; a view into Target.
  std::string_view Path() const;
  // The target's query arguments, form-decoded; none when they do not
  // decode.
  util::QueryArgs Query() const;
  // What the server address derivation reads.
  locations::IncomingRequest Incoming() const;
};

}  // namespace halyard::auth::authcontext
