#include "proxy/sockjs_proxy.h"

#include <atomic>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "instrumentation/instruments.h"
#include "proxy/director.h"
#include "proxy/internal/worker_socket.h"
#include "proxy/multiplex.h"
#include "proxy/sockjs_codes.h"
#include "sockjs/on_pool.h"
#include "util/client_address.h"
#include "util/fmt.h"
#include "worker/registry.h"
#include "worker/worker.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using sockjs::SockJSSession;
using ConnType = worker::conntypes::ConnType;

class registryWorker final : public SockJSWorker {
 public:
  explicit registryWorker(worker::WorkerPtr w) : w_(std::move(w)) {}
  std::string HostPort() const override { return w_->HostPort(); }
  std::string Id() const override { return w_->Id(); }
  void IncomingMsg(const std::string& sessionId, std::chrono::system_clock::time_point at) override {
    w_->IncomingMsg(sessionId, at);
  }
  std::string JobKey() const override { return w_->GetJobKey().String(); }
  std::string JobSecret() const override { return w_->GetJobSecret().String(); }
  void Release(ConnType connType) override { w_->Release(connType); }
  std::string SharedSecret() const override { return w_->SharedSecret(); }

 private:
  worker::WorkerPtr w_;
};

class registryFactory final : public WorkerFactory {
 public:
  explicit registryFactory(std::shared_ptr<worker::Registry> r) : r_(std::move(r)) {}
  Result<std::shared_ptr<SockJSWorker>> GetWorker(const worker::AppSpec& appSpec, ConnType connType,
                                                  const std::string& clientId, const std::string& workerId) override {
    auto w = r_->GetWorker(appSpec, connType, clientId, workerId);
    if (!w) return Unexpected(w.error());
    return std::make_shared<registryWorker>(std::move(*w));
  }

 private:
  std::shared_ptr<worker::Registry> r_;
};

// The worker's address is host:port, with brackets around an IPv6 host.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// A pump's reason for ending; both pumps post theirs and the ending task
// takes them.
using DoneQueue = asio::experimental::concurrent_channel<void(error_code, std::string)>;

struct channelCtx {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<zqlog::DebugLogger> debug;
  std::shared_ptr<SockJSSession> session;
  std::string sessionId, effectivePath, targetedWorkerId, obtainedWorkerId, targetURL;
  bool success = false;
  // Holds the worker until the set-up and the ending task both let go.
  std::shared_ptr<void> release;

  void markPhase(std::string_view phase) const {
    if (!debug->Enabled()) return;
    debug->WithFields({{"phase", std::string(phase)},
                       {"session", sessionId},
                       {"proxy", "sockjs"},
                       {"effective_path", effectivePath},
                       {"targeted_worker_id", targetedWorkerId},
                       {"target_url", targetURL},
                       {"success", success}})
        ->Debugf("SockJS%s", phase);
  }
};

// Closes the browser session with 4704 and message; err (may be null) only
// goes to the log.
asio::awaitable<void> fail(std::shared_ptr<channelCtx> c, std::string message, const Error* err) {
  (void)co_await c->session->Close(BAD_PROTOCOL, message);
  std::string text = err ? Sprintf("%s: %s", message, err->Message()) : message;
  if (c->debug->Enabled()) {
    c->markPhase("Release " + text);
  } else {
    c->logger->Infof("%s", text);
  }
}

asio::awaitable<std::optional<std::string>> clientOnce(std::shared_ptr<zqlog::Logger> log, std::shared_ptr<SockJSWorker> w,
                                                        std::shared_ptr<SockJSSession> session,
                                                        std::shared_ptr<internal::WorkerSocket> ws) {
  auto msg = co_await session->Recv();
  if (!msg) {
    if (SessionGone(msg.error())) {
      log->Infof("Client connection closed");
      co_return std::optional<std::string>("Client connection closed");
    }
    log->Errorf("Error reading from client: %s", msg.error().Message());
    co_return std::optional<std::string>("Error reading from client");
  }
  w->IncomingMsg(session->ID(), std::chrono::system_clock::now());
  auto ec = co_await ws->Write(std::move(*msg));
  if (ec) {
    log->Errorf("Error writing to Brisca: %s", ec.message());
    co_return std::optional<std::string>("Error writing to Brisca");
  }
  co_return std::nullopt;
}

asio::awaitable<void> forwardFromClient(std::shared_ptr<zqlog::Logger> log, std::shared_ptr<SockJSWorker> w,
                                        std::shared_ptr<SockJSSession> session, std::shared_ptr<internal::WorkerSocket> ws,
                                        std::shared_ptr<DoneQueue> done) {
  std::optional<std::string> reason;
  while (!reason) reason = co_await clientOnce(log, w, session, ws);
  done->try_send(error_code{}, std::move(*reason));
}

asio::awaitable<std::optional<std::string>> briscaOnce(std::shared_ptr<zqlog::Logger> log, std::shared_ptr<internal::WorkerSocket> ws,
                                                        std::shared_ptr<SockJSSession> session) {
  auto got = co_await ws->Read();
  if (got.ec) {
    if (got.normalEnd) {
      log->Infof("Brisca connection closed");
      co_return std::optional<std::string>("Brisca connection closed");
    }
    log->Errorf("Error reading from Brisca: %s", got.why);
    co_return std::optional<std::string>("Error reading from Brisca");
  }
  auto st = co_await session->Send(std::move(got.text));
  if (!st) {
    log->Errorf("Error writing to client: %s", st.error().Message());
    co_return std::optional<std::string>("Error writing to client");
  }
  co_return std::nullopt;
}

asio::awaitable<void> forwardFromBrisca(std::shared_ptr<zqlog::Logger> log, std::shared_ptr<internal::WorkerSocket> ws,
                                        std::shared_ptr<SockJSSession> session, std::shared_ptr<DoneQueue> done) {
  std::optional<std::string> reason;
  while (!reason) reason = co_await briscaOnce(log, ws, session);
  done->try_send(error_code{}, std::move(*reason));
}

// Closes both sides at the first pump's reason, waits for the second pump,
// then lets go of the worker.
asio::awaitable<void> endChannel(std::shared_ptr<channelCtx> c, std::shared_ptr<internal::WorkerSocket> ws,
                                 std::shared_ptr<DoneQueue> done) {
  auto [ec, reason] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)co_await c->session->Close(SHUTTING_DOWN, reason);
  ws->Close();
  (void)co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  c->markPhase("Release");
  c->release.reset();
}

struct setup {
  std::shared_ptr<SockJSWorker> worker;
  std::optional<Error> workerErr;
  std::optional<std::string> credentials;
  std::optional<Error> credentialsErr;
  std::optional<std::string> userToken;
  std::optional<Error> userTokenErr;
};

// g++ 12 takes the frame's own operator new and delete for a mismatch in
// this coroutine; they are the pair asio declares.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> proxySockJSChannel(std::shared_ptr<const SockJSProxyArgs> a, std::shared_ptr<SockJSSession> session,
                                         std::string effectivePath, bool subapp) {
  auto c = std::make_shared<channelCtx>();
  c->logger = a->sessionLogger;
  c->debug = a->sessionDebug;
  c->session = session;
  c->sessionId = session->ID();
  c->effectivePath = effectivePath;
  c->targetedWorkerId = a->params.WorkerId;
  const ConnType connType = subapp ? worker::conntypes::MuxedSockJS : worker::conntypes::SockJS;
  c->markPhase("Worker");

  // The worker lookup, the credentials and the signed token may block.
  std::function<setup()> blockingSteps = [a, connType]() -> setup {
    setup s;
    auto w = a->workers->GetWorker(a->appSpec, connType, a->clientGUID, a->params.WorkerId);
    if (!w) {
      s.workerErr = w.error();
      return s;
    }
    s.worker = *w;
    if (a->tokenPayload.Credentials) {
      auto j = a->tokenPayload.Credentials->JSON();
      if (j) {
        s.credentials = *j;
      } else {
        s.credentialsErr = j.error();
      }
    }
    if (a->userSessionToken && a->tokenPayload.User) {
      auto t = a->userSessionToken(*a->tokenPayload.User, *s.worker);
      if (t) {
        s.userToken = *t;
      } else {
        s.userTokenErr = t.error();
      }
    }
    return s;
  };
  setup s = co_await sockjs::OnPool<setup>(a->blocking, blockingSteps);
  if (!s.worker) {
    co_await fail(c, "Unable to get handle to Brisca process", s.workerErr ? &*s.workerErr : nullptr);
    co_return;
  }
  std::shared_ptr<SockJSWorker> w = s.worker;
  c->release = std::shared_ptr<void>(nullptr, [w, connType](void*) { w->Release(connType); });
  c->obtainedWorkerId = w->Id();
  c->markPhase("Credentials");

  util::Header header;
  if (a->sessionsProxyHeaders) {
    header = util::CopyHeaders(a->tokenPayload.Header);
    // Only the server speaks these: a browser's own values never reach content.
    for (util::HeaderName name : kContentBoundHeaders) header.Del(name);
    // Only a front proxy speaks for the visitor's address.
    if (!util::IsFrontProxy(a->tokenPayload.RemoteAddr)) {
      header.Del("X-Hlx-Request");
      header.Del("Forwarded");
    }
  }
  header.Set("BRISCA-SHARED-SECRET", w->SharedSecret());
  header.Set("GUID", session->ID());
  auto xff = DeriveXForwardedFor(a->tokenPayload.Header, a->tokenPayload.RemoteAddr);
  if (xff) {
    a->sessionDebug->Debugf("Sending X-Forwarded-For=%s", *xff);
    header.Set("X-Forwarded-For", *xff);
  } else {
    a->sessionLogger->Errorf("Error deriving X-Forwarded-For from '%s': %v", a->tokenPayload.RemoteAddr, xff.error());
  }
  if (a->tokenPayload.Credentials) {
    if (!s.credentials) {
      co_await fail(c, "Unable to obtain credentials", s.credentialsErr ? &*s.credentialsErr : nullptr);
      co_return;
    }
    a->sessionDebug->Debugf("Sending Brisca-Server-Credentials=%s", *s.credentials);
    header.Set("Brisca-Server-Credentials", *s.credentials);
    if (!subapp) {
      std::string msg = "{\"custom\": {\"credentials\":" + *s.credentials + "}}";
      auto st = co_await session->Send(std::move(msg));
      if (!st) {
        co_await fail(c, "Unable to send credentials message", &st.error());
        co_return;
      }
    }
  }
  if (a->userSessionToken && a->tokenPayload.User) {
    a->sessionDebug->Debugf("Creating signed user session token");
    if (!s.userToken) {
      co_await fail(c, "Unable to generate signed user session token", s.userTokenErr ? &*s.userTokenErr : nullptr);
      co_return;
    }
    header.Set("Orvane-Halyard-User-Session-Token", *s.userToken);
  }

  internal::WorkerDial t;
  t.path = TargetPath(effectivePath, a->appSpec.Prefix);
  t.tls = a->contentSessionTLS;
  t.tlsConfig = a->tls;
  t.header = std::move(header);
  t.handshakeTimeout = a->appSpec.SchedOpts.ConnectionTimeout.chrono();
  c->targetURL = std::string(t.tls ? "wss" : "ws") + "://" + w->HostPort() + t.path;
  c->markPhase("Connecting");
  if (!splitHostPort(w->HostPort(), t.host, t.port)) {
    Error bad = Errorf("bad worker address %q", w->HostPort());
    co_await fail(c, "WebSocket connection failed", &bad);
    co_return;
  }
  auto ws = co_await internal::DialWorker(std::move(t));
  if (!ws) {
    co_await fail(c, "WebSocket connection failed", &ws.error());
    co_return;
  }
  c->success = true;
  c->markPhase("Connected");
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<DoneQueue>(ex, 2);
  asio::co_spawn(ex, forwardFromClient(a->sessionLogger, w, session, *ws, done), asio::detached);
  asio::co_spawn(ex, forwardFromBrisca(a->sessionLogger, *ws, session, done), asio::detached);
  asio::co_spawn(ex, endChannel(c, *ws, done), asio::detached);
}
#pragma GCC diagnostic pop

asio::awaitable<void> runSession(std::shared_ptr<const SockJSProxyArgs> a) {
  if (a->instrument) a->instrument->RecordStart();
  SockJSHandler handler = [a](std::shared_ptr<SockJSSession> ch, std::string path, bool subapp) {
    return proxySockJSChannel(a, std::move(ch), std::move(path), subapp);
  };
  auto mux = NewMultiplexServer(a->sessionLogger, a->sessionDebug, a->session, a->sockjsPrefix, a->params, handler);
  co_await mux->Run();
  if (a->instrument) a->instrument->RecordEnd();
}

}  // namespace

std::shared_ptr<WorkerFactory> NewWorkerFactory(std::shared_ptr<worker::Registry> registry) {
  return std::make_shared<registryFactory>(std::move(registry));
}

Result<std::string> DeriveXForwardedFor(const util::Header& headers, std::string_view addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return Unexpected(Errorf("address %s: missing port in address", addr));
  std::string out;
  for (const auto& v : headers.Values("X-Forwarded-For")) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  if (!out.empty()) out += ", ";
  return out + host;
}

std::string TargetPath(std::string_view effectivePath, std::string_view prefix) {
  if (effectivePath.starts_with(prefix)) effectivePath.remove_prefix(prefix.size());
  return std::string(effectivePath) + "/websocket/";
}

void ProxySockJS(SockJSProxyArgs args) {
  args.sessionDebug->Debugf("Starting multiplex server for prefix=%s from remoteaddr=%s", args.sockjsPrefix,
                            args.remoteAddr);
  auto a = std::make_shared<const SockJSProxyArgs>(std::move(args));
  auto lgr = a->sessionLogger;
  asio::co_spawn(a->executor, runSession(a), [lgr, a](std::exception_ptr e) {
    if (!e) return;
    // The session ended abnormally: its usage record still closes.
    if (a->instrument) a->instrument->RecordEnd();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      lgr->Errorf("SockJS session failed: %s", ex.what());
    }
  });
}

}  // namespace halyard::proxy
