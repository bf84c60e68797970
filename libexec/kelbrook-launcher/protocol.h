// The messages between our launcher's service and its local plug-in, one
// JSON object per line over their socket pair. The service asks ("init"
// with the payload key, "start", "signal"); the plug-in tells ("started",
// "failed", "output", "exit").
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "util/errors.h"
#include "util/nlohmann_json.h"

namespace halyard::kelbrook {

// Both sides write from several threads; a line goes out whole.
class LineChannel {
 public:
  explicit LineChannel(int fd) : fd_(fd) {}
  [[nodiscard]] Status Send(const nlohmann::json& message);
  // The next message; io::ErrEOF once the peer has closed.
  [[nodiscard]] Result<nlohmann::json> Receive();

 private:
  int fd_;
  std::mutex writeMu_;
  std::string buf_;
};

}  // namespace halyard::kelbrook
