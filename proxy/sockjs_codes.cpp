#include "proxy/sockjs_codes.h"

#include "sockjs/session.h"
#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::proxy {

const Error ErrConnectionClosed = errors::New("Connection closed");

uint32_t CloseCode(zqlog::Logger& lgr, uint32_t baseCode, bool allowReconnect, bool allowRestart) {
  if (baseCode >= 100) lgr.Warnf("Too large base closure code: %d", baseCode);
  if (allowReconnect && !allowRestart) lgr.Warnf("Invalid closure code flag combination: (%v, %v)", allowReconnect, allowRestart);
  return internal::closeCodeOf(baseCode, allowReconnect, allowRestart);
}

bool SessionGone(const Error& err) {
  return errors::Is(err, io::ErrEOF) || errors::Is(err, sockjs::ErrNotOpen) || errors::Is(err, ErrConnectionClosed);
}

}  // namespace halyard::proxy
