/*
 * Provides two filters that take SockJS requests out of the chain: one proxies content sessions to
 * workers, the other feeds sessions to a metrics stream. Both read session id, token and prefix
 * from the URL path, hand requests they do not recognise to the next target, and keep data per
 * session in a store. For content, the request side must fill that store before the SockJS handler
 * runs, because the session side finds the data again by session id alone. A counter on the data
 * is held until the exchange ends, including one whose connection is taken over.
 */
#include "services/sockjs/filter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_error.h"
#include "metrics/client/sockjs.h"
#include "proxy/idle.h"
#include "proxy/sockjs_codes.h"
#include "util/response_headers.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::sockjsfilter {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ::halyard::sockjs::SockJSSession;
using ::halyard::sockjs::OnPool;
using ::halyard::sockjs::SessionEnv;

// Forwards everything; a take-over's end (or, without one, the caller)
// runs release once.
class releasingWriter final : public http::ResponseWriter {
 public:
  releasingWriter(http::ResponseWriter& w, std::function<void()> release) : w_(w), release_(std::move(release)) {}
  util::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override { w_.WriteHeader(code); }
  io::IOResult Write(std::string_view p) override { return w_.Write(p); }
  void Flush() override { w_.Flush(); }
  void HoldUntil(std::chrono::steady_clock::time_point when) override { w_.HoldUntil(when); }
  Wake Requeue() override { return w_.Requeue(); }
  void SendFile(std::shared_ptr<void> keep, int fd, std::vector<http::FilePart> parts) override {
    w_.SendFile(std::move(keep), fd, std::move(parts));
  }
  void SendReader(std::shared_ptr<io::Reader> reader, int64_t length) override {
    w_.SendReader(std::move(reader), length);
  }
  void TakeOver(http::TakeOverHandler handler) override {
    // Tells Finish to leave the release to the end of the take-over; otherwise it would run twice.
    takenOver_ = true;
    // The closure gets its own copy of release, because this writer lives on the stack of
    // serveHeld and may be gone when the take-over ends.
    w_.TakeOver([handler = std::move(handler), release = release_](std::shared_ptr<http::Conn> conn,
                                                                  std::function<void(bool)> done) {
      handler(std::move(conn), [release, done = std::move(done)](bool reuse) {
        // The count drops before done learns of the end, and reuse is passed on unchanged.
        if (release) release();
        done(reuse);
      });
    });
  }
  // Releases now unless a take-over carries the release to its end.
  void Finish() {
    // The release is empty for requests without a session id, hence the second test.
    if (!takenOver_ && release_) release_();
  }

 private:
  http::ResponseWriter& w_;
  std::function<void()> release_;
  bool takenOver_ = false;
};

// Serves r with the SockJS handler, matched stripped from its path.
void serveStripped(const ::halyard::sockjs::Handler& handler, http::ResponseWriter& w, const http::Request& r,
                   const std::string& matched) {
  const std::string& path = r.URL.Path;
  // The prefix is cut from the decoded path, but a raw path, where there is one, must start with
  // the same text. With "/a b" as the match, a raw path of "/a%20b/info" is answered with 404.
  if (!path.starts_with(matched) || (!r.URL.RawPath.empty() && !r.URL.RawPath.starts_with(matched))) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
    return;
  }
  handler.Serve(w, r, std::string_view(path).substr(matched.size()));
}

// Serves r without frame options (the iframe transports run inside
// frames), release running once the exchange is over.
void serveHeld(const ::halyard::sockjs::Handler& handler, http::ResponseWriter& w, const http::Request& r,
               const std::string& matched, std::function<void()> release) {
  releasingWriter rw(w, std::move(release));
  // Set before the handler runs, since headers can no longer change once it has written them.
  util::ConfigureFrameOptions(w.Header(), "NONE");
  serveStripped(handler, rw, r, matched);
  // Must follow the serving: only then is it known whether the connection was taken over.
  rw.Finish();
}

// The logger and session are taken by reference into a coroutine, so callers must await it at once
// and keep both alive until it ends. A failed close is logged and goes no further.
awaitable<void> closeLogged(const std::shared_ptr<zqlog::Logger>& lgr, const std::shared_ptr<SockJSSession>& s,
                            uint32_t code, std::string reason) {
  Status st = co_await s->Close(code, std::move(reason));
  if (!st) lgr->Errorf("Error closing session: %s", st.error().Message());
}

std::string paramsText(const proxy::extractor::Parameters& p) {
  return Sprintf("extractor.Parameters{Token:\"%s\", WorkerId:\"%s\", Subapp:%v, RobustId:\"%s\", RobustOpened:%v, "
                 "SessionId:\"%s\"}",
                 p.Token, p.WorkerId, p.Subapp, p.RobustId, p.RobustOpened, p.SessionId);
}

// Filter handles the HTTP requests of a session and Handle the session itself; they meet in the
// session store. The object must be owned by a shared_ptr, as Start takes a weak pointer to it.
class contentFilter final : public std::enable_shared_from_this<contentFilter> {
 public:
  // The extractor is told whether reconnecting is available. It reads d_ and not deps, which has
  // been moved from by then; this relies on d_ being declared before extractor_.
  contentFilter(FilterDeps deps, const filters::SockJSOptions& opts)
      : d_(std::move(deps)), extractor_(proxy::extractor::NewExtractor(d_.robust != nullptr)) {
    handlerOpts_ = HandlerOptions(opts);
  }

  // Kept apart from the constructor because weak_from_this yields an empty pointer until a
  // shared_ptr owns the object. The handler gets a weak pointer, since this object owns the
  // handler and a strong one would form a cycle that is never freed.
  void Start() {
    std::weak_ptr<contentFilter> weak = weak_from_this();
    handler_ = std::make_unique<::halyard::sockjs::Handler>(
        handlerOpts_, [weak](std::shared_ptr<SockJSSession> s, SessionEnv env) -> awaitable<void> {
          // The locked pointer keeps the filter alive for as long as Handle runs. If the filter is
          // already gone, the session gets no handling.
          auto self = weak.lock();
          if (!self) co_return;
          co_await self->Handle(std::move(s), std::move(env));
        });
  }

  Status Filter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
    // Requests without content, for a mode not handled here, or for locked content go on down the
    // chain.
    if (!env.AppSpec || !HandledMode(*env.AppSpec) || env.AppSpec->Locked) return next(w, r, env);
    auto ex = extractor_->Extract(r.URL.Path);
    // A path the extractor does not accept is not an error here, just a request for someone else.
    if (!ex) return next(w, r, env);
    env.WorkerId = ex->Params.WorkerId;
    d_.debug->Debugf("URL path %s gave sessionId=%s prefix=%s, matched=%s, and params=%s", r.URL.Path,
                     ex->Params.SessionId, ex->Prefix, ex->Matched, paramsText(ex->Params));
    std::shared_ptr<SessionInfo> info;
    // Without a session id there is nothing to store or count, and info stays null.
    if (!ex->Params.SessionId.empty()) {
      bool added = false;
      // The data comes from the request that opens the session: its address, prefix, parameters,
      // content and client. Later requests with the same id are measured against it.
      info = d_.store->GetOrAdd(
          ex->Params.SessionId,
          [&](SessionInfo& in) {
            in.RemoteAddr = r.RemoteAddr;
            in.SockJSPrefix = ex->Prefix;
            in.Parameters = ex->Params;
            in.AppSpec = env.AppSpec;
            in.ClientGUID = env.ClientGUID;
            if (d_.instruments) in.Instrument = d_.instruments->Create(env, r);
          },
          &added);
      // SockJS session ids are chosen by the client, so an id may turn up again under another
      // token, prefix or content. Such a request is refused instead of being joined to the
      // existing session.
      if (!added) {
        if (info->Parameters.Token != ex->Params.Token) {
          d_.debug->Debugf("Rejected SockJS session having inconsistent token");
          return Unexpected(api::NewApiUserError(22));
        }
        if (info->SockJSPrefix != ex->Prefix) {
          d_.debug->Debugf("Rejected SockJS session having inconsistent prefix");
          return Unexpected(api::NewApiUserError(22));
        }
        if (info->AppSpec && info->AppSpec->Id != env.AppSpec->Id) {
          d_.debug->Debugf("Rejected SockJS session having inconsistent content");
          return Unexpected(api::NewApiUserError(22));
        }
      }
      // Comes after the checks, so the refusals above can return without a release to balance.
      info->Counter->Acquire();
    }
    std::function<void()> release;
    // Capturing info by value keeps the session data alive until the release has run.
    if (info) release = [info] { info->Counter->Release(); };
    serveHeld(*handler_, w, r, ex->Matched, std::move(release));
    // Success means the request was answered, even if the answer was a 404; next must not run as
    // well.
    return Status{};
  }

  // Takes a session through its stored data, the token's payload, authorization, time-outs and
  // reconnection before the proxy gets it. A failure at any of these checks closes the session
  // with a code and a reason, and ends the coroutine.
  awaitable<void> Handle(std::shared_ptr<SockJSSession> session, SessionEnv env) {
    auto lgr = d_.logger->WithField("session", session->ID())->WithField("proxy", "sockjs");
    auto info = d_.store->Get(session->ID());
    if (!info) {
      lgr->Errorf("No session data");
      co_await closeLogged(lgr, session, proxy::BAD_IDENTIFIER, "No info available for this session.");
      co_return;
    }
    zqlog::Fields fields = info->AppSpec ? worker::appspec::LogFields(*info->AppSpec) : zqlog::Fields{};
    fields["worker"] = info->Parameters.WorkerId;
    lgr = lgr->WithFields(fields);
    auto debug = d_.debug->WithFields(
        zqlog::Fields{{"session", session->ID()}, {"proxy", "sockjs"}, {"worker", info->Parameters.WorkerId}});

    const std::string token = info->Parameters.Token;
    auto tokens = d_.tokens;
    // The closure owns copies of the token and the token manager, so it does not depend on the
    // filter while it runs through OnPool.
    std::function<Result<tokenmanager::Payload>()> retrieve = [tokens, token] { return tokens->Retrieve(token); };
    Result<tokenmanager::Payload> payload = co_await OnPool<Result<tokenmanager::Payload>>(env.blocking, retrieve);
    if (!payload) {
      debug->Debugf("Could not load payload for token: %s: %s", token, payload.error().Message());
      co_await closeLogged(lgr, session, proxy::BAD_PROTOCOL, payload.error().Message());
      co_return;
    }
    auto authorizer = d_.authorizer;
    auto user = payload->User;
    auto spec = info->AppSpec;
    // The user may be null, and a raw pointer is passed on. The captured shared copies keep user
    // and content alive during the call.
    std::function<Status()> authorize = [authorizer, user, spec] {
      return authorizer->Authorize(user.get(), *spec, true);
    };
    Status allowed = co_await OnPool<Status>(env.blocking, authorize);
    if (!allowed) {
      debug->Debugf("Authorization failed: %s", allowed.error().Message());
      co_await closeLogged(lgr, session, proxy::ACCESS_DENIED, allowed.error().Message());
      co_return;
    }
    // Done only once access is granted, so a refused session leaves the instrument's headers
    // alone.
    if (info->Instrument) info->Instrument->SetHeadersFromToken(payload->Header);

    // The time-outs go on first, so it is the wrapped session that is handed to the reconnect
    // step.
    std::shared_ptr<SockJSSession> wrapped = withTimeouts(lgr, session, *spec, env.executor);
    std::shared_ptr<SockJSSession> proxied = co_await withReconnect(lgr, debug, wrapped, *info, user.get());
    // Null means the session was either closed already or joined to a running proxy, so starting
    // another would be wrong in both cases.
    if (!proxied) co_return;

    proxy::SockJSProxyArgs args;
    args.sessionLogger = lgr;
    args.sessionDebug = debug;
    args.workers = d_.workers;
    args.contentSessionTLS = d_.contentSessionTLS;
    if (d_.tls) args.tls = *d_.tls;
    // Without a callback the headers count as enabled.
    args.sessionsProxyHeaders = !d_.proxyHeaders || d_.proxyHeaders();
    args.session = proxied;
    args.tokenPayload = *payload;
    args.appSpec = *spec;
    args.remoteAddr = info->RemoteAddr;
    args.sockjsPrefix = info->SockJSPrefix;
    args.params = info->Parameters;
    args.clientGUID = info->ClientGUID;
    args.instrument = info->Instrument;
    if (d_.userSessionToken) {
      // Copies the function and the content instead of capturing this, so the callback does not
      // depend on the filter's lifetime.
      auto make = d_.userSessionToken;
      args.userSessionToken = [make, spec](const store::UserRecord& u, const proxy::SockJSWorker& w) {
        return make(u, *spec, w);
      };
    }
    args.blocking = env.blocking;
    args.executor = env.executor;
    proxy::ProxySockJS(std::move(args));
  }

 private:
  // The idle wrappers the content's time-outs ask for, the read one outside.
  std::shared_ptr<SockJSSession> withTimeouts(const std::shared_ptr<zqlog::Logger>& lgr,
                                              std::shared_ptr<SockJSSession> s, const worker::AppSpec& spec,
                                              const asio::any_io_executor& ex) const {
    const Duration conn = spec.SchedOpts.ConnectionTimeout.chrono();
    const Duration read = spec.SchedOpts.ReadTimeout.chrono();
    // A time-out of zero or less adds no wrapper. With a connection time-out of 5 s and a read
    // time-out of 0, the result is the idle wrapper alone; with both at 0, the session comes back
    // unchanged.
    if (conn.ns > 0) s = proxy::NewIdleSession(lgr, s, conn, ex);
    if (read.ns > 0) s = proxy::NewIdleReadSession(lgr, s, read, ex);
    return s;
  }

  // The session to proxy, or null when there is nothing to proxy: refused,
  // or joined to a session whose proxy goes on.
  awaitable<std::shared_ptr<SockJSSession>> withReconnect(const std::shared_ptr<zqlog::Logger>& lgr,
                                                         const std::shared_ptr<zqlog::DebugLogger>& debug,
                                                         std::shared_ptr<SockJSSession> s, const SessionInfo& info,
                                                         const store::UserRecord* user) const {
    // Without reconnect support the session is proxied as it is.
    if (!d_.robust) co_return s;
    proxy::RobustOwner owner;
    owner.AppGuid = info.AppSpec ? info.AppSpec->AppGUID : std::string();
    // A signed-in viewer is known by the user's GUID, an anonymous one by the client GUID taken
    // from the opening request.
    owner.Viewer = user != nullptr ? user->Guid.String() : info.ClientGUID;
    Result<proxy::RobustConnected> c = co_await d_.robust->Connect(s, info.Parameters, owner);
    if (!c) {
      debug->Debugf("Error establishing robust connection: %s", c.error().Message());
      uint32_t code = proxy::BAD_PROTOCOL;
      // A ReconnectError brings its own close code; other errors keep BAD_PROTOCOL.
      if (const auto* re = errors::As<proxy::ReconnectError>(c.error())) code = re->Code;
      co_await closeLogged(lgr, s, code, c.error().Message());
      co_return nullptr;
    }
    // The connection now belongs to a session whose proxy is already running. It is left open,
    // unlike in the error case above.
    if (c->Attached) co_return nullptr;
    co_return c->Session;
  }

  FilterDeps d_;
  std::shared_ptr<const proxy::extractor::Extractor> extractor_;
  ::halyard::sockjs::Options handlerOpts_;
  // Null until Start has run, and Filter dereferences it, so Start must come first.
  std::unique_ptr<::halyard::sockjs::Handler> handler_;
};

// Needs no Start step: its handler holds the stream directly and not the filter, so no cycle can
// arise.
class apiFilter {
 public:
  apiFilter(std::shared_ptr<metrics::client::SockJS> stream, std::shared_ptr<metrics::client::SessionStore> store,
            const filters::SockJSOptions& opts)
      : store_(std::move(store)),
        extractor_(proxy::extractor::NewAPIExtractor()),
        handler_(HandlerOptions(opts), [stream](std::shared_ptr<SockJSSession> s, SessionEnv) -> awaitable<void> {
          co_await stream->Handle(std::move(s));
        }) {}

  Status Filter(http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) const {
    // Most requests are not SockJS at all, and the extractor's refusal is a
    // formatted error.
    if (!MayBeSockJS(r, env)) return next(w, r, env);
    auto ex = extractor_->Extract(r.URL.Path);
    if (!ex) return next(w, r, env);
    std::shared_ptr<metrics::client::SessionInfo> info;
    if (!ex->Params.SessionId.empty()) {
      bool added = false;
      info = store_->GetOrAdd(ex->Params.SessionId, ex->Params, &added);
      // Less strict than the content filter: only the token must agree with the stored one. The
      // count is again taken after the check, so a refusal leaves it untouched.
      if (!added && info->Parameters.Token != ex->Params.Token) return Unexpected(api::NewApiUserError(22));
      info->Counter->Acquire();
    }
    std::function<void()> release;
    // Stays empty when the path had no session id, which the writer allows for.
    if (info) release = [info] { info->Counter->Release(); };
    serveHeld(handler_, w, r, ex->Matched, std::move(release));
    return Status{};
  }

 private:
  std::shared_ptr<metrics::client::SessionStore> store_;
  std::shared_ptr<const proxy::extractor::Extractor> extractor_;
  ::halyard::sockjs::Handler handler_;
};

}  // namespace

std::shared_ptr<SessionStore> NewSockJSSessionStore(Duration lifetime) {
  return std::make_shared<SessionStore>(lifetime);
}

::halyard::sockjs::Options HandlerOptions(const filters::SockJSOptions& opts) {
  ::halyard::sockjs::Options o;
  o.ResponseLimit = opts.ResponseLimit;
  o.Websocket = opts.Websocket;
  o.HeartbeatDelay = opts.HeartbeatDelay;
  o.DisconnectDelay = opts.DisconnectDelay;
  o.SockJSURL = opts.SockJSURL;
  o.CheckOrigin = opts.CheckOrigin;
  return o;
}

// Decides whether the content filter looks at a request at all. Four modes qualify outright;
// XdmStatic needs both flags, so with HasParameters set and ConfigureParameters unset the answer
// is false and the request goes to the next target.
bool HandledMode(const worker::AppSpec& spec) {
  using worker::apptypes::AppMode;
  if (spec.Mode == AppMode::Brisca || spec.Mode == AppMode::XdmBrisca || spec.Mode == AppMode::ScrivelBrisca ||
      spec.Mode == AppMode::PythonBrisca) {
    return true;
  }
  return spec.Mode == AppMode::XdmStatic && spec.HasParameters && spec.ConfigureParameters;
}

Filter NewSockJSFilter(FilterDeps deps, const filters::SockJSOptions& opts) {
  auto f = std::make_shared<contentFilter>(std::move(deps), opts);
  f->Start();
  // The captured pointer is what keeps the filter alive, as the SockJS handler holds just a weak
  // one. Once the last copy of this closure is gone, new sessions are dropped.
  return [f](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
    return f->Filter(w, r, env, next);
  };
}

Filter NewSockJsApiFilter(std::shared_ptr<metrics::client::SockJS> stream,
                          std::shared_ptr<metrics::client::SessionStore> store, const filters::SockJSOptions& opts) {
  auto f = std::make_shared<apiFilter>(std::move(stream), std::move(store), opts);
  // Copies of the returned function share one filter, and with it one handler and one session
  // store.
  return [f](http::ResponseWriter& w, http::Request& r, RequestEnv& env, FilterTarget next) {
    return f->Filter(w, r, env, next);
  };
}

// A cheap substring search. Finding the marker does not settle the matter, since the extractor may
// still refuse the path; not finding it spares the extractor call.
bool MayBeSockJS(const http::Request& r, const RequestEnv&) {
  return r.URL.Path.find(proxy::extractor::kMarker) != std::string::npos;
}

}  // namespace halyard::services::sockjsfilter
