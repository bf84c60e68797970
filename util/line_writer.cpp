/*
 * Cuts a byte stream into writes that end at a line feed or at maxLineSize_ bytes. Write collects
 * bytes in b_ and hands b_ on when it holds a whole line or is full, so between calls b_ is
 * shorter than maxLineSize_. Close flushes that tail and then closes the target if it can be
 * closed. Both hold m_ throughout, so concurrent calls take turns.
 */
#include "util/line_writer.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/fmt.h"

namespace halyard::util {

namespace {

class lineWriter final : public io::WriteCloser {
 public:
  lineWriter(std::shared_ptr<io::Writer> w, WarnFunc warn)
      : w_(std::move(w)), warn_(std::move(warn)) {}

  io::IOResult Write(std::string_view p) override {
    const size_t total = p.size();
    size_t taken = 0;
    std::unique_lock lock(m_);
    while (!p.empty()) {
      // Never zero: the buffer only keeps a tail shorter than the room.
      size_t room = maxLineSize_ - b_.size();
      size_t n;
      if (size_t nl = p.find('\n'); nl != std::string_view::npos) {
        // A line feed past the room waits: with 1000 bytes held and nl at 30, n is 24 and the next
        // round finds the feed at 6.
        n = std::min(nl + 1, room);
      } else if (p.size() < room) {
        b_.append(p);
        break;
      } else {
        n = room;
      }
      b_.append(p.substr(0, n));
      io::IOResult r = w_->Write(b_);
      // Cleared before the error test, so failed bytes are not sent again.
      b_.clear();
      taken += n;
      if (r.err) return io::IOResult{taken, r.err};
      p.remove_prefix(n);
    }
    return io::IOResult{total, std::nullopt};
  }

  Status Close() override {
    std::unique_lock lock(m_);
    Status result = Ok();
    if (!b_.empty()) {
      io::IOResult r = w_->Write(b_);
      b_.clear();
      if (r.err) result = Unexpected(*r.err);
    }
    if (auto* c = dynamic_cast<io::Closer*>(w_.get())) {
      if (Status st = c->Close(); !st) {
        std::string line = Sprintf("Warning: Unable to close line-writer target: %s", st.error());
        if (warn_) {
          warn_(line);
        } else {
          Warn(line);
        }
      }
    }
    return result;
  }

 private:
  const size_t maxLineSize_ = 1024;
  std::shared_ptr<io::Writer> w_;
  std::string b_;
  std::shared_mutex m_;
  WarnFunc warn_;
};

}  // namespace

std::shared_ptr<io::WriteCloser> NewLineWriter(std::shared_ptr<io::Writer> w, WarnFunc warn) {
  return std::make_shared<lineWriter>(std::move(w), std::move(warn));
}

}  // namespace halyard::util
