#include "sockjs/session.h"

namespace halyard::sockjs {

const Error ErrNotOpen = errors::New("sockjs: session not in open state");

}  // namespace halyard::sockjs
