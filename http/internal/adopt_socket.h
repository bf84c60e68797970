// Hands a socket object a descriptor created non-blocking (accept4, socket
// with SOCK_NONBLOCK). Assigned the plain way, the reactor does not know the
// flag is set and sets it again, an ioctl, before the socket's first wait;
// and it takes the descriptor for a possible duplicate, which it takes out
// of the epoll set before closing, a system call the close makes itself for
// a descriptor we created (as for one the reactor opened).
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/system/error_code.hpp>

namespace halyard::http::internal {

namespace adopt_detail {

// The socket's state lives in its protected implementation; a pointer to
// that member, formed in a derived class, reaches it on any socket.
template <class Protocol, class Executor>
auto& ImplOf(boost::asio::basic_stream_socket<Protocol, Executor>& sock) {
  using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
  struct Access : Socket {
    static auto& impl(Socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
  };
  return Access::impl(sock);
}

// The reactor's note of whether a socket's next read may be tried at once
// is private; an explicit instantiation may name it all the same.
using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;
struct TrySpeculative {
  using type = bool (DescriptorState::*)[boost::asio::detail::epoll_reactor::max_ops];
  friend type member(TrySpeculative);
};
template <class Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type member(Tag) { return M; }
};
template struct Reach<TrySpeculative, &DescriptorState::try_speculative_>;

}  // namespace adopt_detail

// sock closes what it held and takes fd; on an error fd is still the
// caller's.
template <class Protocol, class Executor>
boost::system::error_code AdoptNonBlocking(boost::asio::basic_stream_socket<Protocol, Executor>& sock,
                                           const Protocol& proto, int fd) {
  using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
  auto mark = [](Socket& s) {
    auto& state = adopt_detail::ImplOf(s).state_;
    state |= boost::asio::detail::socket_ops::internal_non_blocking;
    state = static_cast<boost::asio::detail::socket_ops::state_type>(state & ~boost::asio::detail::socket_ops::possible_dup);
  };
  boost::system::error_code ec;
  // A closed socket takes fd itself: a second socket object to move from
  // costs a look-up of the socket service and a move.
  if (!sock.is_open()) {
    sock.assign(proto, fd, ec);
    if (!ec) mark(sock);
    return ec;
  }
  Socket taken(sock.get_executor());
  taken.assign(proto, fd, ec);
  if (ec) return ec;
  mark(taken);
  sock = std::move(taken);
  return ec;
}

// For a socket that has just sent its request, on its own I/O thread, with
// no wait of the reactor since the socket joined it: nothing can have come
// back yet, so its next read waits for the socket to be readable rather
// than trying it first for an EAGAIN, as a read that emptied the socket
// does. Readiness the reactor sees from then on lets the read try at once
// again; readiness a wait took before this call would be forgotten, hence
// the condition.
template <class Protocol, class Executor>
void WaitBeforeFirstRead(boost::asio::basic_stream_socket<Protocol, Executor>& sock) {
  if (adopt_detail::DescriptorState* d = adopt_detail::ImplOf(sock).reactor_data_) {
    (d->*member(adopt_detail::TrySpeculative{}))[boost::asio::detail::epoll_reactor::read_op] = false;
  }
}

}  // namespace halyard::http::internal
