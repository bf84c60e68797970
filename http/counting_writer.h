// A response writer that passes everything on and notes the status and the
// body bytes of the reply, for the access log and the request metrics.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "http/response_writer.h"

namespace halyard::http {

class CountingResponseWriter : public ResponseWriter {
 public:
  explicit CountingResponseWriter(ResponseWriter& w) : w_(w) {}
  util::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (status_ == 0) status_ = code;
    w_.WriteHeader(code);
  }
  io::IOResult Write(std::string_view p) override {
    if (status_ == 0) status_ = 200;
    io::IOResult r = w_.Write(p);
    size_ += static_cast<int64_t>(r.n);
    return r;
  }
  void Flush() override {
    if (status_ == 0) status_ = 200;
    w_.Flush();
  }
  void HoldUntil(std::chrono::steady_clock::time_point when) override { w_.HoldUntil(when); }
  // The handler runs again later with a writer of its own.
  Wake Requeue() override {
    requeued_ = true;
    return w_.Requeue();
  }
  void TakeOver(TakeOverHandler handler) override { w_.TakeOver(std::move(handler)); }
  void SendFile(std::shared_ptr<void> keep, int fd, std::vector<FilePart> parts) override {
    if (status_ == 0) status_ = 200;
    for (const auto& p : parts) size_ += static_cast<int64_t>(p.text.size()) + p.length;
    w_.SendFile(std::move(keep), fd, std::move(parts));
  }
  void SendReader(std::shared_ptr<io::Reader> reader, int64_t length) override {
    if (status_ == 0) status_ = 200;
    if (length > 0) size_ += length;
    w_.SendReader(std::move(reader), length);
  }
  int Status() const { return status_ == 0 ? 200 : status_; }
  int64_t Size() const { return size_; }
  bool Requeued() const { return requeued_; }

 protected:
  ResponseWriter& w_;
  bool requeued_ = false;

 private:
  int status_ = 0;
  int64_t size_ = 0;
};

}  // namespace halyard::http
