// Wrappers that close a browser's SockJS session after a quiet spell: the
// SockJS filter wraps each accepted session in them when the content's
// ConnectionTimeout or ReadTimeout is positive.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "sockjs/session.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
}  // namespace halyard::zqlog

namespace halyard::proxy {

// Closes sess with RETIRED and "Maximum idle time reached" once maxidle
// (above zero) has passed since the start or end of the last receive or
// send through the wrapper. The watcher runs on ex; a Close from above ends
// it without waiting for it.
std::shared_ptr<sockjs::SockJSSession> NewIdleSession(std::shared_ptr<zqlog::Logger> lgr,
                                                      std::shared_ptr<sockjs::SockJSSession> sess, Duration maxidle,
                                                      boost::asio::any_io_executor ex);
// The same, counting only receives: the browser's own messages.
std::shared_ptr<sockjs::SockJSSession> NewIdleReadSession(std::shared_ptr<zqlog::Logger> lgr,
                                                          std::shared_ptr<sockjs::SockJSSession> sess, Duration maxidle,
                                                          boost::asio::any_io_executor ex);

}  // namespace halyard::proxy
