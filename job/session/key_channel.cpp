#include "job/session/key_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::job::session {

Result<KeyChannel> NewKeyChannel(std::string_view key) {
  if (key.size() != 32) return Unexpected(Errorf("the session payload key must be 32 bytes, not %d", key.size()));
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    return Unexpected(util::NewPathError("socketpair", "unix", errno));
  }
  // 32 bytes always fit in an empty socket buffer: this never blocks.
  ssize_t n;
  while ((n = ::send(sp[0], key.data(), key.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(key.size())) {
    int err = n < 0 ? errno : EIO;
    ::close(sp[0]);
    ::close(sp[1]);
    return Unexpected(util::NewPathError("write", "session key channel", err));
  }
  return KeyChannel{sp[0], sp[1]};
}

Result<int64_t> ReadChildPid(int serverEnd) {
  unsigned char be[8];
  size_t have = 0;
  while (have < sizeof be) {
    ssize_t n = ::read(serverEnd, be + have, sizeof be - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(util::NewPathError("read", "session key channel", errno));
    if (n == 0) return Unexpected(errors::New("the session helper reported no process id"));
    have += static_cast<size_t>(n);
  }
  uint64_t v = 0;
  for (unsigned char b : be) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

}  // namespace halyard::job::session
