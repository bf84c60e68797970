// A reader over lines pulled one at a time, each handed out in as many
// reads as the caller's buffer needs. Package-internal.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::api::jobs::v1 {

class PulledLines : public io::Reader {
 public:
  io::IOResult Read(std::span<char> buf) final {
    while (at_ == pending_.size()) {
      std::optional<Error> err = Pull(pending_);
      if (err) return {0, std::move(err)};
      at_ = 0;
    }
    const size_t n = std::min(buf.size(), pending_.size() - at_);
    std::copy_n(pending_.data() + at_, n, buf.data());
    at_ += n;
    return {n, std::nullopt};
  }

 protected:
  // Replaces line with the next bytes to send, its end of line included;
  // an error (io::ErrEOF at the end) when there are none.
  virtual std::optional<Error> Pull(std::string& line) = 0;

 private:
  std::string pending_;
  size_t at_ = 0;
};

}  // namespace halyard::api::jobs::v1
