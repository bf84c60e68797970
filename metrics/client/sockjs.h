// The dashboard's live metrics stream: serves one SockJS session of the
// SockJS API filter, taking subscription requests for host totals from
// publishers and administrators and sending the events of what they follow.
// The bus is read on a task of its own that never waits on the browser.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "metrics/client/session_store.h"
#include "sockjs/session.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
}  // namespace halyard::zqlog

namespace halyard::tokenmanager {
class TokenManager;
}  // namespace halyard::tokenmanager

namespace halyard::store {
struct UserRecord;
}  // namespace halyard::store

namespace halyard::metrics {
class Metrics;
namespace events {
struct EventSource;
}  // namespace events
}  // namespace halyard::metrics

namespace halyard::metrics::client {

// The most text a stream holds for a browser that does not take it.
inline constexpr std::size_t kStreamQueueLimit = std::size_t{1} << 20;

struct SockJSOptions {
  std::size_t queueLimit = kStreamQueueLimit;
  // How often the bus reader looks for events.
  Duration pollInterval = std::chrono::milliseconds(25);
};

class SockJS {
 public:
  SockJS(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<Metrics> metrics,
         std::shared_ptr<tokenmanager::TokenManager> tm, std::shared_ptr<SessionStore> store, SockJSOptions opts = {});

  // Serves session until either side ends; the session is closed and the
  // bus subscription stopped on the way out.
  boost::asio::awaitable<void> Handle(std::shared_ptr<sockjs::SockJSSession> session);

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<tokenmanager::TokenManager> tm_;
  std::shared_ptr<SessionStore> store_;
  SockJSOptions opts_;
};

// Who may follow source: publishers and administrators the "system"
// sources; nobody any other type ("unrecognized subscription: {type id}").
[[nodiscard]] Status CheckPermissions(const store::UserRecord& user, const events::EventSource& source);

}  // namespace halyard::metrics::client
