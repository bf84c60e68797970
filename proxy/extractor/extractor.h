// Reads the one-letter path parameters that the system's SockJS clients put
// between the marker "/__sockjs__" and the SockJS protocol's own segments
// (/t=token/w=worker/s=0/n=id/server/session/transport). Used by the SockJS
// filters, the multiplexer and the reconnecting sessions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::proxy::extractor {

// The segment every SockJS path carries; a path without it is none.
inline constexpr std::string_view kMarker = "/__sockjs__";

// The path parameters of one SockJS request.
struct Parameters {
  std::string Token;     // "t": the page's access token
  std::string WorkerId;  // "w": the worker that served the page
  bool Subapp = false;   // "s": the page is a sub-application
  std::string RobustId;  // "n" or "o": the reconnecting session's identifier
  bool RobustOpened = false;  // the identifier came with "o" (resume), not "n" (new)
  std::string SessionId;      // the SockJS session, the second SockJS segment; empty for /info and the iframe
};

// What Extract splits a path into.
struct Extracted {
  std::string Prefix;   // the path before the marker
  std::string Matched;  // the path up to and including the last parameter segment read
  Parameters Params;
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  // Splits path. Fails (plain errors, never shown to users) when the marker
  // is missing, a parameter repeats, a required one is missing, "s" is not a
  // Boolean, or reconnection is allowed and neither or both of "n" and "o"
  // came. Reading stops at the first segment that is not an allowed
  // parameter. Safe for concurrent use.
  [[nodiscard]] virtual Result<Extracted> Extract(std::string_view path) const = 0;
};

// The content SockJS filter's extractor: "t", "w" and "s" required; "n" and
// "o" read (one of them then required) only when reconnect is true.
std::shared_ptr<const Extractor> NewExtractor(bool reconnect);
// The SockJS API filter's: nothing required, only "t" read.
std::shared_ptr<const Extractor> NewAPIExtractor();
// The multiplexer's, for the path of a channel: nothing required, only "s" read.
std::shared_ptr<const Extractor> NewSubappExtractor();

}  // namespace halyard::proxy::extractor
