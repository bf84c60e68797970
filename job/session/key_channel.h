// Descriptor 3 of the in-session helper: one end of a socket pair whose
// other end, kept by the server, already holds the payload key and later
// receives the child's 8-byte process id. Helpers between the server and
// the session helper pass the descriptor through unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/errors.h"

namespace halyard::job::session {

struct KeyChannel {
  int serverEnd = -1;  // the server reads the child's id here
  int helperEnd = -1;  // becomes the helper's descriptor 3
};

// A close-on-exec socket pair with key (32 bytes) written into the helper's
// direction. The caller closes both ends (the helper's once it is started).
[[nodiscard]] Result<KeyChannel> NewKeyChannel(std::string_view key);

// The child's id as the helper writes it: 8 bytes, big-endian. Fails when
// the helper closes its end first: "the session helper reported no process
// id".
[[nodiscard]] Result<int64_t> ReadChildPid(int serverEnd);

}  // namespace halyard::job::session
