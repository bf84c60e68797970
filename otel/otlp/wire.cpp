/*
 * Appends protobuf's basic encodings to out_, lowest bits first whatever the host's byte order.
 */
#include "otel/otlp/wire.h"

#include <bit>

namespace halyard::otel::otlp {

uint64_t DoubleBits(double d) { return std::bit_cast<uint64_t>(d); }

// Seven bits go in each byte, with the top bit set while more follow: 300 becomes ac 02, and 0 is
// a single zero byte.
void Writer::varint(uint64_t v) {
  while (v >= 0x80) {
    out_ += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out_ += static_cast<char>(v);
}

void Writer::fixed64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
}

void Writer::fixed32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
}

void Writer::bytes(uint32_t field, std::string_view s) {
  tag(field, 2);
  varint(s.size());
  out_.append(s);
}

}  // namespace halyard::otel::otlp
