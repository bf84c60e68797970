// The close codes of every browser SockJS session of the system: 4000 plus
// a base code, with 500 when the client may neither reconnect nor restart,
// 700 when it may restart, 600 when it may do both.
#pragma once

#include <cstdint>

#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}  // namespace halyard::zqlog

namespace halyard::proxy {

namespace internal {
constexpr uint32_t closeCodeOf(uint32_t base, bool allowReconnect, bool allowRestart) {
  base %= 100;
  if (allowReconnect && allowRestart) return 4600 + base;
  if (allowRestart) return 4700 + base;
  if (allowReconnect) return 4000 + base;
  return 4500 + base;
}
}  // namespace internal

// The code for a base (reduced modulo 100 with a warning when 100 or more)
// and what the browser may do next; reconnect without restart warns and
// gives 4000 plus the base.
uint32_t CloseCode(zqlog::Logger& lgr, uint32_t baseCode, bool allowReconnect, bool allowRestart);

inline constexpr uint32_t ACCESS_DENIED = internal::closeCodeOf(0, false, false);
inline constexpr uint32_t OUT_OF_CAPACITY = internal::closeCodeOf(1, false, false);
inline constexpr uint32_t SHUTTING_DOWN = internal::closeCodeOf(2, false, true);
inline constexpr uint32_t APP_EXIT = internal::closeCodeOf(3, false, false);
inline constexpr uint32_t BAD_PROTOCOL = internal::closeCodeOf(4, false, true);
inline constexpr uint32_t BAD_IDENTIFIER = internal::closeCodeOf(5, false, true);
inline constexpr uint32_t RETIRED = internal::closeCodeOf(6, false, false);

// A reconnecting session has ended ("Connection closed").
extern const Error ErrConnectionClosed;

// Whether err only says the browser side is gone (end of stream, a session
// no longer open, a reconnecting session that ended): a normal end, not a
// failure to report.
bool SessionGone(const Error& err);

}  // namespace halyard::proxy
