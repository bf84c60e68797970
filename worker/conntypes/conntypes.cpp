#include "worker/conntypes/conntypes.h"

#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::worker::conntypes {

int64_t* Counter::slot(ConnType t) {
  if (t == conntypes::HTTP) return &HTTP;
  if (t == conntypes::SockJS) return &SockJS;
  if (t == conntypes::MuxedSockJS) return &MuxedSockJS;
  if (t == conntypes::Pending) return &Pending;
  if (t == conntypes::Preload) return &Preload;
  return nullptr;
}

void Counter::add(ConnType t, int64_t amount) {
  int64_t* s = slot(t);
  if (!s) {
    zqlog::Warnf("Cannot adjust counter for connection type: %s", t);
    return;
  }
  *s += amount;
}

std::string Counter::JSON() const {
  return Sprintf(R"({"http":%d,"sockJS":%d,"muxedSockJS":%d,"pending":%d,"preload":%d})", HTTP, SockJS,
                       MuxedSockJS, Pending, Preload);
}

}  // namespace halyard::worker::conntypes
