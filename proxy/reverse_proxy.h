// The reverse proxy that carries one browser request to a content worker
// and streams the answer back, a protocol upgrade included. The request
// thread only prepares the outgoing head; the exchange runs on the
// connection's I/O executor after the handler returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.h"
#include "http/response_writer.h"
#include "proxy/director.h"
#include "util/http_header.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::proxy {

// TLS client settings for workers served over https.
struct TLSClientConfig {
  std::string serverName;  // SNI and the name checked; the target host when empty
  std::string caPEM;       // trusted roots; the system's when empty
  bool insecureSkipVerify = false;
};

// How the proxy reaches a worker: a new connection per request.
struct Transport {
  std::shared_ptr<zqlog::Logger> logger;
  // Bounds the silence of each single read and write on either side; zero
  // or below waits without limit.
  std::chrono::nanoseconds rwTimeout{0};
  std::optional<TLSClientConfig> tls;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds keepAlive{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // Dials this Unix socket whatever the URL's host (which then only names
  // the peer in the request head and in log lines).
  std::string unixSocket;
  // The content item whose worker answers (its GUID): an answer's cookies
  // of the server's own names are dropped, and logged once per item.
  std::string item;
};

// The transport for one request: connect 30 s, TCP keep-alive 30 s, TLS
// handshake 10 s, no connection reuse.
Transport NewTransport(std::shared_ptr<zqlog::Logger> lgr, std::chrono::nanoseconds rwTimeout,
                       std::optional<TLSClientConfig> tlsClientConfig);

// What the client was answered, for decisions made after the response:
// Status 0 when no answer was sent.
struct Outcome {
  int Status = 0;
  // The answer's header lines as the client was sent them ("Name: value\r\n"
  // each, in name order) without the hop-by-hop ones; empty when no answer
  // of the worker's was relayed.
  std::string Fields;
  // The first value of name in Fields, names compared without case; empty
  // when it has none.
  std::string_view HeaderValue(std::string_view name) const;
  // Body bytes the client was sent (after a switch, all bytes after the head).
  int64_t Bytes = 0;
  // Runs work that may block (the store, say) on the blocking pool; where
  // no connection was handed over it runs at once. Callable while finished
  // runs, like Request.
  std::function<void(std::function<void()>)> Blocking = [](std::function<void()> work) { work(); };
  // The request as the connection handed it over, valid while finished
  // runs, so that a caller need not copy it for a decision made after the
  // answer; null when no connection was handed over.
  const http::Request* Request = nullptr;
};

class ReverseProxy {
 public:
  virtual ~ReverseProxy() = default;
  // Proxies r: the director rewrites it, then the connection is taken over
  // when the handler returns. A failure to reach the worker or to read its
  // answer is logged and answered 502 with no body, as is a worker head
  // over 1 MiB or with a field over 64 KiB ("upstream sent too big header").
  // The status and body bytes sent fill the request's http::TakeOverReport
  // when it has one. finished runs exactly
  // once when the exchange is over, on every path (also when the connection
  // is never handed over), on the connection's I/O thread: it must not
  // block, and hands what may block to Outcome::Blocking.
  virtual void Serve(http::ResponseWriter& w, http::Request& r, std::function<void(const Outcome&)> finished) = 0;
};

std::shared_ptr<ReverseProxy> NewReverseProxy(std::shared_ptr<zqlog::Logger> logger, Director director,
                                              Transport transport);

// What NewReverseProxy(transport.logger, director, transport)->Serve does,
// without a proxy object and a Director made for one request: director is
// only read during the call.
void ServeContent(http::ResponseWriter& w, http::Request& r, const ContentDirector& director, Transport transport,
                  std::function<void(const Outcome&)> finished);

// Makes the same proxy as NewReverseProxy; handlers receive it by
// injection so tests can substitute their own.
class ReverseProxyFactory {
 public:
  virtual ~ReverseProxyFactory() = default;
  virtual std::shared_ptr<ReverseProxy> New(std::shared_ptr<zqlog::Logger> logger, Director director,
                                            Transport transport) const = 0;
};

std::shared_ptr<const ReverseProxyFactory> NewDefaultReverseProxyFactory();

// A copy of r whose proxied exchange writes each client-side step to lgr as
// a debug line: "Get conn", "DNS start"/"DNS done" (host names only),
// "Connect start"/"Connect done" per address tried, "Got conn", "Wrote
// headers", "Wrote request", "Got 100 Continue" and "Got first response
// byte". Connections are never reused and the proxy answers a client's
// 100-continue itself, so "Put idle conn" and "Wait 100 Continue" never
// occur.
http::Request TracedRequest(std::shared_ptr<const zqlog::DebugLogger> lgr, const http::Request& r);

}  // namespace halyard::proxy
