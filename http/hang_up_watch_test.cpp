#include "http/internal/hang_up_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace halyard::http::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback connection whose server end the test's context watches.
struct Pair {
  asio::io_context io;
  tcp::socket server{io};
  tcp::socket client{io};
  int opened = 0;
  bool hungUp = false;
  bool open = true;

  Pair() {
    tcp::acceptor acceptor(io,
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  void watch() {
    WatchForHangUp(
        server,
        [this] {
          opened++;
          return open;
        },
        [this] { hungUp = true; });
  }
  void send(const std::string &bytes) {
    asio::write(client, asio::buffer(bytes));
  }
  // Runs handlers until the watch saw a hang-up or the time is over.
  void runFor(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!hungUp && std::chrono::steady_clock::now() < end)
      io.run_one_for(10ms);
  }
};

// The reactor takes in a batch of readiness before it runs the handlers
// already queued; one of those can read the bytes that made the socket
// ready and then start the watch, which the batch's stale report then
// completes at once. The watch must not end on that report.
TEST(HangUpWatch, OutlivesAReadinessWhoseBytesWereAlreadyRead) {
  Pair p;
  p.send("GET / HTTP/1.1\r\n\r\n");
  size_t read = 0;
  asio::post(p.io, [&] {
    char head[18];
    read = p.server.read_some(asio::buffer(head));
    p.watch();
  });
  p.runFor(200ms);
  ASSERT_EQ(read, 18u);
  ASSERT_GE(p.opened, 1)
      << "the reactor reported no stale readiness; the case is not shown";
  EXPECT_FALSE(p.hungUp);
  p.client.close();
  p.runFor(2s);
  EXPECT_TRUE(p.hungUp);
}

TEST(HangUpWatch, SeesTheClientLeaveButNotItsNextRequestOrAClosedExchange) {
  struct Case {
    const char *name;
    std::function<void(Pair &)> act;
    bool hungUp;
  };
  const Case cases[] = {
      {"the client closes", [](Pair &p) { p.client.close(); }, true},
      {"the client resets",
       [](Pair &p) {
         p.client.set_option(asio::socket_base::linger(true, 0));
         p.client.close();
       },
       true},
      {"the next request's bytes stay for it",
       [](Pair &p) {
         p.send("GET /next");
         p.runFor(200ms);
         EXPECT_EQ(p.server.available(), 9u);
         p.client.close();
       },
       false},
      {"the exchange is over",
       [](Pair &p) {
         p.open = false;
         p.client.close();
       },
       false},
      {"the watch is cancelled",
       [](Pair &p) {
         p.server.cancel();
         p.client.close();
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.watch();
    c.act(p);
    p.runFor(c.hungUp ? 2s : 200ms);
    EXPECT_EQ(p.hungUp, c.hungUp);
  }
}

} // namespace
} // namespace halyard::http::internal
