// The request and response bodies of a connection, kept apart from the
// rest of it so that each stream type's connection compiles in two halves.
// Included only by the conn_*_body.cpp units.
#pragma once

#include <sys/sendfile.h>

#include "http/internal/connection.h"

namespace halyard::http::internal {

// Reads the body into b.ahead until it is whole or, for a chunked one,
// past the bound (the rest is then streamed); a chunked body's wire
// bytes go to raw as well. 0 when done, else the status to answer with:
// 400 for a malformed body, 408 for a late one, -1 to close at once.
template <class Stream>
awaitable<int> Connection<Stream>::readAhead(BodyReader<Stream>& b, std::string& raw, SteadyClock::time_point deadline) {
  if (plain()) {
    // Its head was taken plain only with all of it behind.
    const size_t n = static_cast<size_t>(plainBodyLeft_);
    b.ahead.append(static_cast<const char*>(buffer_.data().data()), n);
    buffer_.consume(n);
    plainBodyLeft_ = 0;
    co_return 0;
  }
  const size_t bound = limits().maxBufferedBody;
  const auto length = parser_->content_length();
  bool needInput = buffer_.size() == 0;
  while (!parser_->is_done()) {
    const size_t old = b.ahead.size();
    if (old >= bound && !length) co_return 0;
    if (needInput) {
      error_code ec = co_await readMore(deadline);
      if (ec == beast::error::timeout) co_return 408;
      if (ec == bhttp::error::buffer_overflow) co_return 400;
      if (ec) co_return -1;
      needInput = false;
    }
    if (!length && buffer_.size() < internal::kMinChunkedInput) {
      needInput = true;
      continue;
    }
    // Room for what came only: the memory of a body that is slow to come
    // grows with what it sent, not with what it announced.
    const size_t room = std::min<size_t>(bound - std::min(old, bound), buffer_.size());
    b.ahead.resize(old + std::max<size_t>(room, 1));
    auto& window = parser_->get().body();
    window.data = b.ahead.data() + old;
    window.size = b.ahead.size() - old;
    window.more = true;
    error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    b.ahead.resize(b.ahead.size() - window.size);
    if (!length) raw.append(static_cast<const char*>(buffer_.data().data()), used);
    buffer_.consume(used);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more || (!ec && buffer_.size() == 0)) {
      needInput = true;
      continue;
    }
    if (ec) co_return 400;
    if (used == 0) needInput = true;
  }
  co_return 0;
}

// More bytes into the read-ahead buffer under the body's time rules.
template <class Stream>
awaitable<error_code> Connection<Stream>::readMore(SteadyClock::time_point deadline) {
  const size_t room = beast::read_size(buffer_, 64 << 10);
  if (room == 0) co_return bhttp::error::buffer_overflow;
  const auto start = armBody(deadline);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), asio::as_tuple(use_awaitable));
  buffer_.commit(n);
  bodyProgress(start, n);
  if (n > 0) co_return error_code();
  co_return bodyTimedOut_ ? error_code(beast::error::timeout) : ec;
}

// After an answer that left body bytes unread: sends nothing more, and
// reads and drops what comes for a moment before closing, so that the
// peer reads the answer instead of a reset.
template <class Stream>
awaitable<void> Connection<Stream>::lingeringClose() {
  error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::socket_base::shutdown_send, ignored);
  const auto until = SteadyClock::now() + std::chrono::seconds(2);
  std::vector<char> scratch(16384);
  for (size_t total = 0; total < (4u << 20) && SteadyClock::now() < until;) {
    beast::get_lowest_layer(stream_).expires_at(until);
    auto [ec, n] = co_await beast::get_lowest_layer(stream_).async_read_some(asio::buffer(scratch),
                                                                            asio::as_tuple(use_awaitable));
    if (ec) break;
    total += n;
  }
}

// On the I/O thread: sends the head when needed, then data (as a chunk when
// chunked); reply gets the outcome.
template <class Stream>
void Connection<Stream>::streamOut(Exchange& ex, std::string_view data, std::function<void(io::IOResult)> reply) {
  auto out = std::make_shared<std::string>();
  if (!ex.headSent) {
    *out = headText(ex, !srv_->Draining(), std::nullopt);
    ex.headSent = true;
  }
  const bool body = bodyAllowed(ex.status) && !ex.headRequest;
  if (body && !data.empty()) {
    if (ex.chunked) {
      *out += Sprintf("%x\r\n", data.size());
      out->append(data);
      *out += "\r\n";
    } else {
      out->append(data);
    }
  }
  const size_t n = data.size();
  expiresAfter(limits().progress);
  asio::async_write(stream_, asio::buffer(*out), [out, n, reply](error_code ec, size_t) {
    if (ec) {
      reply({0, ioError(ec)});
    } else {
      reply({n, std::nullopt});
    }
  });
}

// On the I/O thread: one read of the body into buf.
template <class Stream>
void Connection<Stream>::readBody(std::span<char> buf, std::function<void(io::IOResult)> reply) {
  if (parser_->is_done()) return reply({0, io::ErrEOF});
  auto doRead = [this, buf, reply] {
    parser_->get().body().data = buf.data();
    parser_->get().body().size = buf.size();
    fillBody(buf, reply);
  };
  if (expect100_ && !sent100_) {
    sent100_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    expiresAfter(limits().progress);
    asio::async_write(stream_, asio::buffer(kContinue), [doRead, reply](error_code ec, size_t) {
      if (ec) return reply({0, ioError(ec)});
      doRead();
    });
    return;
  }
  doRead();
}

// One read into what is left of buf; bytes already waiting on the socket
// are taken in the same call, since each hand-off to the reading thread
// and back costs far more than the copy.
template <class Stream>
void Connection<Stream>::fillBody(std::span<char> buf, std::function<void(io::IOResult)> reply) {
  parser_->get().body().more = true;
  const auto start = armBody();
  bhttp::async_read_some(stream_, buffer_, *parser_, [this, buf, reply, start](error_code ec, size_t) {
    const size_t got = buf.size() - parser_->get().body().size;
    bodyProgress(start, got);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && bodyTimedOut_) ec = beast::error::timeout;
    if (ec) return reply({got, errors::Wrap("request body: " + ioError(ec).Message(), io::ErrBadInput)});
    if (got == 0 && parser_->is_done()) return reply({0, io::ErrEOF});
    error_code aec;
    if (!parser_->is_done() && parser_->get().body().size > 0 &&
        beast::get_lowest_layer(stream_).socket().available(aec) > 0 && !aec) {
      return fillBody(buf, reply);
    }
    reply({got, std::nullopt});
  });
}

// Reads and drops what is left of the body, up to the limit.
template <class Stream>
awaitable<bool> Connection<Stream>::discardBody() {
  std::vector<char> scratch(16384);
  size_t total = 0;
  while (!parser_->is_done()) {
    parser_->get().body().data = scratch.data();
    parser_->get().body().size = scratch.size();
    const auto start = armBody();
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(use_awaitable));
    const size_t got = scratch.size() - parser_->get().body().size;
    bodyProgress(start, got);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    total += got;
    if (total > limits().maxDiscard) co_return false;
  }
  co_return true;
}

// Sends what the socket takes of data at once, marked as followed by more,
// and drops it from data; false on a failed socket.
inline bool sendCorked(int sock, std::string_view& data) {
  while (!data.empty()) {
    const ssize_t n = ::send(sock, data.data(), data.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// How far one try to send a file range got without waiting: off and left
// have moved past what the socket took.
enum class FileSent { kAll, kSocketFull, kCannotSend, kFailed };

// As much of left bytes of fd from off as a non-blocking socket takes now.
// kCannotSend: the descriptor cannot be sent from (a caller that has sent
// none of the range may read and write it instead).
inline FileSent sendFileNow(int sock, int fd, off_t& off, int64_t& left) {
  while (left > 0) {
    const ssize_t n = ::sendfile(sock, fd, &off, static_cast<size_t>(std::min<int64_t>(left, 1 << 22)));
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) return FileSent::kFailed;  // the file is shorter than promised
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return FileSent::kSocketFull;
    if (errno == EINVAL || errno == ENOSYS) return FileSent::kCannotSend;
    return FileSent::kFailed;
  }
  return FileSent::kAll;
}

// The head, then the buffered bytes and the file parts; whether the
// connection may go on.
template <class Stream>
awaitable<bool> Connection<Stream>::sendFileBody(Exchange& ex, bool reuse) {
  int64_t total = static_cast<int64_t>(ex.buffered.size());
  for (const FilePart& p : ex.file->parts) total += static_cast<int64_t>(p.text.size()) + p.length;
  const bool body = bodyAllowed(ex.status) && !ex.headRequest;
  if (bodyAllowed(ex.status) && !ex.header.Has("Content-Type") && total > 0) {
    std::string sample = ex.buffered;
    if (sample.empty() && !ex.file->parts.empty()) {
      const FilePart& p = ex.file->parts.front();
      sample = p.text;
      if (sample.empty() && p.length > 0) {
        sample.resize(static_cast<size_t>(std::min<int64_t>(p.length, 512)));
        ssize_t n = ::pread(ex.file->fd, sample.data(), sample.size(), static_cast<off_t>(p.offset));
        sample.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
    }
    ex.header.Set("Content-Type", util::DetectContentType(sample));
  }
  const std::string_view head = headText(ex, reuse, static_cast<size_t>(total));
  ex.headSent = true;
  if (!body) co_return co_await writeAll(head) && reuse;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // The usual answer, one file after its head, goes out here when the
    // socket takes it at once: no coroutine of its own per step, and no
    // copy of the head.
    if (ex.buffered.empty() && ex.file->parts.size() == 1 && ex.file->parts.front().text.empty() &&
        ex.file->parts.front().length > 0) {
      const FilePart& p = ex.file->parts.front();
      auto& sock = beast::get_lowest_layer(stream_).socket();
      std::string_view rest = head;
      if (!sendCorked(sock.native_handle(), rest)) co_return false;
      if (!rest.empty()) {
        if (!co_await writeAll(rest)) co_return false;
        co_return co_await sendFileRange(ex.file->fd, p.offset, p.length) && reuse;
      }
      error_code ec;
      if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
      off_t off = static_cast<off_t>(p.offset);
      int64_t left = p.length;
      const FileSent sent = ec ? FileSent::kCannotSend : sendFileNow(sock.native_handle(), ex.file->fd, off, left);
      if (sent == FileSent::kAll) co_return reuse;
      if (sent == FileSent::kFailed || (sent == FileSent::kCannotSend && left != p.length)) co_return false;
      co_return co_await sendFileRange(ex.file->fd, static_cast<int64_t>(off), left) && reuse;
    }
  }
  std::string out(head);
  out += ex.buffered;
  for (const FilePart& p : ex.file->parts) {
    out += p.text;
    if (p.length == 0) continue;
    if (!co_await writeBeforeFile(out)) co_return false;
    out.clear();
    if (!co_await sendFileRange(ex.file->fd, p.offset, p.length)) co_return false;
  }
  if (!co_await writeAll(out)) co_return false;
  co_return reuse;
}

// Text that file bytes follow. Over TCP it waits in the socket for them, so
// that a head and the start of its file leave in one segment rather than a
// small one of their own, which costs both ends a round through the stack;
// what the socket does not take at once is written as usual.
template <class Stream>
awaitable<bool> Connection<Stream>::writeBeforeFile(std::string_view data) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (!sendCorked(beast::get_lowest_layer(stream_).socket().native_handle(), data)) co_return false;
  }
  co_return co_await writeAll(data);
}

// length bytes of fd from offset: sendfile on plain sockets, reads and
// writes through TLS (or when the descriptor cannot be sent from).
template <class Stream>
awaitable<bool> Connection<Stream>::sendFileRange(int fd, int64_t offset, int64_t length) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream> ||
                std::is_same_v<Stream, beast::basic_stream<asio::local::stream_protocol>>) {
    auto& sock = beast::get_lowest_layer(stream_).socket();
    error_code ec;
    // The socket's reads have made it non-blocking already; asking again
    // would cost a system call per range.
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
    off_t off = static_cast<off_t>(offset);
    int64_t left = length;
    bool fallback = !!ec;
    while (left > 0 && !fallback) {
      const FileSent sent = sendFileNow(sock.native_handle(), fd, off, left);
      if (sent == FileSent::kAll) break;
      if (sent == FileSent::kFailed) co_return false;
      if (sent == FileSent::kSocketFull) {
        // The stream's own timer does not cover a bare wait.
        asio::steady_timer guard(executor(), limits().progress);
        guard.async_wait([&sock](error_code e) {
          error_code ignored;
          if (!e) sock.cancel(ignored);
        });
        auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(use_awaitable));
        guard.cancel();
        if (wec) co_return false;
        continue;
      }
      // Read and written instead, unless part of the range went already.
      if (left != length) co_return false;
      fallback = true;
    }
    if (!fallback) co_return true;
  }
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(length, 64 << 10)));
  int64_t pos = offset;
  int64_t left = length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))),
                        static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    if (!co_await writeAll(std::string_view(buf.data(), static_cast<size_t>(n)))) co_return false;
    pos += n;
    left -= n;
  }
  co_return true;
}

// The head, then what the reader gives, pulled on the blocking pool.
template <class Stream>
awaitable<bool> Connection<Stream>::sendReaderBody(Exchange& ex, bool reuse) {
  const int64_t length = ex.readerLength;
  std::optional<size_t> total;
  if (length >= 0) total = ex.buffered.size() + static_cast<size_t>(length);
  if (bodyAllowed(ex.status) && !ex.header.Has("Content-Type") && !ex.buffered.empty()) {
    ex.header.Set("Content-Type", util::DetectContentType(ex.buffered));
  }
  std::string out(headText(ex, reuse, total));
  ex.headSent = true;
  reuse = reuse && !ex.closes;
  if (!bodyAllowed(ex.status) || ex.headRequest) co_return co_await writeAll(out) && reuse;
  auto frame = [&ex](std::string& to, std::string_view data) {
    if (data.empty()) return;
    if (ex.chunked) to += Sprintf("%x\r\n", data.size());
    to.append(data);
    if (ex.chunked) to += "\r\n";
  };
  frame(out, ex.buffered);
  if (!co_await writeAll(out)) co_return false;
  // Shared with the pool thread, never a reference into this frame.
  struct Pull {
    std::shared_ptr<io::Reader> reader;
    std::vector<char> buf = std::vector<char>(64 << 10);
    size_t want = 0;
    io::IOResult r;
  };
  auto pull = std::make_shared<Pull>();
  pull->reader = ex.reader;
  // A named function: g++ 12 destroys a temporary lambda inside a
  // co_await expression twice.
  auto step = [pull] {
    try {
      pull->r = pull->reader->Read(std::span<char>(pull->buf.data(), pull->want));
    } catch (const std::exception& e) {
      pull->r = {0, errors::New(e.what())};
    }
  };
  int64_t left = length;
  for (;;) {
    pull->want = pull->buf.size();
    if (length >= 0) {
      if (left == 0) break;
      pull->want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(pull->want)));
    }
    co_await onPool(step);
    const io::IOResult& r = pull->r;
    if (r.n > 0) {
      std::string chunk;
      frame(chunk, std::string_view(pull->buf.data(), r.n));
      if (!co_await writeAll(chunk)) co_return false;
      left -= static_cast<int64_t>(r.n);
    }
    if (r.err) {
      if (!errors::Is(*r.err, io::ErrEOF)) {
        zqlog::Errorf("http: body of the response to %s failed: %s", remote_, r.err->Message());
        co_return false;
      }
      if (length >= 0 && left > 0) co_return false;
      break;
    }
  }
  if (ex.chunked && !co_await writeAll("0\r\n\r\n")) co_return false;
  co_return reuse;
}

// The members the rest of a connection calls, compiled for one stream type.
#define HY_HTTP_CONNECTION_BODIES(S)                                                                       \
  template awaitable<int> Connection<S>::readAhead(BodyReader<S>&, std::string&, SteadyClock::time_point); \
  template awaitable<void> Connection<S>::lingeringClose();                                                \
  template void Connection<S>::streamOut(Exchange&, std::string_view, std::function<void(io::IOResult)>);  \
  template void Connection<S>::readBody(std::span<char>, std::function<void(io::IOResult)>);               \
  template awaitable<bool> Connection<S>::discardBody();                                                   \
  template awaitable<bool> Connection<S>::sendFileBody(Exchange&, bool);                                   \
  template awaitable<bool> Connection<S>::sendReaderBody(Exchange&, bool)

}  // namespace halyard::http::internal
