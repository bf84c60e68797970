// A response writer that keeps what a filter or service wrote, for tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "util/http_header.h"

namespace halyard::services::testing {

class ResponseRecorder final : public http::ResponseWriter {
 public:
  util::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (code_ != 0) return;
    code_ = code;
    written_ = header_.Clone();
  }
  io::IOResult Write(std::string_view p) override {
    if (code_ == 0) WriteHeader(200);
    body_.append(p);
    return {p.size(), std::nullopt};
  }
  void Flush() override {
    if (code_ == 0) WriteHeader(200);
    flushed_ = true;
  }
  void HoldUntil(std::chrono::steady_clock::time_point when) override { hold_ = when; }
  void TakeOver(http::TakeOverHandler handler) override { takeOver_ = std::move(handler); }
  // Records the requeue; the wake given to the caller keeps its time for the test.
  Wake Requeue() override {
    requeued_ = true;
    return [this](std::chrono::steady_clock::time_point notBefore) { wokenAt_ = notBefore; };
  }
  bool Requeued() const { return requeued_; }
  std::optional<std::chrono::steady_clock::time_point> WokenAt() const { return wokenAt_; }

  // 200 when the handler wrote nothing, as the listener sends it.
  int Code() const { return code_ == 0 ? 200 : code_; }
  bool Wrote() const { return code_ != 0; }
  // The header as it was when the status went out (the live one before).
  const util::Header& Sent() const { return code_ == 0 ? header_ : written_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }
  std::chrono::steady_clock::time_point Hold() const { return hold_; }
  const http::TakeOverHandler& TakenOver() const { return takeOver_; }

 private:
  util::Header header_;
  util::Header written_;
  int code_ = 0;
  std::string body_;
  bool flushed_ = false;
  std::chrono::steady_clock::time_point hold_{};
  http::TakeOverHandler takeOver_;
  bool requeued_ = false;
  std::optional<std::chrono::steady_clock::time_point> wokenAt_;
};

// A GET of target with Host set, as a listener would hand it over.
inline http::Request NewRequest(std::string method, std::string target, std::string host = "example.com") {
  http::Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  if (auto u = util::ParseRequestURI(r.Target); u) r.URL = *u;
  r.Proto = "HTTP/1.1";
  r.Host = host;
  r.Header.Set("Host", host);
  r.RemoteAddr = "127.0.0.1:50000";
  return r;
}

}  // namespace halyard::services::testing
