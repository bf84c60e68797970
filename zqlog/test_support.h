// Helpers for tests of code that logs: an in-memory writer, a settable
// clock and a capture of a standard stream at the descriptor level.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::zqlog::testing {

// Keeps everything written; safe for concurrent writers.
class MemoryWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    data_.append(p);
    writes_++;
    return io::IOResult{p.size(), std::nullopt};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    data_.clear();
    writes_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
  int writes_ = 0;
};

// A clock the test moves by hand; starts at 2024-03-05T14:07:09.042Z.
inline std::atomic<int64_t> fakeNowMs{1709647629042};
inline std::chrono::system_clock::time_point FakeNow() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(fakeNowMs.load()));
}
inline constexpr const char* kFakeStamp = "2024-03-05T14:07:09.042Z";

// A TEXT logger at level writing to a memory writer with the fake clock.
inline std::shared_ptr<LoggerImpl> NewTestLogger(const std::shared_ptr<MemoryWriter>& out,
                                                 const LogLevel& level = LogLevelInfo,
                                                 const OutputFormat& format = FormatText) {
  auto logger = std::move(*NewLoggerImpl(LoggerOptionsImpl{{}, level, format}, *NewDiscardOutputBuilder()));
  logger->SetOutput({out});
  logger->CoreLogger()->SetClock(&FakeNow);
  return logger;
}

// Points the default logger at a memory writer with the fake clock, TEXT at
// INFO, for the life of the object.
class DefaultLoggerCapture {
 public:
  DefaultLoggerCapture() : out_(std::make_shared<MemoryWriter>()) {
    auto impl = std::dynamic_pointer_cast<LoggerImpl>(DefaultLogger());
    impl->SetOutput({out_});
    impl->SetFormatter(FormatText);
    impl->SetLevel(LogLevelInfo);
    impl->CoreLogger()->SetClock(&FakeNow);
  }
  ~DefaultLoggerCapture() { DefaultLogger()->SetOutput({StdoutWriter()}); }
  std::string Text() const { return out_->Text(); }
  void Reset() { out_->Reset(); }
  const std::shared_ptr<MemoryWriter>& Writer() const { return out_; }

 private:
  std::shared_ptr<MemoryWriter> out_;
};

// Redirects a descriptor (1 or 2) into a memory file until destroyed.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = ::memfd_create("capture", MFD_CLOEXEC);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() {
    Restore();
    ::close(file_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() const {
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// The lines of a text, without their newlines.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace halyard::zqlog::testing
