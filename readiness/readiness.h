// Waiting until a freshly started local process answers HTTP on its
// address, retrying while it is still coming up, over plain HTTP or, with a
// session certificate authority, over session TLS; and the one small GET
// the session pinger sends the same way. Its own package because
// it needs both util's dialer and util/crypt's transport.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::util::crypt {
class CA;
}

namespace halyard::readiness {

// The deadline passed before any attempt got a response.
class ConnectionTimeoutError : public ErrorDetail {
 public:
  std::string Message() const override {
    return "Connection attempts were not successful before timeout was reached.";
  }
};

// The caller cancelled the probing.
class ConnectionCanceledError : public ErrorDetail {
 public:
  std::string Message() const override { return "Connection attempts were not successful before canceled."; }
};

// The pauses between attempts: first, doubled after each failure up to
// quick while the attempts have gone on for less than quickFor, then
// steady. A process that starts in a fraction of a second is then found
// within about quick of listening, and one that takes longer is not asked
// more often than every steady.
struct RetryPauses {
  Duration first;
  Duration quick;
  Duration quickFor;
  Duration steady;
};

// Sends GET target_url until any HTTP response arrives (whatever its
// status): success. Each attempt is limited to timeout; after a retryable
// failure (see retryableHTTPError) it waits interval and tries again. Ends
// with an error holding ConnectionCanceledError when cancel is done (before
// the first attempt too, without sending anything), with one holding
// ConnectionTimeoutError when deadline passes, and with the failure itself
// when it is final (malformed URL, unknown host, a TLS failure). https URLs
// need a ca with a TLS transport; without one (null or no-op) they are
// refused like any other unsupported scheme.
[[nodiscard]] Status AttemptToHTTP(const std::shared_ptr<const util::crypt::CA>& ca, std::string_view target_url,
                                   Duration interval, Duration timeout,
                                   std::chrono::system_clock::time_point deadline, const Context& cancel);

// The same without an authority: plain HTTP only.
[[nodiscard]] Status AttemptToHTTP(std::string_view target_url, Duration interval, Duration timeout,
                                   std::chrono::system_clock::time_point deadline, const Context& cancel);

// The same with pauses that grow (plain HTTP only).
[[nodiscard]] Status AttemptToHTTP(std::string_view target_url, const RetryPauses& pauses, Duration timeout,
                                   std::chrono::system_clock::time_point deadline, const Context& cancel);

// Whether a failed attempt is worth repeating: refused and reset
// connections, a connection closed before a whole response, time-outs.
bool retryableHTTPError(const Error& err);

struct HTTPResponse {
  int status = 0;
  std::string body;
};

// One GET of target_url, limited to timeout, with the same transports and
// failures as one attempt of AttemptToHTTP ("Get URL: cause"). The body is
// read by its Content-Length or up to the close (at most 1 MiB; chunked
// bodies are refused). Once cancel is done a plain-HTTP request fails at
// once with the context's error; a TLS request runs out its time limit.
[[nodiscard]] Result<HTTPResponse> Get(const std::shared_ptr<const util::crypt::CA>& ca, std::string_view target_url,
                                       Duration timeout, const Context& cancel);

}  // namespace halyard::readiness
