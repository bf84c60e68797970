// The one outbound HTTP client of the server (job launcher, bundle fetch and
// every later caller), on libcurl: one connection per request, no proxy from
// the environment, time limits per phase, a response-size bound, redirects
// only on request, and a streamed body whose reads end with the caller's
// context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/errors.h"
#include "util/http_header.h"
#include "util/io.h"

namespace halyard::httpclient {

// The error of a body past Request::MaxResponseBytes.
extern const Error ErrResponseTooLarge;
// No response head within Request::ResponseHeaderTimeout.
extern const Error ErrResponseHeaderTimeout;
// A redirect was answered and Request::MaxRedirects hops were taken.
extern const Error ErrTooManyRedirects;
// A transport failure that retrying cannot mend: an unsupported scheme, a
// malformed header, an untrusted or unverifiable certificate.
extern const Error ErrPermanent;

struct TLSConfig {
  // Roots to trust in place of the system's; empty keeps the system roots.
  std::string CAFile;
  // PEM certificates trusted besides those roots.
  std::string ExtraCAPEM;
  // A client certificate and its key (PEM files), both or neither.
  std::string CertFile;
  std::string KeyFile;
  // In-memory forms: roots trusted alone (the system's are not), and a
  // client certificate and key.
  std::string CAPEM;
  std::string CertPEM;
  std::string KeyPEM;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  util::Header Headers;
  std::string Body;
  // Ends the request, and reads of its body, at once.
  Context Ctx = Context::Background();

  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  // From sending the request to the end of the response head.
  std::chrono::milliseconds ResponseHeaderTimeout{30000};
  // The whole exchange, body included; none by default.
  std::optional<std::chrono::milliseconds> Timeout;
  // Body bytes accepted; reading past them fails with ErrResponseTooLarge.
  std::optional<int64_t> MaxResponseBytes;
  // 0 returns a redirect as the response; up to 10 hops are followed, each
  // checked like the first.
  int MaxRedirects = 0;
  TLSConfig TLS;
  // Connects to this Unix socket instead of the URL's host.
  std::string UnixSocket;
  // Refuses hosts that resolve to this machine or internal networks
  // (util/outbound_guard.h) and connects only to the checked addresses.
  bool CheckOutbound = false;
};

// A response whose head has arrived; the body streams from the connection.
class Response {
 public:
  virtual ~Response() = default;
  int Status = 0;
  util::Header Headers;
  // Reads fail with the context's error once it ends.
  virtual io::Reader& Body() = 0;
  // Ends the transfer; reads after it fail with io::ErrClosed.
  virtual void Close() = 0;
};

// Sends req and returns once the response head has arrived. Errors: the
// context's own error, the sentinels above, or "METHOD "URL": DETAIL".
[[nodiscard]] Result<std::unique_ptr<Response>> Do(Request req);

// The whole body, up to limit bytes (the rest unread).
[[nodiscard]] Result<std::string> ReadAll(io::Reader& r, std::optional<size_t> limit = std::nullopt);

// Concatenated JSON values read one after another from a stream, whitespace
// between them ignored.
class JSONStream {
 public:
  explicit JSONStream(io::Reader& r) : r_(r) {}
  // The next value's text (not yet parsed); io::ErrEOF at a clean end,
  // "unexpected EOF" when the stream ends inside a value, the reader's
  // error as it is.
  [[nodiscard]] Result<std::string> Next();

 private:
  [[nodiscard]] Result<char> get();
  io::Reader& r_;
  std::string buf_;
  size_t off_ = 0;
  std::optional<char> pushed_;
};

}  // namespace halyard::httpclient
