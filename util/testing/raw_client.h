// A raw HTTP test client over TCP: what a test sends is exactly what the
// server reads, and what it reads back is kept as bytes. Only tests include
// this.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "util/dial.h"

namespace halyard::util::testing {

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawClient(const std::string& address) {
    size_t colon = address.rfind(':');
    auto fd = util::DialTCP(address.substr(0, colon), address.substr(colon + 1), Clock::now() + std::chrono::seconds(2));
    EXPECT_TRUE(fd) << fd.error().Message();
    fd_ = fd ? *fd : -1;
  }
  explicit RawClient(int fd) : fd_(fd) {}
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until want appears in what was read, the peer closes, or wait ends.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    const auto end = Clock::now() + wait;
    while (want.empty() || got_.find(want) == std::string::npos) {
      if (!readSome(end)) break;
    }
    return got_;
  }
  // Whether the peer closed before wait ended (reading what comes).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    while (readSome(end)) {
    }
    return closed_;
  }
  std::string Take() { return std::exchange(got_, {}); }
  // One whole response framed by its Content-Length (none: the head
  // alone), removed from what was read.
  std::string ReadResponse(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto end = Clock::now() + wait;
    while (got_.find("\r\n\r\n") == std::string::npos && readSome(end)) {
    }
    size_t head = got_.find("\r\n\r\n");
    if (head == std::string::npos) return Take();
    size_t at = got_.find("\r\nContent-Length: ");
    size_t len = at < head ? std::stoul(got_.substr(at + 18)) : 0;
    while (got_.size() < head + 4 + len && readSome(end)) {
    }
    std::string out = got_.substr(0, head + 4 + len);
    got_.erase(0, out.size());
    return out;
  }

 private:
  bool readSome(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string got_;
  bool closed_ = false;
};

}  // namespace halyard::util::testing
