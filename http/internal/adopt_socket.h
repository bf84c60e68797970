// Hands a socket object a descriptor created non-blocking (accept4, socket
// with SOCK_NONBLOCK). Assigned the plain way, the reactor does not know the
// flag is set and sets it again, an ioctl, before the socket's first wait.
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
  struct Marked : Socket {
    using Socket::Socket;
    void mark() { this->impl_.get_implementation().state_ |= boost::asio::detail::socket_ops::internal_non_blocking; }
  };
  Marked marked(sock.get_executor());
  boost::system::error_code ec;
  marked.assign(proto, fd, ec);
  if (ec) return ec;
  marked.mark();
  sock = std::move(marked);
  return ec;
}

}  // namespace halyard::http::internal
