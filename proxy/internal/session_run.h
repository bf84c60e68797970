// The exchange's main line: the head out, the answer read and relayed back.
// Included only by the units that compile it for one stream type each.
#pragma once

#include "http/internal/http_date.h"
#include "proxy/internal/session.h"

namespace halyard::proxy::internal {

template <class Stream>
std::string Session<Stream>::clientHead(unsigned status, bool switching, bool chunkedOut, bool reuse) {
  const auto& res = parser_->get();
  const AnswerParser::Fields& answer = parser_->HeadFields();
  const std::string_view upgradeTo = parser_->Value(bhttp::field::upgrade);
  // The fields are written under their canonical names, in name order and
  // the values of one name in the order they came, as a header map would
  // hold them; hop-by-hop ones are left out as they are gathered. The names
  // and the lines are kept per thread, so a head costs no allocation but its
  // own.
  struct Line {
    uint32_t nameAt, nameSize;
    std::string_view value;
  };
  thread_local std::string names;
  thread_local std::vector<Line> lines;
  names.clear();
  lines.clear();
  const auto connectionValues = [&answer](auto&& f) {
    for (const auto& fl : answer) {
      if (fl.code == bhttp::field::connection && !f(fl.value)) return;
    }
  };
  const ConnectionTokens named(connectionValues);
  size_t lineBytes = 0;
  const auto nameOf = [](const Line& l) { return std::string_view(names).substr(l.nameAt, l.nameSize); };
  // The handler's fields go first, so that the stable sort below keeps
  // them ahead of the worker's values of their name. Each stands in place
  // of the worker's fields of that name, but cookies, which are not one
  // value, are all kept.
  bool dated = false;
  forEachPreset(x_->preset, [&](std::string_view name, std::string_view value) {
    lines.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()), value});
    names.append(name);
    lineBytes += name.size() + value.size() + 4;
    dated = dated || name == "Date"sv;
  });
  const size_t preset = lines.size();
  const auto replaced = [&](std::string_view canonical) {
    for (size_t i = 0; i < preset; i++) {
      if (nameOf(lines[i]) == canonical) return canonical != "Set-Cookie"sv;
    }
    return false;
  };
  for (const auto& f : answer) {
    const std::string_view name = f.name;
    if (hopByHopField(f.code, name, named, connectionValues)) continue;
    if (withheldAllowField(x_->allowFields, name)) continue;
    const std::string_view value = f.value;
    if (!safeValue(value)) continue;
    if (f.code == bhttp::field::set_cookie) {
      if (const std::string_view own = ownCookieSet(value); !own.empty()) {
        droppedOwnCookie(*x_, own);
        continue;
      }
    }
    const auto at = static_cast<uint32_t>(names.size());
    appendCanonicalName(names, f.code, name);
    if (preset > 0 && replaced(std::string_view(names).substr(at))) {
      names.resize(at);
      continue;
    }
    lines.push_back({at, static_cast<uint32_t>(name.size()), value});
    lineBytes += name.size() + value.size() + 4;
    dated = dated || f.code == bhttp::field::date;
  }
  // An answer passed on carries the time it was sent: the worker's, or
  // this server's when the worker gave none.
  if (!dated) {
    const std::string_view now = http::internal::httpDate();
    lines.push_back({static_cast<uint32_t>(names.size()), 4, now});
    names.append("Date");
    lineBytes += 4 + now.size() + 4;
  }
  const auto byName = [&nameOf](const Line& a, const Line& b) { return nameOf(a) < nameOf(b); };
  // A usual answer's few fields are sorted in place with no allocation; a
  // worker's answer may hold thousands, which must not cost their square.
  constexpr size_t kSortedInPlace = 32;
  if (lines.size() <= kSortedInPlace) {
    for (size_t i = 1; i < lines.size(); i++) {
      for (size_t j = i; j > 0 && byName(lines[j], lines[j - 1]); j--) std::swap(lines[j], lines[j - 1]);
    }
  } else {
    std::stable_sort(lines.begin(), lines.end(), byName);
  }
  // One block for the head and the body bytes that came with it.
  const std::string_view reason = reasonOf(status, std::string_view(res.reason().data(), res.reason().size()));
  // Sized once for every part the head may take, then written with plain
  // copies, as the request's head is: a checked append per part cost more
  // than the bytes. The room past it is for the body bytes sent with it.
  const size_t headRoom = lineBytes + reason.size() + upgradeTo.size() + 96;
  std::string head;
  head.reserve(headRoom + std::min(buf_.size(), kBufferSize));
  head.resize(headRoom);
  char* at = head.data();
  auto put = [&at](std::string_view part) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  char digits[16];
  auto [digitsEnd, digitsErr] = std::to_chars(digits, digits + sizeof digits, status);
  put("HTTP/1.1 "sv);
  put(std::string_view(digits, static_cast<size_t>(digitsEnd - digits)));
  put(" "sv);
  put(reason);
  put("\r\n"sv);
  const char* fields = at;
  for (const auto& l : lines) {
    put(nameOf(l));
    put(": "sv);
    put(l.value);
    put("\r\n"sv);
  }
  x_->outcome.Status = static_cast<int>(status);
  x_->outcome.Fields.assign(fields, static_cast<size_t>(at - fields));
  if (switching) {
    put("Connection: Upgrade\r\nUpgrade: "sv);
    put(upgradeTo);
    put("\r\n"sv);
  } else {
    if (chunkedOut) put("Transfer-Encoding: chunked\r\n"sv);
    // An HTTP/1.0 client keeps its connection only when the answer says so.
    if (!reuse) {
      put("Connection: close\r\n"sv);
    } else if (x_->clientHTTP10) {
      put("Connection: keep-alive\r\n"sv);
    }
  }
  put("\r\n"sv);
  head.resize(static_cast<size_t>(at - head.data()));
  return head;
}

// g++ 12 takes the frame's own operator new and delete for a mismatch once
// this coroutine is compiled out of line; they are the pair asio declares.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class Stream>
awaitable<bool> Session<Stream>::Run(std::shared_ptr<Session> /*keep*/) {
  // Every co_await below stands alone in its statement, its arguments
  // named: g++ 12 mishandles temporaries and conditions around co_await.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) takeBodyAhead();
  std::string err = co_await connect();
  if (!err.empty()) {
    bool r = co_await fail(err);
    co_return r;
  }
  // The connect may have sent it already.
  if (sent_ == 0) sendHead();
  const std::string_view reqHead = x_->head;
  if (sent_ < reqHead.size() + bodyAhead_.size()) {
    arm();
    std::array<asio::const_buffer, 2> rest;
    if (sent_ < reqHead.size()) {
      rest = {asio::buffer(reqHead.substr(sent_)), asio::buffer(bodyAhead_)};
    } else {
      rest = {asio::buffer(bodyAhead_.substr(sent_ - reqHead.size())), asio::const_buffer()};
    }
    auto [wec, wn] = co_await asio::async_write(stream_, rest, asio::as_tuple(use_awaitable));
    if (wec) {
      x_->Trace("Wrote request: {Err:%s}", errText(wec));
      err = Sprintf("write tcp %s: %s", target(), wec.message());
      bool r = co_await fail(err);
      co_return r;
    }
  }
  if (bodyFromClient_) conn_->Consume(bodyAhead_.size());
  if (!bodyAhead_.empty()) pumped_ = true;
  x_->Trace("Wrote headers");
  startPump();

  // The answer's fields live in the session's arena, emptied before each
  // head once the parser of the one before is gone.
  auto& parser = parser_;
  buf_.reserve(kFirstReadBytes);
  unsigned status = 0;
  bool firstByte = false;
  for (;;) {
    parser.reset();
    fields_->release();
    parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(http::internal::FieldAllocator(fields_.get())));
    parser->header_limit(kMaxResponseHeadBytes);
    parser->body_limit(boost::none);
    if (x_->headRequest) parser->skip(true);
    arm();
    // The head is read as an asynchronous header read would read it, the
    // bytes already in hand parsed first, with the stream's reads awaited
    // directly: the composed operations around them cost more than the
    // parse.
    error_code ec;
    for (;;) {
      if (buf_.size() > 0) {
        const size_t used = parser->put(buf_.data(), ec);
        buf_.consume(used);
        if (ec != bhttp::error::need_more) {
          if (ec || parser->is_header_done()) break;
          continue;
        }
        ec = {};
      }
      const auto room = buf_.prepare(beast::read_size(buf_, 65536));
      auto [rec, got] = co_await stream_.async_read_some(room, asio::as_tuple(use_awaitable));
      buf_.commit(got);
      if (rec == asio::error::eof) {
        if (parser->got_some()) {
          parser->put_eof(ec);
        } else {
          ec = bhttp::error::end_of_stream;
        }
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
    }
    if (ec) {
      bool r = false;
      if (clientGone_) {
        r = co_await finish(false);
      } else if (ec == bhttp::error::header_limit) {
        x_->logger->Errorf("upstream sent too big header while reading response header from upstream %s",
                           x_->out.URL.String());
        r = co_await badGateway();
      } else {
        err = Sprintf("read tcp %s: %s", target(), ec.message());
        r = co_await fail(err);
      }
      co_return r;
    }
    if (!firstByte) {
      firstByte = true;
      x_->Trace("Got first response byte");
    }
    status = parser->get().result_int();
    if (status == 100) x_->Trace("Got 100 Continue");
    // Interim answers other than a switch end here; the final one follows.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  bool switching = status == 101 && x_->upgrade;
  bool noBody = x_->headRequest || status == 204 || status == 304 || (status >= 100 && status < 200);
  bool chunkedOut = false;
  bool reuse = x_->clientKeepAlive && !switching;
  if (!noBody && !parser->content_length()) {
    if (x_->clientHTTP10) {
      reuse = false;
    } else {
      chunkedOut = true;
    }
  }
  // Body bytes that came in with the head go out in the same write, as
  // does the last chunk with the data before it: fewer packets, and no
  // small write left waiting behind an unacknowledged one. A head whose
  // body has not begun to arrive is sent at once. Every local here lives in
  // the coroutine's frame, which the I/O library reuses only up to 1020
  // bytes: a frame past that is allocated and freed per exchange, and its
  // allocation drops another kept one.
  std::string pending = clientHead(status, switching, chunkedOut, reuse);
  if (!switching && parser->is_done()) answerInHand();
  bool ok = true;
  if (switching || parser->is_done() || buf_.size() == 0) ok = co_await flush(pending);
  if (!ok) {
    bool r = co_await finish(false);
    co_return r;
  }
  if (switching) {
    bool r = co_await tunnel();
    co_return r;
  }

  // The body's buffer is no larger than a body of known length needs: a
  // full one in the frame made every exchange a large allocation.
  uint64_t room = kBufferSize;
  if (auto left = parser->content_length_remaining()) room = std::min<uint64_t>(room, std::max<uint64_t>(*left, 1));
  std::unique_ptr<char[]> chunk;
  if (!parser->is_done()) chunk.reset(new char[room]);
  bool lastSent = false;
  // Bytes are gathered while the parser can go on with what was already
  // read and sent before the next wait on the worker: an answer that came
  // in one read leaves in one write, a streamed one piece by piece.
  while (!parser->is_done()) {
    parser->get().body().data = chunk.get();
    parser->get().body().size = room;
    error_code ec;
    bool parsed = false;
    // The stream's reads are awaited directly, as for the head, so that a
    // chunked body reaches the parser only with enough bytes in hand.
    auto parseHeld = [&] {
      if (buf_.size() == 0 || (parser->chunked() && buf_.size() < http::internal::kMinChunkedInput)) return false;
      size_t used = parser->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec != bhttp::error::need_more) return true;
      ec = {};
      return false;
    };
    parsed = parseHeld();
    if (!parsed) {
      ok = co_await flush(pending);
      if (!ok) {
        bool r = co_await finish(false);
        co_return r;
      }
      arm();
      const auto into = buf_.prepare(beast::read_size(buf_, 65536));
      auto [rec, got] = co_await stream_.async_read_some(into, asio::as_tuple(use_awaitable));
      buf_.commit(got);
      if (rec == asio::error::eof) {
        parser->put_eof(ec);
      } else if (rec) {
        ec = rec;
      } else {
        parseHeld();
      }
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = room - parser->get().body().size;
    std::string_view data(chunk.get(), n);
    bool done = parser->is_done();
    if (done) answerInHand();
    if (n > 0 && chunkedOut) appendChunkSize(pending, n);
    pending.append(data);
    pendingBody_ += n;
    if (n > 0 && chunkedOut) pending += "\r\n";
    if (done && chunkedOut) {
      pending += "0\r\n\r\n";
      lastSent = true;
    }
    if (done || ec || pending.size() >= kBufferSize) {
      ok = co_await flush(pending);
      if (!ok) {
        bool r = co_await finish(false);
        co_return r;
      }
    }
    if (ec && !done) {
      // The head is out: all the client can learn is a cut-short body.
      x_->logger->Debugf("proxy: response body from %s ended early: %s", x_->out.URL.String(), ec.message());
      bool r = co_await finish(false);
      co_return r;
    }
  }
  if (chunkedOut && !lastSent) {
    pending = "0\r\n\r\n";
    ok = co_await clientWrite(pending);
    if (!ok) reuse = false;
  }
  bool r = co_await finish(reuse);
  co_return r;
}
#pragma GCC diagnostic pop

#define HY_PROXY_SESSION_RUN(S) \
  template awaitable<bool> Session<S>::Run(std::shared_ptr<Session<S>>)

}  // namespace halyard::proxy::internal
