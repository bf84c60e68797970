// An HTTP request as filters, services and endpoints see it: parsed head,
// the one URL type, and a body read on demand from the connection. Made by
// the listeners; handlers never see the wire library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/http_header.h"
#include "util/io.h"
#include "util/url.h"

namespace halyard::http {

// A connection empties its request field by field between two requests
// (requestReset in http/internal/connection.h): a new field is emptied there too.
struct Request {
  std::string Method;
  std::string Target;  // as received
  util::URL URL;       // parsed from Target; a target starting "//" is a path
  std::string Proto;   // "HTTP/1.1"
  std::string Host;    // the Host header
  util::Header Header;
  std::string RemoteAddr;  // "ip:port", or the socket path's peer ("@")
  bool TLS = false;
  // Cancelled when the client hangs up during a request whose body has been
  // read whole (a request without one included), and when the exchange ends.
  Context Ctx = Context::Background();
  // -1 when unknown (chunked).
  int64_t ContentLength = 0;
  // When the connection began on it, with its bytes there: holds on the
  // reply count from here, not from a later run after a hop to the pool.
  std::chrono::steady_clock::time_point Received{};
  // Left by a handler that requeued its exchange, for its next run.
  std::shared_ptr<void> Resume;

  // The body: from memory when the listener read it ahead (each run of a
  // requeued handler reads it from its start), else from the connection as
  // it is asked for. "100 Continue" is sent on the first read when the
  // client expects it (before reading ahead, for a body read ahead; the
  // Expect field is then gone from Header). A body the client framed
  // wrongly, cut short or sent too slowly fails with an error that is
  // io::ErrBadInput. Reads after the handler returned fail with
  // io::ErrClosed.
  io::Reader& Body() const { return *body; }

  std::shared_ptr<io::Reader> body;
};

}  // namespace halyard::http
