#include "proxy/internal/blank_streams.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <new>
#include <string_view>
#include <thread>

#include "http/internal/adopt_socket.h"

namespace halyard::proxy::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace std::chrono_literals;

// Reads what the other end of a new socket pair writes 30 ms later; the
// stream's deadline, when given, is set first.
error_code readLate(asio::io_context& io, beast::tcp_stream& s, std::chrono::milliseconds deadline) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_FALSE(http::internal::AdoptNonBlocking(s.socket(), asio::ip::tcp::v4(), sv[0]));
  if (deadline.count() > 0) s.expires_after(deadline);
  char got[8];
  error_code result = asio::error::would_block;
  s.async_read_some(asio::buffer(got), [&](error_code ec, size_t n) {
    result = ec;
    if (!ec) {
      EXPECT_EQ(std::string_view(got, n), "ok");
    }
  });
  asio::steady_timer later(io, 30ms);
  // The stream has closed its end by then when its deadline passed.
  later.async_wait([&](error_code) { (void)::send(sv[1], "ok", 2, MSG_NOSIGNAL); });
  io.run();
  io.restart();
  ::close(sv[1]);
  s.close();
  return result;
}

// Stream after stream comes from one blank of the thread, closed, with no
// deadline of its own but keeping the one it is given.
TEST(BlankStreamsTest, EachStreamIsNewAndKeepsOnlyItsOwnDeadline) {
  asio::io_context io;
  const asio::any_io_executor ex = io.get_executor();
  beast::tcp_stream* blank = &BlankStreams::For(ex);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    beast::tcp_stream s = BlankStreams::Take(ex);
    EXPECT_EQ(&BlankStreams::For(ex), blank);
    EXPECT_FALSE(s.socket().is_open());
    EXPECT_TRUE(s.get_executor() == ex);
    EXPECT_FALSE(readLate(io, s, 0ms));
    beast::tcp_stream timed = BlankStreams::Take(ex);
    EXPECT_EQ(readLate(io, timed, 5ms), beast::error::timeout);
  }
  std::thread([&] { EXPECT_NE(&BlankStreams::For(ex), blank); }).join();
}

// A context made where an ended one was gets blanks of its own, which
// work with its services.
TEST(BlankStreamsTest, AContextMadeWhereAnEndedOneWasHasItsOwn) {
  alignas(asio::io_context) unsigned char room[sizeof(asio::io_context)];
  auto* first = new (room) asio::io_context();
  {
    beast::tcp_stream s = BlankStreams::Take(first->get_executor());
    EXPECT_FALSE(readLate(*first, s, 0ms));
  }
  first->~io_context();
  auto* second = new (room) asio::io_context();
  const asio::any_io_executor ex = second->get_executor();
  beast::tcp_stream& blank = BlankStreams::For(ex);
  EXPECT_TRUE(blank.get_executor() == ex);
  {
    beast::tcp_stream s = BlankStreams::Take(ex);
    EXPECT_FALSE(readLate(*second, s, 0ms));
  }
  second->~io_context();
}

}  // namespace
}  // namespace halyard::proxy::internal
