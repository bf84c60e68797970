#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <utility>

namespace halyard::http::internal {

// Waits until sock is readable; end of input or an error there (a peek, so
// that a pipelined request stays unread) calls hangUp(). The reactor can
// report a readiness whose bytes were read meanwhile (a connection's first
// bytes, there before the socket was watched, read at once): the peek then
// finds nothing, and the wait is armed again for as long as open() holds.
// open keeps what the socket lives in alive; a cancel on the socket ends the
// watch.
template <class Socket, class Open, class HangUp> class HangUpWatch {
public:
  HangUpWatch(Socket &sock, Open open, HangUp hangUp)
      : sock_(&sock), open_(std::move(open)), hangUp_(std::move(hangUp)) {}

  void operator()(boost::system::error_code ec) {
    if (ec || !open_())
      return;
    char b = 0;
    const ssize_t n =
        ::recv(sock_->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
      return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Socket &sock = *sock_;
      sock.async_wait(boost::asio::socket_base::wait_read, std::move(*this));
      return;
    }
    hangUp_();
  }

private:
  Socket *sock_;
  Open open_;
  HangUp hangUp_;
};

template <class Socket, class Open, class HangUp>
void WatchForHangUp(Socket &sock, Open open, HangUp hangUp) {
  sock.async_wait(boost::asio::socket_base::wait_read,
                  HangUpWatch<Socket, Open, HangUp>(sock, std::move(open),
                                                    std::move(hangUp)));
}

} // namespace halyard::http::internal
