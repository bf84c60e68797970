/*
 * Streams metrics events to one browser over a SockJS session. Handle finds the session's stored
 * parameters, turns their token into a user and runs a stream; a step that fails closes the
 * session instead. In a stream, one coroutine reads the browser's messages and another polls the
 * bus view, both feeding in_. The main loop takes those items one at a time, changes the
 * subscriptions and queues texts, which a third coroutine sends. A slow browser therefore fills a
 * bounded queue instead of holding up the bus.
 */
#include "metrics/client/sockjs.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/authroles/auth_role.h"
#include "metrics/events/event.h"
#include "metrics/metrics.h"
#include "proxy/sockjs_codes.h"
#include "store/user_record.h"
#include "tokenmanager/token_manager.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::metrics::client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using sockjs::SockJSSession;

// Closes of the stream itself, outside the SockJS codes.
constexpr uint32_t kStreamClosed = 1;
constexpr uint32_t kSendFailed = 6;

std::string sourceText(const events::EventSource& s) { return "{" + s.Type() + " " + s.Id() + "}"; }

std::string sourcesJSON(const std::vector<events::EventSource>& sources) {
  std::string out = "[";
  for (std::size_t i = 0; i < sources.size(); i++) {
    if (i > 0) out += ",";
    out += events::MarshalEventSource(sources[i]);
  }
  return out + "]";
}

std::string subscriptionsMessage(const std::vector<events::EventSource>& sources) {
  return "{\"subscriptions\":" + sourcesJSON(sources) + "}";
}

// Built from texts that are always encodable, so there is no fallback.
std::string makeError(const Error& err, const std::vector<events::EventSource>& sources) {
  return "{\"error\":" + util::JSONQuote(err.Message()) + ",\"subscriptions\":" + sourcesJSON(sources) + "}";
}

// Fails when the stored role text is not a known role, passing that error on, or when the role
// ranks below required: a viewer asking for RAM gets "subscription {system RAM} requires role
// publisher".
Status checkRole(const store::UserRecord& user, const auth::authroles::AuthRole& required,
                 const events::EventSource& source) {
  auto role = auth::authroles::AuthRoleFromString(user.UserRole);
  if (!role) return Unexpected(role.error());
  if (role->LessThan(required)) {
    return Unexpected(Errorf("subscription %s requires role %s", sourceText(source), required.String()));
  }
  return Ok();
}

struct subscriptionRequest {
  events::EventSource source;
  bool subscribe = false;
};

// The requests of one message, up to the first that does not decode, and
// the decoding error if any.
std::pair<std::vector<subscriptionRequest>, std::optional<Error>> decodeRequests(const std::string& msg) {
  std::vector<subscriptionRequest> out;
  // The false turns exceptions off, so bad input comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(msg, nullptr, false);
  if (j.is_discarded()) return {out, Errorf("invalid subscription request: %q is not JSON", msg)};
  if (!j.is_array()) return {out, errors::New("invalid subscription request: not a JSON array")};
  for (const auto& e : j) {
    // "subscribe" may be missing, but if present it must be a boolean, or e.value() below would
    // throw a type error.
    if (!e.is_object() || !e.contains("source") || !e["source"].is_object() ||
        (e.contains("subscribe") && !e["subscribe"].is_boolean())) {
      // What was decoded so far goes back with the error: a valid request followed by 5 gives that
      // one request and "invalid subscription request: 5".
      return {out, Errorf("invalid subscription request: %s", e.dump())};
    }
    auto src = events::UnmarshalEventSource(e["source"].dump());
    if (!src) return {out, src.error()};
    out.push_back({*src, e.value("subscribe", false)});
  }
  return {out, std::nullopt};
}

// kind tells which field is filled: event for kEvent, msg for kMessage, err for kRecvError, none
// for kBusClosed.
struct loopItem {
  enum Kind { kEvent, kBusClosed, kMessage, kRecvError } kind = kEvent;
  events::EventPtr event;
  std::string msg;
  std::optional<Error> err;
};
// Items travel by pointer so that no aggregate is built inside a co_await.
using LoopChannel = asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<loopItem>)>;
using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;

// Has to be owned by a shared_ptr, as Run calls shared_from_this. Each coroutine holds its own
// reference, so the members live until the last one ends, even after Run has returned.
class stream : public std::enable_shared_from_this<stream> {
 public:
  // in_ holds 64 items, after which the readers wait for the loop. One slot is enough for wake_,
  // because the sender empties the queue before it waits again.
  stream(asio::any_io_executor ex, std::shared_ptr<zqlog::Logger> lgr, std::shared_ptr<SockJSSession> session,
         std::shared_ptr<MetricsChannel> view, store::UserRecord user, const SockJSOptions& opts)
      : ex_(ex),
        logger_(std::move(lgr)),
        session_(std::move(session)),
        view_(std::move(view)),
        user_(std::move(user)),
        limit_(opts.queueLimit),
        poll_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.pollInterval.chrono())),
        in_(ex, 64),
        wake_(ex, 1) {}

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, receiver(self), asio::detached);
    asio::co_spawn(ex_, busReader(self), asio::detached);
    asio::co_spawn(ex_, sender(self), asio::detached);
    bool more = true;
    while (more) more = co_await loopOnce();
    (void)co_await session_->Close(kStreamClosed, "Generic connection close");
    // Set before the channels close: the sender, woken by the closing, leaves only if it sees
    // done_.
    done_ = true;
    in_.close();
    wake_.close();
    // Unsubscribes from the bus.
    view_->Stop();
  }

 private:
  static asio::awaitable<void> receiver(std::shared_ptr<stream> self) {
    bool more = true;
    while (more) more = co_await self->recvOnce();
  }
  asio::awaitable<bool> recvOnce() {
    auto r = co_await session_->Recv();
    auto item = std::make_shared<loopItem>();
    if (r) {
      item->kind = loopItem::kMessage;
      item->msg = std::move(*r);
    } else {
      item->kind = loopItem::kRecvError;
      item->err = r.error();
    }
    // Waits while in_ is full, so a browser that sends faster than the loop works is not read any
    // further.
    auto [ec] = co_await in_.async_send(error_code{}, item, asio::as_tuple(asio::use_awaitable));
    // An error is passed on once and then ends the reader, as does a closed in_.
    co_return !ec && item->kind == loopItem::kMessage;
  }

  // Takes what the view queued without ever waiting for the browser; the
  // view's channel is a thread's, so it is looked at on a timer.
  static asio::awaitable<void> busReader(std::shared_ptr<stream> self) {
    bool more = true;
    while (more) more = co_await self->busOnce();
  }
  asio::awaitable<bool> busOnce() {
    if (done_) co_return false;
    auto item = std::make_shared<loopItem>();
    // Tried before Closed() is asked, so events found waiting are passed on before the end of the
    // view is reported.
    auto e = view_->GetChannel()->TryReceive();
    if (e) {
      item->event = std::move(*e);
    } else if (view_->GetChannel()->Closed()) {
      item->kind = loopItem::kBusClosed;
    } else {
      // Nothing is waiting: sleep for one poll interval, which is thus about the longest an event
      // sits unnoticed here. done_ is read again afterwards, as the stream may have ended
      // meanwhile.
      asio::steady_timer t(ex_, poll_);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return !done_;
    }
    auto [ec] = co_await in_.async_send(error_code{}, item, asio::as_tuple(asio::use_awaitable));
    co_return !ec && item->kind == loopItem::kEvent;
  }

  static asio::awaitable<void> sender(std::shared_ptr<stream> self) {
    bool more = true;
    while (more) more = co_await self->sendOnce();
  }
  asio::awaitable<bool> sendOnce() {
    std::optional<std::string> next;
    {
      // Held only while a text is taken out, never across a co_await: the coroutine could resume
      // on another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
        // Counted off when taken, so the text being sent no longer weighs on the limit.
        bytes_ -= next->size();
      }
    }
    if (!next) {
      // Looked at only when the queue is empty, so texts queued before the end are still handed to
      // Send.
      if (done_) co_return false;
      auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
      co_return !ec || !done_;
    }
    auto st = co_await session_->Send(std::move(*next));
    // A failed send does not end this coroutine; that is left to done_, which Run sets.
    if (!st) (void)co_await session_->Close(kSendFailed, "Attempted to send on a closed channel.");
    co_return true;
  }

  // Queues text for the browser; false when that passes the limit.
  bool enqueue(std::string text) {
    {
      std::lock_guard lock(mu_);
      // Exactly the limit still fits. With a limit of 1000 and 990 bytes waiting, 10 more are
      // taken and 11 are refused, leaving the queue as it was.
      if (bytes_ + text.size() > limit_) return false;
      bytes_ += text.size();
      queue_.push_back(std::move(text));
    }
    // Does not wait. If the slot is full, a wake-up is already pending and will make the sender
    // look at the queue, so nothing is lost.
    wake_.try_send(error_code{});
    return true;
  }

  asio::awaitable<bool> loopOnce() {
    auto [ec, item] = co_await in_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !item) co_return false;
    bool queued = true;
    switch (item->kind) {
      case loopItem::kBusClosed:
        logger_->Infof("Disconnected from the metrics event stream unexpectedly.");
        (void)co_await session_->Close(kStreamClosed, "Disconnected from the metrics events stream.");
        co_return false;
      case loopItem::kRecvError:
        (void)co_await session_->Close(kStreamClosed, item->err->Message());
        co_return false;
      case loopItem::kEvent: {
        std::string text = item->event->JSON();
        // An event that cannot be encoded is reported in its place.
        if (nlohmann::json::accept(text)) {
          // The text is spliced in unquoted as a JSON value, so an invalid one would break the
          // whole message; hence the check.
          queued = enqueue("{\"event\":" + text + "}");
        } else {
          queued = enqueue(makeError(Errorf("event of %s is not valid JSON", sourceText(item->event->GetSource())),
                                     view_->List()));
        }
        break;
      }
      case loopItem::kMessage:
        queued = handleRequests(item->msg);
        break;
    }
    if (!queued) {
      (void)co_await session_->Close(proxy::BAD_PROTOCOL, "Message buffer limit exceeded");
      co_return false;
    }
    co_return true;
  }

  bool handleRequests(const std::string& msg) {
    // A decoding error does not cancel the requests before it: the error is queued first, then
    // they are carried out.
    auto [requests, decodeErr] = decodeRequests(msg);
    bool queued = true;
    if (decodeErr) queued = enqueue(makeError(*decodeErr, view_->List())) && queued;
    for (const auto& r : requests) {
      if (!r.subscribe) {
        // Removing needs no permission check.
        view_->Remove(r.source);
        continue;
      }
      auto allowed = CheckPermissions(user_, r.source);
      if (!allowed) {
        // enqueue stands to the left of && so that it is still called after an earlier refusal;
        // queued stays false once any text was refused.
        queued = enqueue(makeError(allowed.error(), view_->List())) && queued;
      } else {
        view_->Add(r.source);
      }
    }
    // Every message is answered with the resulting list, even an empty array or one whose requests
    // were all refused, so the browser learns what is in force.
    return enqueue(subscriptionsMessage(view_->List())) && queued;
  }

  asio::any_io_executor ex_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<SockJSSession> session_;
  std::shared_ptr<MetricsChannel> view_;
  // A copy taken when the stream is made; permission checks use the role it held then.
  const store::UserRecord user_;
  const std::size_t limit_;
  const std::chrono::steady_clock::duration poll_;
  LoopChannel in_;
  WakeChannel wake_;
  // Atomic because Run writes it while the other coroutines, possibly on other threads of the
  // executor, read it.
  std::atomic<bool> done_{false};
  std::mutex mu_;  // guards queue_ and bytes_
  std::deque<std::string> queue_;
  // The sum of the sizes of the texts in queue_; both change under the same lock.
  std::size_t bytes_ = 0;
};

// A failed close is only logged, since Handle returns afterwards either way.
asio::awaitable<void> closeOrLog(const std::shared_ptr<zqlog::Logger>& lgr, std::shared_ptr<SockJSSession> session,
                                 uint32_t status, std::string reason) {
  auto st = co_await session->Close(status, std::move(reason));
  if (!st) lgr->Errorf("Error closing session: %s", st.error().Message());
}

}  // namespace

// The type is tested before the role, so {cpu 0} is "unrecognized" even for an administrator. The
// id is not checked: any system source is open to a publisher or higher.
Status CheckPermissions(const store::UserRecord& user, const events::EventSource& source) {
  if (source.Type() == events::SourceSystem) return checkRole(user, auth::authroles::AuthRolePublisher, source);
  return Unexpected(Errorf("unrecognized subscription: %s", sourceText(source)));
}

SockJS::SockJS(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<Metrics> metrics,
               std::shared_ptr<tokenmanager::TokenManager> tm, std::shared_ptr<SessionStore> store, SockJSOptions opts)
    : logger_(std::move(logger)), metrics_(std::move(metrics)), tm_(std::move(tm)), store_(std::move(store)), opts_(opts) {}

asio::awaitable<void> SockJS::Handle(std::shared_ptr<SockJSSession> session) {
  auto info = store_->Get(session->ID());
  if (!info) {
    logger_->Infof("No session data found for %s", session->ID());
    co_await closeOrLog(logger_, session, proxy::BAD_IDENTIFIER, "No info available for this session.");
    co_return;
  }
  auto payload = tm_->Retrieve(info->Parameters.Token);
  if (!payload) {
    co_await closeOrLog(logger_, session, proxy::BAD_IDENTIFIER, payload.error().Message());
    co_return;
  }
  // The token is valid but belongs to no user, so this closes with ACCESS_DENIED rather than
  // BAD_IDENTIFIER.
  if (!payload->User) {
    co_await closeOrLog(logger_, session, proxy::ACCESS_DENIED, "permission denied");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The bus view is requested only after all the checks, so a refused session never has one to
  // release; Run stops it at the end.
  auto s = std::make_shared<stream>(ex, logger_, session, metrics_->SubscribeMC(), *payload->User, opts_);
  co_await s->Run();
}

}  // namespace halyard::metrics::client
