// A taken-over connection as an asynchronous byte stream of our own, so that
// data-plane code outside the listeners needs no wire library: reads (the
// bytes read ahead first), writes and close, each read and write with a
// deadline, their callbacks on the connection's I/O executor.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "http/request.h"
#include "util/io.h"

namespace halyard::http {

namespace internal {
class ExecutorSource;
}

class Conn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Move-only, so that a completion holding a coroutine's handler is kept
  // in place instead of behind a shared block.
  using Done = std::move_only_function<void(io::IOResult)>;
  virtual ~Conn() = default;

  // The request whose handler took the connection over; its unread body is
  // still on the stream (a body the listener read ahead comes first, as it
  // came on the wire).
  virtual const Request& Req() const = 0;
  // Reads up to buf.size() bytes; io::ErrEOF at the end of input, a time-out
  // error when deadline passes first. buf must stay valid until done runs.
  virtual void AsyncRead(std::span<char> buf, Deadline deadline, Done done) = 0;
  // Writes all of data (which must stay valid until done runs). done never
  // runs inside this call, so a caller may resume on it at once.
  virtual void AsyncWrite(std::string_view data, Deadline deadline, Done done) = 0;
  // Writes what the stream takes at once, without waiting and without
  // moving any deadline, when called on the connection's own thread with no
  // write under way: a plain stream with room in its send buffer takes a
  // small answer whole in one system call, where AsyncWrite queues its
  // completion. The bytes written; 0 for TLS, off that thread and on any
  // error (an AsyncWrite of the rest then reports it).
  virtual size_t TryWrite(std::string_view data) {
    (void)data;
    return 0;
  }
  // Lets the room of the connection's read-ahead go once nothing is left in
  // it, and that of the request's head, on the connection's own thread: a
  // connection that carries a tunnel from here on has no use for them, and
  // a later read or head makes them again. The request handed over keeps
  // its own copies.
  virtual void ReleaseReadAhead() {}
  // Reads what is there now, without waiting, when called on the
  // connection's own thread with no read under way: the bytes read ahead
  // first, then what a plain stream's socket holds. util::ErrWouldBlock when
  // nothing is there yet, io::ErrEOF at the end of input; std::nullopt for
  // TLS and off that thread, where only AsyncRead reads. An empty buf asks
  // only whether such reads are possible.
  virtual std::optional<io::IOResult> TryRead(std::span<char> buf) {
    (void)buf;
    return std::nullopt;
  }
  // The bytes a read would return at once (those read ahead), left in
  // place, so that a caller can send them on with what it writes first;
  // Consume(n) then takes the first n of them. Only on the connection's own
  // thread with no read under way; empty elsewhere.
  virtual std::string_view Buffered() { return {}; }
  virtual void Consume(size_t n) { (void)n; }
  // Runs done on the I/O executor once deadline has passed (a timer, no
  // thread waits); it runs even after Close.
  virtual void AsyncWait(Deadline deadline, std::move_only_function<void()> done) = 0;
  // Runs work on the blocking pool, then then (when given) on the I/O
  // executor.
  virtual void RunBlocking(std::function<void()> work, std::function<void()> then) = 0;
  // Closes the stream; pending operations end with an error.
  virtual void Close() = 0;
  // The listeners' connections name their executor through this (see
  // internal/conn_executor.h): a cast across to it cost more than the rest
  // of a hand-over's look-ups.
  virtual const internal::ExecutorSource* executorSource() const { return nullptr; }
};

}  // namespace halyard::http
