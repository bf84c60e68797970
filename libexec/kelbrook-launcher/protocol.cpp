/*
 * Frames JSON objects as lines on a stream descriptor, keeping bytes read past one line for the
 * next call.
 */
#include "libexec/kelbrook-launcher/protocol.h"

#include <unistd.h>

#include <cerrno>

#include "util/file_info.h"
#include "util/fmt.h"
#include "util/io.h"

namespace halyard::kelbrook {

Status LineChannel::Send(const nlohmann::json& message) {
  // dump escapes line breaks inside strings, so the added one is the only one in the line.
  const std::string line = message.dump() + "\n";
  // Held until the last byte, since write may take only part of a line and another thread's text
  // must not land inside it.
  std::lock_guard lock(writeMu_);
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(errors::New(Sprintf("write to plug-in channel: %s", util::ErrnoText(errno))));
    off += static_cast<size_t>(n);
  }
  return Ok();
}

Result<nlohmann::json> LineChannel::Receive() {
  for (;;) {
    // buf_ has no lock, so only one thread may call Receive on a channel.
    if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
      const std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return Unexpected(errors::New("malformed plug-in message"));
      return j;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Unexpected(io::ErrEOF);
    if (n < 0) return Unexpected(errors::New(Sprintf("read from plug-in channel: %s", util::ErrnoText(errno))));
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace halyard::kelbrook
