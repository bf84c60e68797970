/*
 * Keeps one logical session alive across a series of underlying SockJS connections, so a browser
 * that drops and returns can carry on. The server half maps each identifier to a session and
 * decides whether an incoming connection creates one, takes one over or is refused. The session
 * half tags and buffers outgoing messages, polls while its connection is down, and resends after a
 * takeover. A takeover wakes the waiting receive through a channel, and that receive then closes
 * the old connection and starts again on the new one. A session that stays down too long closes
 * itself and removes its entry from the server's map.
 */
#include "proxy/robust.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/buffer/message_receiver.h"
#include "proxy/buffer/message_utils.h"
#include "proxy/sockjs_codes.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::proxy {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using sockjs::SockJSSession;

// What a pending receive waits for: the underlying connection's result, or
// none when a newer connection took over.
using Event = std::optional<Result<std::string>>;
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// The kind decides what Set sends first: kFresh replays the buffer from the start, while kResume
// sends a CONTINUE and holds back direct sends until the browser's own CONTINUE arrives.
enum class ConnKind { kNew, kFresh, kResume };
enum class Wait { kWaiting, kAlive, kClosed, kExpired };

constexpr auto kAckTimeout = std::chrono::seconds(1);

// Connect reports its refusals through this, so each one carries a code along with the text.
Error reconnectError(uint32_t code, std::string message) { return errors::Make<ReconnectError>(code, std::move(message)); }

// Sends msgs in order on conn; send failures are not reported.
asio::awaitable<void> sendAll(std::shared_ptr<SockJSSession> conn, std::vector<std::string> msgs) {
  std::size_t i = 0;
  // A failed send does not stop the loop: with three messages and a failure on the first, the
  // other two are still tried.
  while (i < msgs.size()) {
    (void)co_await conn->Send(std::move(msgs[i]));
    i++;
  }
}

// Receives once into ch, which has room, so this never blocks.
asio::awaitable<void> recvTask(std::shared_ptr<SockJSSession> conn, std::shared_ptr<EventChannel> ch) {
  // Both arguments are shared pointers held by value, so this detached coroutine keeps the
  // connection and channel alive even after recvStep has moved on.
  auto r = co_await conn->Recv();
  ch->try_send(boost::system::error_code{}, Event(std::move(r)));
}

// Must be owned by a shared_ptr, because Init, Recv and Send take references from it. The mutex is
// released before every co_await; code copies conn_ under the lock and then works on the copy.
class robustSession final : public SockJSSession, public std::enable_shared_from_this<robustSession> {
 public:
  robustSession(asio::any_io_executor ex, RobustOwner owner, std::shared_ptr<zqlog::Logger> lgr,
                std::shared_ptr<zqlog::DebugLogger> debug, Clock::duration interval, Clock::duration maxwait,
                std::size_t bufferLimit)
      : ex_(std::move(ex)),
        owner_(std::move(owner)),
        interval_(interval),
        maxwait_(maxwait),
        logger_(std::move(lgr)),
        debug_(std::move(debug)),
        mbuffer_(bufferLimit) {}

  // Has to run before the session is used: the receiver, connection and close callback are empty
  // until then. It is separate from the constructor because weak_from_this works only once a
  // shared_ptr owns the object. newSession calls it before the session enters the map, hence no
  // lock.
  void Init(std::shared_ptr<SockJSSession> conn, std::function<void()> closeCB) {
    conn_ = std::move(conn);
    closeCB_ = std::move(closeCB);
    // The receiver is a member and holds this callback, so a strong reference here would form a
    // cycle and the session would never be freed.
    std::weak_ptr<robustSession> weak = weak_from_this();
    mrecv_ = buffer::NewMessageReceiver(ex_, kAckTimeout, [weak](std::string ack) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      std::shared_ptr<SockJSSession> conn;
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_ || self->down_) co_return;
        conn = self->conn_;
      }
      (void)co_await conn->Send(std::move(ack));
    });
  }

  const RobustOwner& Owner() const { return owner_; }
  // True until recvStep delivers the first message body; acknowledgements do not count.
  bool Nascent() const {
    std::lock_guard lock(mu_);
    return nascent_;
  }

  // Makes conn the session's connection; a receive waiting on the old one
  // moves over to it.
  asio::awaitable<void> Set(std::shared_ptr<SockJSSession> conn, ConnKind kind) {
    std::shared_ptr<EventChannel> pending;
    bool nascent;
    {
      // All of this changes in one locked step, so Send cannot see down_ cleared without also
      // seeing expectContinue_ set, and so cannot write to a resumed connection ahead of the
      // replay.
      std::lock_guard lock(mu_);
      conn_ = conn;
      down_ = false;
      expectContinue_ = kind == ConnKind::kResume;
      pending = std::exchange(pending_, nullptr);
      nascent = nascent_;
    }
    // An empty event means "taken over". Since pending_ was exchanged for null, one waiting
    // receive is told at most once.
    if (pending) pending->try_send(boost::system::error_code{}, Event());
    if (kind == ConnKind::kResume) {
      // This is the server's half of the exchange; the browser's CONTINUE is handled later in
      // recvStep.
      std::string cont = mrecv_->CONTINUE();
      debug_->Debugf("Sending continue msg: %s", cont);
      (void)co_await conn->Send(std::move(cont));
    } else if (kind == ConnKind::kFresh) {
      co_await restartFresh(conn, nascent);
    }
  }

  asio::awaitable<Status> Close(uint32_t status, std::string reason) override {
    bool wasDown, wasClosed;
    std::shared_ptr<SockJSSession> conn;
    {
      std::lock_guard lock(mu_);
      wasDown = down_;
      // Testing and setting closed_ under one lock decides who runs closeCB_. A second Close, or
      // one after expiry, finds it already true and skips the callback.
      wasClosed = closed_;
      closed_ = true;
      conn = conn_;
    }
    debug_->Debugf("Session closing: down: %v; closed: %v", wasDown, wasClosed);
    Status res = Ok();
    // A connection known to be down is not closed again, and the result is then Ok.
    if (!wasDown) res = co_await conn->Close(status, std::move(reason));
    if (!wasClosed) {
      debug_->Debugf("Session closed. Reaping.");
      closeCB_();
    }
    co_return res;
  }

  // The identifier of the current underlying connection, so it changes after a takeover.
  std::string ID() const override {
    std::lock_guard lock(mu_);
    return conn_->ID();
  }

  asio::awaitable<Result<std::string>> Recv() override {
    // Closing or expiry erases the server's reference from its map, so the coroutine holds its own
    // for as long as it runs.
    auto self = shared_from_this();
    std::optional<Result<std::string>> out;
    while (!out) out = co_await self->recvStep();
    co_return std::move(*out);
  }

  // Ok means the message was buffered, not that the browser received it. It is written to the
  // buffer first, so a connection lost during the send does not lose it.
  asio::awaitable<Status> Send(std::string text) override {
    auto self = shared_from_this();
    if (isClosed()) co_return Unexpected(sockjs::ErrNotOpen);
    auto tagged = mbuffer_.Write(text);
    // A message that cannot be buffered could not be replayed either, so the whole session is
    // closed.
    if (!tagged) {
      (void)co_await Close(BAD_PROTOCOL, tagged.error().Message());
      co_return Unexpected(tagged.error());
    }
    bool direct;
    std::shared_ptr<SockJSSession> conn;
    {
      std::lock_guard lock(mu_);
      direct = !down_ && !expectContinue_;
      conn = conn_;
    }
    if (direct) {
      auto st = co_await conn->Send(std::move(*tagged));
      if (st) co_return Ok();
      // Only a connection that is no longer open counts as a drop to wait out; other errors go to
      // the caller.
      if (!errors::Is(st.error(), sockjs::ErrNotOpen)) co_return st;
      markDown(conn);
    }
    // The message goes out with the resend after the browser comes back;
    // the wait makes a session whose reader is busy elsewhere still expire.
    asio::co_spawn(ex_, backgroundWait(self), asio::detached);
    co_return Ok();
  }

 private:
  bool isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void markDown(const std::shared_ptr<SockJSSession>& conn) {
    std::lock_guard lock(mu_);
    // A newer connection may already have taken over.
    if (conn_ == conn) down_ = true;
  }

  // Replays everything from position 0, which is allowed only while no body has been received.
  // Connect checks this as well, but a body may arrive between that check and the takeover, so the
  // value captured inside Set's lock decides.
  asio::awaitable<void> restartFresh(std::shared_ptr<SockJSSession> conn, bool nascent) {
    if (!nascent) {
      logger_->Errorf("Attempted to resume non-nascent connection from scratch: %s", conn->ID());
      (void)co_await Close(BAD_PROTOCOL, "Can't resume non-nascent connection from scratch.");
      co_return;
    }
    auto msgs = mbuffer_.GetMessagesFrom(0);
    if (!msgs) {
      logger_->Errorf("Unable to read message buffer: %s", conn->ID());
      (void)co_await Close(BAD_PROTOCOL, "Unable to read message buffer.");
      co_return;
    }
    if (!msgs->empty()) debug_->Debugf("Writing out %d missed messages to reconnected nascent session", msgs->size());
    co_await sendAll(conn, std::move(*msgs));
  }

  // The by-value pointer keeps the session alive while detached. The result is ignored because
  // what matters is the expiry that waitUntilAlive may trigger.
  static asio::awaitable<void> backgroundWait(std::shared_ptr<robustSession> self) {
    (void)co_await self->waitUntilAlive();
  }

  // One look every interval: whether the browser is back, the session was
  // closed, or the deadline passed.
  asio::awaitable<Wait> waitTick(Clock::time_point deadline) {
    asio::steady_timer t(ex_, interval_);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    // Being back is checked first, so a browser that returned during the last interval wins over a
    // deadline that has passed.
    if (!down_) co_return Wait::kAlive;
    if (closed_) co_return Wait::kClosed;
    // The deadline is looked at once per tick, so expiry can come late: with an interval of 2 s
    // and a maximum wait of 5 s, the ticks at 2 and 4 s go on waiting and the one at 6 s expires.
    if (Clock::now() > deadline) co_return Wait::kExpired;
    co_return Wait::kWaiting;
  }

  // Returns at once when the connection is up. Otherwise each caller polls with a deadline of its
  // own; the first to expire closes the session, and the others see kClosed at their next tick.
  asio::awaitable<Status> waitUntilAlive() {
    {
      std::lock_guard lock(mu_);
      if (!down_) co_return Ok();
      if (closed_) co_return Unexpected(ErrConnectionClosed);
    }
    auto deadline = Clock::now() + maxwait_;
    Wait w = Wait::kWaiting;
    while (w == Wait::kWaiting) w = co_await waitTick(deadline);
    if (w == Wait::kAlive) co_return Ok();
    if (w == Wait::kExpired) {
      bool wasClosed;
      {
        std::lock_guard lock(mu_);
        wasClosed = closed_;
        closed_ = true;
      }
      if (!wasClosed) {
        debug_->Debugf("Session expired. Reaping.");
        closeCB_();
      }
    }
    co_return Unexpected(ErrConnectionClosed);
  }

  // One round of Recv: a body or an error ends it, none starts over.
  asio::awaitable<std::optional<Result<std::string>>> recvStep() {
    using Out = std::optional<Result<std::string>>;
    if (isClosed()) co_return Out(Unexpected(sockjs::ErrNotOpen));
    auto alive = co_await waitUntilAlive();
    if (!alive) co_return Out(Unexpected(alive.error()));

    // Room for two events, the connection's result and a takeover notice, so neither try_send
    // fails for lack of space.
    auto ch = std::make_shared<EventChannel>(ex_, 2);
    std::shared_ptr<SockJSSession> conn;
    {
      // Reading conn_ and publishing the channel together leaves no gap: a takeover before this
      // lock gives us the new connection, and one after it finds the channel and wakes us.
      std::lock_guard lock(mu_);
      conn = conn_;
      pending_ = ch;
    }
    asio::co_spawn(ex_, recvTask(conn, ch), asio::detached);
    auto [ec, ev] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    bool retire = !ec && !ev;
    if (!retire) {
      {
        std::lock_guard lock(mu_);
        if (pending_ == ch) pending_.reset();
      }
      // A takeover that came just after the result still retires the old connection.
      ch->try_receive([&retire](boost::system::error_code, Event e) { retire = !e; });
    }
    // conn is the connection this round started with, not the one that replaced it.
    if (retire) (void)co_await conn->Close(RETIRED, "The robust session got a newer SockJS connection.");
    if (!ev) co_return Out();

    std::string text;
    if (ev->has_value()) {
      text = std::move(ev->value());
    } else if (SessionGone(ev->error())) {
      debug_->Debugf("Underlying connection error on Recv: %v", ev->error());
      // If a newer connection is already in place, down_ stays false, the wait below returns at
      // once and the next round uses that connection.
      markDown(conn);
      auto back = co_await waitUntilAlive();
      if (!back) co_return Out(Unexpected(back.error()));
      co_return Out();
    }

    auto ack = mbuffer_.HandleACK(text);
    if (!ack) co_return Out(Unexpected(ack.error()));
    // An acknowledgement is consumed here and is not a body, so Recv goes round again.
    if (ack->ok) co_return Out();

    bool expectContinue;
    {
      std::lock_guard lock(mu_);
      expectContinue = expectContinue_;
    }
    if (expectContinue) {
      auto id = buffer::ParseCONTINUE(text);
      // Until the browser's CONTINUE arrives, anything except an acknowledgement ends Recv with an
      // error.
      if (!id) co_return Out(Unexpected(errors::New("Robust protocol error: Expected CONTINUE message")));
      std::shared_ptr<SockJSSession> current;
      {
        std::lock_guard lock(mu_);
        // Cleared before the buffer is read. A Send that still saw the flag set had already
        // written its message, so the read below comes after that write; in the other order the
        // message could wait for another reconnect.
        expectContinue_ = false;
        current = conn_;
      }
      auto msgs = mbuffer_.GetMessagesFrom(*id);
      if (!msgs) co_return Out(Unexpected(msgs.error()));
      co_await sendAll(current, std::move(*msgs));
      co_return Out();
    }

    auto body = mrecv_->Receive(text);
    if (!body) co_return Out(Unexpected(body.error()));
    bool wasNascent;
    {
      std::lock_guard lock(mu_);
      wasNascent = std::exchange(nascent_, false);
    }
    if (wasNascent) debug_->Debugf("Session no longer nascent");
    co_return Out(std::move(*body));
  }

  asio::any_io_executor ex_;
  const RobustOwner owner_;
  const Clock::duration interval_;
  const Clock::duration maxwait_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::function<void()> closeCB_;
  buffer::MessageBuffer mbuffer_;
  std::shared_ptr<buffer::MessageReceiver> mrecv_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<SockJSSession> conn_;
  std::shared_ptr<EventChannel> pending_;  // the waiting receive's; set while one waits
  // Final: once set, it is not cleared.
  bool closed_ = false;
  // Set by markDown and cleared by Set when a new connection takes over.
  bool down_ = false;
  bool expectContinue_ = false;
  bool nascent_ = true;
};

// Its map owns the sessions; an entry stays until that session's close callback erases it.
class robustServer final : public RobustServer, public std::enable_shared_from_this<robustServer> {
 public:
  robustServer(std::shared_ptr<zqlog::Logger> lgr, std::shared_ptr<zqlog::DebugLogger> debug, Duration interval,
               Duration maxwait, std::size_t bufferLimit)
      : logger_(std::move(lgr)),
        debug_(std::move(debug)),
        interval_(std::chrono::duration_cast<Clock::duration>(interval.chrono())),
        maxwait_(std::chrono::duration_cast<Clock::duration>(maxwait.chrono())),
        bufferLimit_(bufferLimit) {}

  // An unknown identifier creates a session unless the browser says it had one open. A known one
  // with the same owner is resumed, or restarted from scratch if the browser has not seen it open
  // and it is still nascent. The flag in the result is true when an existing session was taken
  // over.
  asio::awaitable<Result<RobustConnected>> Connect(std::shared_ptr<SockJSSession> session,
                                                   const extractor::Parameters& params, RobustOwner owner) override {
    const std::string id = params.RobustId;
    if (id.empty()) co_return Unexpected(reconnectError(BAD_PROTOCOL, "Invalid URL path for connection"));
    // A new session keeps this executor for its timers and detached work, beyond this call.
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<robustSession> existing;
    bool foreign = false;
    bool created = false;
    {
      // Look up and add in one locked step, so two connections with one new
      // identifier cannot both make a session.
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it != sessions_.end()) {
        existing = it->second;
        foreign = existing->Owner() != owner;
      } else if (!params.RobustOpened) {
        debug_->Debugf("Creating new robust session ID %s", id);
        existing = newSession(ex, id, owner, session);
        sessions_.emplace(id, existing);
        created = true;
      }
    }
    // Init has already installed the connection, so Set is not needed.
    if (created) co_return RobustConnected{existing, false};
    if (!existing || foreign) {
      // A session with another owner gets the same answer as a missing one.
      if (params.RobustOpened) co_return Unexpected(reconnectError(BAD_IDENTIFIER, "Session no longer exists on the server"));
      co_return Unexpected(reconnectError(BAD_IDENTIFIER, Sprintf("Session ID already exists on the server: '%s'", id)));
    }
    if (params.RobustOpened) {
      debug_->Debugf("Resuming robust session ID %s", id);
      co_await existing->Set(session, ConnKind::kResume);
      co_return RobustConnected{existing, true};
    }
    // The browser may have lost its first connection before learning it was open; that is accepted
    // only until a body has arrived.
    if (!existing->Nascent()) {
      co_return Unexpected(reconnectError(BAD_IDENTIFIER, Sprintf("Session ID already exists on the server: '%s'", id)));
    }
    debug_->Debugf("Resuming nascent robust session: %s", id);
    co_await existing->Set(session, ConnKind::kFresh);
    co_return RobustConnected{existing, true};
  }

 private:
  std::shared_ptr<robustSession> newSession(asio::any_io_executor ex, const std::string& id, RobustOwner owner,
                                            std::shared_ptr<SockJSSession> conn) {
    auto debug = debug_->WithFields({{"rid", id}});
    auto s = std::make_shared<robustSession>(ex, std::move(owner), logger_, debug, interval_, maxwait_, bufferLimit_);
    std::weak_ptr<robustServer> server = weak_from_this();
    // The session stores the callback, so it may hold only a weak reference to itself.
    std::weak_ptr<robustSession> weakSession = s;
    s->Init(std::move(conn), [server, weakSession, id, debug] {
      debug->Debugf("No re-connect to robust connection %s", id);
      auto srv = server.lock();
      if (!srv) return;
      // Takes the server's mutex, so a session must not be closed by code that already holds it.
      std::lock_guard lock(srv->mu_);
      auto it = srv->sessions_.find(id);
      // Only this session's own entry: the identifier may have a newer one.
      if (it != srv->sessions_.end() && it->second == weakSession.lock()) srv->sessions_.erase(it);
    });
    return s;
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  const Clock::duration interval_;
  const Clock::duration maxwait_;
  const std::size_t bufferLimit_;
  std::mutex mu_;  // guards sessions_
  std::map<std::string, std::shared_ptr<robustSession>> sessions_;
};

}  // namespace

std::shared_ptr<RobustServer> NewRobustServer(std::shared_ptr<zqlog::Logger> lgr,
                                              std::shared_ptr<zqlog::DebugLogger> debug, Duration interval,
                                              Duration maxwait, std::size_t bufferLimit) {
  // Shared ownership is required, since newSession calls weak_from_this.
  return std::make_shared<robustServer>(std::move(lgr), std::move(debug), interval, maxwait, bufferLimit);
}

}  // namespace halyard::proxy
