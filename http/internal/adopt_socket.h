// Hands a socket object a descriptor created non-blocking (accept4, socket
// with SOCK_NONBLOCK). Assigned the plain way, the reactor does not know the
// flag is set and sets it again, an ioctl, before the socket's first wait;
// and it takes the descriptor for a possible duplicate, which it takes out
// of the epoll set before closing, a system call the close makes itself for
// a descriptor we created (as for one the reactor opened).
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/system/error_code.hpp>

namespace halyard::http::internal {

// sock closes what it held and takes fd; on an error fd is still the
// caller's.
template <class Protocol, class Executor>
boost::system::error_code AdoptNonBlocking(boost::asio::basic_stream_socket<Protocol, Executor>& sock,
                                           const Protocol& proto, int fd) {
  using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
  // The flag lives in the socket's protected implementation; a pointer to
  // that member, formed in a derived class, reaches it on any socket.
  struct Access : Socket {
    static void mark(Socket& s) {
      auto& state = (s.*(&Access::impl_)).get_implementation().state_;
      state |= boost::asio::detail::socket_ops::internal_non_blocking;
      state = static_cast<boost::asio::detail::socket_ops::state_type>(state & ~boost::asio::detail::socket_ops::possible_dup);
    }
  };
  boost::system::error_code ec;
  // A closed socket takes fd itself: a second socket object to move from
  // costs a look-up of the socket service and a move.
  if (!sock.is_open()) {
    sock.assign(proto, fd, ec);
    if (!ec) Access::mark(sock);
    return ec;
  }
  Socket taken(sock.get_executor());
  taken.assign(proto, fd, ec);
  if (ec) return ec;
  Access::mark(taken);
  sock = std::move(taken);
  return ec;
}

}  // namespace halyard::http::internal
