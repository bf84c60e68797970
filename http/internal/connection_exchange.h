// One exchange of a connection: a request read, its handler run here or on
// the pool, its answer written. Kept apart from the rest of the connection
// so that a TLS stream's connection compiles in more than one unit.
#pragma once

#include "http/internal/connection.h"

namespace halyard::http::internal {

template <class Stream>
awaitable<bool> Connection<Stream>::exchange() {
  // In place: a fresh parser per message without a heap block for it,
  // its fields in the connection's arena, emptied once the last parser
  // is gone.
  parser_.reset();
  if (fields_) fields_->release();
  // A head that has come whole, as it nearly always has, is parsed here:
  // the read would only post its completion and resume this frame.
  error_code ec;
  if (buffer_.size() == 0 || !takePlainHead()) {
    freshParser();
    if (buffer_.size() > 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == bhttp::error::need_more) ec = {};
    }
  }
  if (!ec && !plain() && !parser_->is_header_done()) {
    expiresAfter(limits().head);
    auto [rec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, asio::as_tuple(use_awaitable));
    ec = rec;
  }
  headEnds();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    co_await writeRaw("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    co_return false;
  }
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted) {
    co_return false;
  }
  // A plain head was checked for its framing as it was split.
  if (ec || (!plain() && internal::BadFraming(parser_->get().base()))) {
    co_await badRequest();
    co_return false;
  }
  // Once the head is here, not as the wait for it began: a client's idle
  // time on a kept connection must not count towards a hold on the reply.
  req_->Received = SteadyClock::now();
  sent100_ = false;
  // The request lives in the connection, not in this frame: with it the
  // frame was too large for the thread's cache of coroutine frames, and
  // every exchange cost a heap block. It is emptied as the exchange ends,
  // where a local would have gone.
  Request& req = *req_;
  const requestReset resetReq{req_};
  if (!fillRequest(req)) {
    co_await badRequest();
    co_return false;
  }
  auto length = declaredLength();
  // A plain head has no Expect.
  expect100_ = false;
  if (!plain()) {
    const auto expect = parser_->get()[bhttp::field::expect];
    expect100_ = !expect.empty() && bhttp::token_list(expect).exists("100-continue");
  }
  bodyBegins();
  // The response, the body reader and the request's cancel share one
  // block; the hang-up watch holds it instead of a copy of the cancel.
  auto both = freshExchange();
  std::shared_ptr<Exchange> ex(both, &both->ex);
  std::shared_ptr<BodyReader<Stream>> body(both, &both->body);

  // A body small enough is read whole here, so that a slow client holds
  // no pool thread; the handler then reads it from memory.
  std::string raw;
  if (!bodyDone() && (!length || *length <= limits().maxBufferedBody)) {
    if (expect100_) {
      if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
      sent100_ = true;
      req.Header.Del("Expect");
    }
    const int refusal = co_await readAhead(*body, raw, SteadyClock::now() + limits().bodyDeadline);
    if (refusal == 408) {
      co_await writeRaw("HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n408 Request Timeout");
    } else if (refusal == 400) {
      co_await badRequest();
    }
    if (refusal != 0) co_return false;
  }
  body->whole = bodyDone();
  // Only a chunked body's wire bytes differ from what was read.
  if (length) raw.clear();
  // Read on demand, and holding a thread meanwhile: an upload.
  const bool streamed = !bodyDone();

  cancelWith(*both);
  req.body = body;
  const bool keepAlive = keepAliveAsked();

  ex->headRequest = plain() ? plainMethod_ == "HEAD" : parser_->get().method() == bhttp::verb::head;
  Exchange* exp = ex.get();  // the exchange outlives every streamed write
  // Set once for the block: a kept one names this connection already.
  if (!ex->stream) {
    ex->io = io_;
    // Two pointers: small enough to be kept inside the function object.
    ex->stream = [this, exp](std::string_view data) {
      return onExecutor(executor(), [&](auto reply) { streamOut(*exp, data, std::move(reply)); });
    };
  }

  // The handler runs on the pool; a named function, since g++ 12 destroys
  // a temporary lambda inside a co_await expression twice. A plain
  // pointer: this frame waits for it, and holds the connection.
  auto serve = [this, exp] { serveOnce(*exp); };
  // A handler that may start here runs first on this thread, where most
  // requests end without any hand-off; at its first step that would block
  // it requeues (or hops) and runs again on the pool, once. An upload
  // needs a thread to read from the start.
  // A path whose last run here on this connection left for the pool at
  // once starts there: the run here would be thrown away again. Every
  // kHopProbe-th such request is tried here all the same, so that a path
  // that only hopped while something was not yet at hand comes back.
  bool here = limits().startOnIOThread && !streamed;
  if (here && hopped_ && req.URL.Path == hoppedPath_) {
    if (++hopsSkipped_ < kHopProbe) {
      here = false;
    } else {
      hopsSkipped_ = 0;
      hopped_ = false;
    }
  }
  // With the whole request read, the client leaving is seen without
  // taking any byte off the stream: the request's context is then done.
  // Watched only once the exchange leaves this thread: a run here is over
  // before a hang-up could be seen, and arming the watch costs a system
  // call.
  const bool watchable = bodyDone();
  bool watching = watchable && !here;
  if (watching) watchForHangUp(both);
  for (;;) {
    if (here) {
      serveHere(*ex, serve);
    } else {
      if (streamed) co_await uploadSlot();
      co_await onPool(serve);
      if (streamed) srv_->rt_->ReleaseUpload();
    }
    // The run on the pool starts from the request as it came, not as the
    // steps before the hop changed it.
    if (here && (ex->hop || ex->requeued)) (void)fillRequest(req);
    if (here && (ex->hop || (ex->requeued && ex->requeued->woken && ex->requeued->notBefore <= SteadyClock::now()))) {
      hoppedPath_.assign(req.URL.Path);
      hopped_ = true;
      hopsSkipped_ = 0;
    }
    if (watchable && !watching && (ex->hop || ex->requeued)) {
      watchForHangUp(both);
      watching = true;
    }
    here = false;
    if (ex->hop) {
      ex->hop = false;
      ex->requeued.reset();
      clearAnswer(*ex);
      body->at = 0;
      continue;
    }
    // A requeue after the answer began to go out cannot be honoured.
    if (!ex->requeued || ex->headSent || ex->flushed) break;
    if (dueNow(*ex)) {
      if (body->whole) body->at = 0;
      continue;
    }
    // In a coroutine of its own: g++ 12 lays this frame out wrongly with
    // the wait's locals inside the loop (a crash at the take-over below).
    if (!co_await untilWoken(*ex)) co_return false;
    // The same request: a body in memory is read again from its start.
    if (body->whole) body->at = 0;
  }
  if (watching) {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().cancel(ignored);
  }
  body->closed = true;
  both->cancel();

  if (ex->takeOver) {
    // Waited for here rather than in a coroutine of its own: one frame
    // less per proxied request.
    std::shared_ptr<TakenConn<Stream>> conn = handOver(*ex, *body, length.has_value(), raw);
    if (!conn) co_return false;
    while (!conn->Ended()) co_await conn->Wake().async_wait(asio::as_tuple(use_awaitable));
    const bool reuse = conn->Reuse();
    keepTaken(std::move(conn));
    co_return reuse;
  }

  if (ex->hold && *ex->hold > SteadyClock::now()) co_await holdUntil(*ex->hold);
  bool reuse = keepAlive && !srv_->Draining() && !ex->writeFailed;
  // A body the handler left unread is discarded only when little of it
  // is left: a client that pauses must not hold the answer back. A
  // client still waiting for "100 Continue" has sent nothing.
  if (!bodyDone()) {
    const auto left = parser_->content_length_remaining();
    const bool small = !left || *left <= limits().maxDiscard;
    reuse = reuse && small && !(expect100_ && !sent100_) && co_await discardBody();
    unread_ = !parser_->is_done();
  }
  if (!ex->headSent && (ex->file || ex->reader)) {
    // Two statements: g++ 12 mis-compiles co_await in both arms of ?:.
    if (ex->file) co_return co_await sendFileBody(*ex, reuse);
    co_return co_await sendReaderBody(*ex, reuse);
  }
  if (!ex->headSent) {
    if (ex->status == 0) ex->status = 200;
    const std::string_view head = headText(*ex, reuse, ex->buffered.size());
    std::string_view body;
    if (bodyAllowed(ex->status) && !ex->headRequest) body = ex->buffered;
    if (!co_await writeAnswer(head, body)) co_return false;
  } else if (ex->chunked && !ex->writeFailed) {
    expiresAfter(limits().progress);
    auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(std::string_view("0\r\n\r\n")),
                                                asio::as_tuple(use_awaitable));
    if (wec) co_return false;
  }
  // A streamed response promised keep-alive in its head; only a chunked
  // or sized one can keep it.
  if (ex->headSent && ((!ex->chunked && !ex->header.Has("Content-Length")) || ex->closes)) reuse = false;
  co_return reuse;
}

#define HY_HTTP_CONNECTION_EXCHANGE(S) template awaitable<bool> Connection<S>::exchange()

}  // namespace halyard::http::internal
