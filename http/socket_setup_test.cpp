#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/internal/conn_executor.h"
#include "http/server.h"
#include "util/testing/raw_client.h"

namespace halyard::http {
namespace {

using namespace std::chrono_literals;

// The port of a TCP socket's end: its own (getsockname) or its peer's.
int portOf(int fd, bool peer) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0 || sa.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// The descriptor of this process whose peer is at port, or -1.
int socketWithPeer(int port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (portOf(fd, true) == port) found = fd;
  }
  ::closedir(d);
  return found;
}

// The option is set once on the listening socket, not per connection: an
// accepted socket must still carry it, or small answers wait for acks.
TEST(SocketSetup, AcceptedConnectionsSendWithoutDelay) {
  auto runtime = NewRuntime(1, 2);
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  auto s = Serve(runtime, std::move(*l), [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, nullptr, {});
  ASSERT_TRUE(s) << s.error().Message();
  {
    util::testing::RawClient c((*s)->Address());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(c.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
    // The client's end is the one with the server's port as its peer.
    const int serverPort = std::stoi((*s)->Address().substr((*s)->Address().rfind(':') + 1));
    const int client = socketWithPeer(serverPort);
    ASSERT_GE(client, 0);
    const int accepted = socketWithPeer(portOf(client, false));
    ASSERT_GE(accepted, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
  }
  EXPECT_TRUE((*s)->Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

// A light load stays on a few I/O threads: one takes 32 connections before
// the next gets any, and a closed connection makes room again.
TEST(SocketSetup, ConnectionsFillOneIOThreadBeforeTheNext) {
  auto runtime = NewRuntime(4, 4);
  std::mutex mu;
  std::vector<const void*> placed;  // the I/O context of each request
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  auto s = Serve(
      runtime, std::move(*l),
      [&](ResponseWriter& w, Request&) {
        w.TakeOver([&](std::shared_ptr<Conn> conn, std::function<void(bool)> done) {
          auto ex = internal::IOExecutorOf(*conn);
          {
            std::lock_guard lock(mu);
            placed.push_back(&ex->target<boost::asio::io_context::executor_type>()->context());
          }
          static constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\n\r\n";
          conn->AsyncWrite(kAnswer, std::chrono::steady_clock::now() + 5s, [done](io::IOResult) { done(true); });
        });
      },
      nullptr, {});
  ASSERT_TRUE(s) << s.error().Message();
  auto exchange = [&](util::testing::RawClient& c) {
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find("204"), std::string::npos);
    c.Take();
  };
  {
    std::vector<std::unique_ptr<util::testing::RawClient>> clients;
    for (int i = 0; i < 33; i++) {
      clients.push_back(std::make_unique<util::testing::RawClient>((*s)->Address()));
      exchange(*clients.back());
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(placed.size(), 33u);
    for (int i = 1; i < 32; i++) EXPECT_EQ(placed[static_cast<size_t>(i)], placed[0]) << i;
    EXPECT_NE(placed[32], placed[0]);
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((*s)->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ((*s)->OpenConnections(), 0);
  // The place of a connection is chosen when the listener starts waiting
  // for it, before the others closed: the one after it finds room again.
  util::testing::RawClient again((*s)->Address());
  exchange(again);
  util::testing::RawClient third((*s)->Address());
  exchange(third);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(placed.back(), placed[0]);
  }
  EXPECT_TRUE((*s)->Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

}  // namespace
}  // namespace halyard::http
