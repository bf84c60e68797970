/*
 * Defines the stream error values and one shared writer that drops its input.
 */
#include "util/io.h"

namespace halyard::io {

const Error ErrEOF = errors::New("EOF");
const Error ErrShortWrite = errors::New("short write");
const Error ErrClosed = errors::New("io: read/write on closed pipe");
const Error ErrBadInput = errors::New("malformed or late input");

namespace {
class discardWriter final : public Writer {
 public:
  // Reports all of p as written, so callers never see a short count.
  IOResult Write(std::string_view p) override { return IOResult{p.size(), std::nullopt}; }
};
}  // namespace

std::shared_ptr<Writer> Discard() {
  // Built once, on the first call, even when threads race here.
  static const std::shared_ptr<Writer> w = std::make_shared<discardWriter>();
  return w;
}

}  // namespace halyard::io
