// The response side of an exchange. Bodies are buffered (sent with a
// Content-Length when the handler returns) until Flush, after which they are
// streamed chunked, each Write returning once its bytes are sent; or they
// are a file's byte ranges or a reader, which the listener sends after the
// handler has returned. Wrappers (the cookie duplicator, the access log)
// forward every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "project/response_writer.h"
#include "util/context.h"
#include "util/http_header.h"

namespace halyard::http {

class Conn;

// Runs on the I/O executor with the connection once the handler has
// returned; calls done(reuse) exactly once when the exchange is over, reuse
// saying whether the connection may serve another request.
using TakeOverHandler = std::function<void(std::shared_ptr<Conn> conn, std::function<void(bool reuse)> done)>;

// What a take-over sent its client, for the access log, which puts one in
// the request's context under kTakeOverReport before the handler runs: a
// take-over that finds it there fills it before it calls done.
struct TakeOverReport {
  int Status = 0;     // the final status sent; 0 when none was
  int64_t Bytes = 0;  // body bytes sent, without heads or chunk framing
};
extern const ContextKey<std::shared_ptr<TakeOverReport>> kTakeOverReport;

// One piece of a file body: text sent as it stands, then length bytes of
// the file from offset (either may be empty).
struct FilePart {
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;
};

class ResponseWriter : public project::ResponseWriter {
 public:
  // The response header; changes after WriteHeader have no effect.
  virtual util::Header& Header() = 0;
  // Sends the status (once; later calls are ignored) with the header.
  void WriteHeader(int statusCode) override = 0;
  // Appends to the body, writing the status 200 first when none was.
  io::IOResult Write(std::string_view p) override = 0;
  // Sends what is buffered and switches to a streamed (chunked) body. Inside
  // a util::NonBlockingScope (a handler started on the I/O thread) it sends
  // nothing: the run is dropped, as after a requeue, and the handler runs
  // again on the blocking pool.
  virtual void Flush() = 0;
  // The reply leaves no earlier than when; nothing waits on a thread for it.
  virtual void HoldUntil(std::chrono::steady_clock::time_point when) = 0;
  // Hands the connection to handler when the request handler returns, in
  // place of a response; nothing written before is sent.
  virtual void TakeOver(TakeOverHandler handler) = 0;
  // Drops what the handler has written and has the whole handler run again,
  // with the same request, once the returned wake is called (from any
  // thread, at most once, possibly before the handler returns) and not before
  // the time it is given. Until then the exchange holds no thread; a queue of
  // waiters costs no pool threads. Ignored once anything was sent.
  using Wake = std::function<void(std::chrono::steady_clock::time_point notBefore)>;
  [[nodiscard]] virtual Wake Requeue() = 0;
  // The body is parts, read from the open descriptor fd by the listener
  // once the handler has returned; keep holds whatever keeps fd open until
  // then. The Content-Length is the parts' total. Anything buffered before
  // goes first; later writes fail. Ignored after Flush. The default copies
  // the parts through Write at once; wrappers forward it instead, so that
  // no file is held in memory.
  virtual void SendFile(std::shared_ptr<void> keep, int fd, std::vector<FilePart> parts);
  // The body is pulled from reader (on the blocking pool, never an I/O
  // thread) until io::ErrEOF once the handler has returned: length bytes,
  // or chunked when length is -1. A reader that fails or ends early closes
  // the connection. Anything buffered before goes first; later writes fail.
  // The default copies the reader through Write at once.
  virtual void SendReader(std::shared_ptr<io::Reader> reader, int64_t length);

  void SetHeader(std::string_view name, std::string_view value) override {
    Header().Set(name, std::string(value));
  }
};

}  // namespace halyard::http
