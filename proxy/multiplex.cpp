/*
 * Carries many numbered channels over one SockJS session. Run reads one frame at a time from the
 * session, parses it, and step opens a channel, hands its payload to that channel or closes it.
 * Every opened channel gets its own coroutine running the handler, which sees the channel as an
 * ordinary SockJS session: Recv takes what the reading loop delivers, and Send wraps text in a
 * frame on the shared session. The first read failure or bad frame stops the loop, and its reason
 * is passed to the channels still open before the shared session is closed.
 */
#include "proxy/multiplex.h"

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "proxy/sockjs_codes.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/json.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::proxy {
namespace {

namespace asio = boost::asio;
using sockjs::SockJSSession;

constexpr std::string_view kMarker = "/__sockjs__";

// Built once, on first use. The payload is matched with [\s\S] because a plain dot stops at a
// newline, and it may hold more bars: "12|m|a|b" gives channel 12, type m and payload "a|b".
const re2::RE2& reFrame() {
  static const re2::RE2 re("(\\d+)\\|(m|o|c)\\|([\\s\\S]*)");
  return re;
}

// One item for a channel's Recv: a message, or the reason the server ends.
struct recvMsg {
  std::string message;
  std::optional<Error> err;
};
// Unbuffered: a delivery waits until the channel's Recv takes it. Closed
// when the browser closes the channel or its handler does, so a delivery
// never waits for a handler that has gone.
using RecvQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, recvMsg)>;

class multiplexChannel final : public SockJSSession {
 public:
  multiplexChannel(asio::any_io_executor ex, std::shared_ptr<zqlog::Logger> lgr,
                   std::shared_ptr<zqlog::DebugLogger> debug, std::shared_ptr<SockJSSession> parent, int64_t id)
      : logger_(std::move(lgr)),
        debug_(debug->WithFields({{"session", parent->ID()}, {"channel", id}})),
        parent_(std::move(parent)),
        id_(id),
        recv_(ex, 0) {}

  std::string ID() const override { return parent_->ID(); }

  // A closed queue reads as end of stream, while a delivered err is returned as it is, so a
  // handler can tell its own channel's close from the end of the whole server. The queue's error
  // is checked first, since m holds nothing useful then.
  asio::awaitable<Result<std::string>> Recv() override {
    auto [ec, m] = co_await recv_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(io::ErrEOF);
    if (m.err) co_return Unexpected(*m.err);
    co_return std::move(m.message);
  }

  asio::awaitable<Status> Send(std::string text) override {
    // Text "hello" on channel 7 goes out as "7|m|hello", the same form that ParseMultiplexMessage
    // reads.
    std::string frame = Sprintf("%d|m|%s", id_, text);
    co_return co_await parent_->Send(std::move(frame));
  }

  // Ends the whole browser session: the browser hears which channel closed
  // and why, then the session closes with the same status.
  asio::awaitable<Status> Close(uint32_t status, std::string reason) override {
    // The queue is closed before the first wait, so payloads that arrive while the close frame is
    // being sent are dropped instead of waiting for a Recv that may not come.
    EndRecv();
    debug_->Debugf("session closing: %d %s", status, reason);
    // The format puts no quotes around the reason; JSONQuote has to supply them along with the
    // escapes.
    std::string record = Sprintf(R"({"code":%d,"reason":%s})", status, util::JSONQuote(reason));
    std::string frame = Sprintf("%d|c|%s", id_, record);
    auto sent = co_await parent_->Send(std::move(frame));
    // The session is closed even when the close frame could not be sent; the earlier failure is
    // then the one returned.
    auto closed = co_await parent_->Close(status, std::move(reason));
    if (!sent) co_return sent;
    co_return closed;
  }

  // Hands m to Recv, or drops it once the channel is closed.
  asio::awaitable<void> Deliver(recvMsg m) {
    auto [ec] = co_await recv_.async_send(boost::system::error_code{}, std::move(m), asio::as_tuple(asio::use_awaitable));
    if (ec) debug_->Debugf("session has closed; dropping payload");
  }

  void EndRecv() { recv_.close(); }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  // Must stay declared before parent_: members are initialised in this order, and the constructor
  // asks parent for its ID here before parent_ moves it away.
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<SockJSSession> parent_;
  const int64_t id_;
  RecvQueue recv_;
};

// The item is built outside the co_await expression: g++ 12 copied a
// braced temporary there bitwise, leaving a string pointing into the frame.
asio::awaitable<void> deliver(std::shared_ptr<multiplexChannel> ch, std::string payload) {
  recvMsg m{std::move(payload), std::nullopt};
  co_await ch->Deliver(std::move(m));
}

// The queue is closed only after the reason has been taken, as closing it first would make Recv
// report a plain end of stream. Any later Recv does get that end of stream.
asio::awaitable<void> deliverAndEnd(std::shared_ptr<multiplexChannel> ch, Error reason) {
  recvMsg m{"", std::move(reason)};
  co_await ch->Deliver(std::move(m));
  ch->EndRecv();
}

class multiplexServer final : public MultiplexServer, public std::enable_shared_from_this<multiplexServer> {
 public:
  multiplexServer(std::shared_ptr<zqlog::Logger> lgr, std::shared_ptr<zqlog::DebugLogger> debug,
                  std::shared_ptr<SockJSSession> session, std::string prefix, extractor::Parameters params,
                  SockJSHandler handler)
      : logger_(std::move(lgr)),
        debug_(std::move(debug)),
        session_(std::move(session)),
        prefix_(std::move(prefix)),
        params_(std::move(params)),
        handler_(std::move(handler)),
        subapps_(extractor::NewSubappExtractor()) {}

  asio::awaitable<void> Run() override {
    // Keeps the server alive across the waits, whatever the caller does with its pointer. Each
    // step is awaited in full, so frames take effect in the order they arrived.
    auto self = shared_from_this();
    bool more = true;
    while (more) more = co_await self->step();
    co_await self->terminateAll();
  }

 private:
  // Reads and acts on one frame; false (with reason_ set) ends the server.
  asio::awaitable<bool> step() {
    auto msg = co_await session_->Recv();
    if (!msg) {
      // The reason set here or below is what terminateAll hands to the open channels and sends
      // with the session's close.
      reason_ = msg.error();
      co_return false;
    }
    auto f = ParseMultiplexMessage(*msg);
    if (!f) {
      reason_ = f.error();
      co_return false;
    }
    auto it = sessions_.find(f->Id);
    std::shared_ptr<multiplexChannel> ch = it == sessions_.end() ? nullptr : it->second;
    switch (f->Type) {
      case 'o':
        if (ch) {
          reason_ = errors::New("invalid message type 'o' on already-open channel");
          co_return false;
        }
        co_await open(f->Id, f->Payload);
        co_return true;
      case 'm':
        if (!ch) {
          reason_ = errors::New("invalid message type 'm' on nonexistent or closed channel");
          co_return false;
        }
        co_await deliver(ch, std::move(f->Payload));
        co_return true;
      // Only 'c' gets here, as the frame pattern admits no letter but m, o and c.
      default:
        if (!ch) {
          reason_ = errors::New("invalid message type 'c' on nonexistent or closed channel");
          co_return false;
        }
        // Its Recv reports end of stream, which ends its handler normally.
        ch->EndRecv();
        // The iterator is still valid because nothing on this path has waited since the lookup.
        // With the entry gone, the browser may open the same number again.
        sessions_.erase(it);
        co_return true;
    }
  }

  asio::awaitable<void> open(int64_t id, const std::string& payload) {
    // An empty payload keeps the server's own prefix and subapp setting. Otherwise both are taken
    // from the URL in the payload, and if that can't be parsed the setting stays and only the path
    // changes.
    bool subapp = params_.Subapp;
    std::string path = prefix_;
    if (!payload.empty()) {
      auto got = subapps_->Extract(payload);
      std::string before;
      if (got) {
        subapp = got->Params.Subapp;
        before = got->Prefix;
      } else {
        debug_->Debugf("Unable to find subapp status in URL: %s: %s", payload, got.error().Message());
        // With prefix "/p", the payload "x/__sockjs__/y" gives "/p/x"; a payload without the
        // marker is appended whole.
        auto at = payload.find(kMarker);
        before = at == std::string::npos ? payload : payload.substr(0, at);
      }
      path = prefix_ + "/" + before;
    }
    debug_->Debugf("Payload: %s; Effective path: %s", payload, path);
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<multiplexChannel>(ex, logger_, debug_, session_, id);
    // Registered before the handler is started, so the next frame read finds the channel.
    sessions_.emplace(id, ch);
    auto self = shared_from_this();
    // The completion handler holds the server, and so the handler function,
    // until the channel's task ends.
    asio::co_spawn(ex, handler_(ch, path, subapp), [self](std::exception_ptr e) {
      // A handler that throws is logged and ends alone; the server and the other channels carry
      // on.
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        self->logger_->Errorf("SockJS channel handler failed: %s", ex.what());
      }
    });
  }

  asio::awaitable<void> terminateAll() {
    debug_->Debugf("Terminating the multiplex server: %s", reason_.Message());
    std::vector<std::shared_ptr<multiplexChannel>> open;
    // Copied so that the loop below, which waits on each delivery, holds its own references and no
    // iterator into the map.
    for (auto& [id, ch] : sessions_) open.push_back(ch);
    std::size_t i = 0;
    while (i < open.size()) {
      co_await deliverAndEnd(open[i], reason_);
      i++;
    }
    auto st = co_await session_->Close(BAD_PROTOCOL, reason_.Message());
    if (!st) debug_->Debugf("Unable to close the sockjs session: %s", st.error().Message());
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<SockJSSession> session_;
  const std::string prefix_;
  const extractor::Parameters params_;
  const SockJSHandler handler_;
  std::shared_ptr<const extractor::Extractor> subapps_;
  // Read and written by Run alone.
  std::map<int64_t, std::shared_ptr<multiplexChannel>> sessions_;
  Error reason_;
};

}  // namespace

Result<Frame> ParseMultiplexMessage(std::string_view msg) {
  re2::StringPiece num, type, payload;
  if (!re2::RE2::FullMatch(re2::StringPiece(msg.data(), msg.size()), reFrame(), &num, &type, &payload)) {
    return Unexpected(errors::New("Invalid message format"));
  }
  Frame f;
  // The pattern ensures digits but not their size: "99999999999999999999|m|x" matches, then fails
  // here as out of range.
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), f.Id);
  if (ec != std::errc() || end != num.data() + num.size()) {
    return Unexpected(Errorf("channel number %s out of range", std::string(num.data(), num.size())));
  }
  f.Type = type[0];
  // Copied, since the matched pieces only point into msg.
  f.Payload.assign(payload.data(), payload.size());
  return f;
}

std::shared_ptr<MultiplexServer> NewMultiplexServer(std::shared_ptr<zqlog::Logger> sessionLogger,
                                                    std::shared_ptr<zqlog::DebugLogger> sessionDebugLogger,
                                                    std::shared_ptr<SockJSSession> session, std::string prefix,
                                                    extractor::Parameters params, SockJSHandler handler) {
  // Run calls shared_from_this, which needs the object to be owned by a shared_ptr from the start.
  return std::make_shared<multiplexServer>(std::move(sessionLogger), std::move(sessionDebugLogger), std::move(session),
                                           std::move(prefix), std::move(params), std::move(handler));
}

}  // namespace halyard::proxy
