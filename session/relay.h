// The port proxy's relay: a few epoll loops carry every client connection
// (non-blocking, TLS through OpenSSL's non-blocking calls) and its connection
// to the content service, a slow reader holding its writer back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/http_server.h"
#include "session/logger.h"

namespace halyard::session {

// A TCP connection to host:port (an IP literal or localhost). limit bounds a
// blocking connect and each later read and write (0: no bound); nonBlocking
// returns at once with the connection possibly still in progress. -1 with
// errno set on failure.
int DialTcp(const std::string& address, std::chrono::milliseconds limit, bool nonBlocking = false);

// Each direction of a connection holds at most 256 KiB before it stops
// reading its source.
class RelayServer final : public Serving {
 public:
  // Relays every connection of listener to the content service at content
  // (host:port), rewriting request heads for it, on loops event loops (0:
  // one per CPU this process may run on, at most four). logger, when given,
  // hears of accepts that fail for want of descriptors.
  RelayServer(std::unique_ptr<Listener> listener, std::string content, SessionLogger& debug, int loops = 0,
              SessionLogger* logger = nullptr);
  ~RelayServer() override;
  const Listener& listener() const override { return *listener_; }
  // Serves until Shutdown, then ErrServerClosed once every connection has
  // ended.
  [[nodiscard]] Status Serve() override;
  // Stops accepting, closes connections between requests at once and waits
  // up to grace for the others (open requests, tunnels), then closes those
  // too: "context deadline exceeded".
  [[nodiscard]] Status Shutdown(Duration grace) override;

  // One event loop and its thread (relay.cpp).
  class loop;

 private:
  // One connection has ended.
  void ended();

  std::unique_ptr<Listener> listener_;
  std::string content_;
  SessionLogger& debug_;
  SessionLogger* logger_;
  AcceptPause pause_;
  std::vector<std::unique_ptr<loop>> loops_;
  int wakeFd_ = -1;
  std::atomic<bool> closing_{false};
  std::atomic<bool> force_{false};
  std::atomic<int> live_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace halyard::session
