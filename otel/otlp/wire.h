// A protocol-buffers writer for the OTLP codec: fields are appended in
// order, nested messages through a callback that fills them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace halyard::otel::otlp {

class Writer {
 public:
  // Fields left at their zero value are still written, so a reader sees
  // exactly what was set; proto3 readers take both forms alike.
  template <class F>
  void String(F field, std::string_view s) { bytes(static_cast<uint32_t>(field), s); }
  template <class F>
  void Varint(F field, uint64_t v) { tag(static_cast<uint32_t>(field), 0); varint(v); }
  template <class F>
  void Bool(F field, bool b) { Varint(field, b ? 1 : 0); }
  template <class F>
  void Fixed64(F field, uint64_t v) { tag(static_cast<uint32_t>(field), 1); fixed64(v); }
  template <class F>
  void Fixed32(F field, uint32_t v) { tag(static_cast<uint32_t>(field), 5); fixed32(v); }
  template <class F>
  void Double(F field, double d);
  // Packed repeated fixed64 and double.
  template <class F>
  void PackedFixed64(F field, std::span<const uint64_t> vs);
  template <class F>
  void PackedDouble(F field, std::span<const double> vs);
  template <class F>
  void Message(F field, const std::function<void(Writer&)>& fill) {
    Writer inner;
    fill(inner);
    bytes(static_cast<uint32_t>(field), inner.out_);
  }

  const std::string& Bytes() const { return out_; }

 private:
  void tag(uint32_t field, uint32_t wireType) { varint((static_cast<uint64_t>(field) << 3) | wireType); }
  void varint(uint64_t v);
  void fixed64(uint64_t v);
  void fixed32(uint32_t v);
  void bytes(uint32_t field, std::string_view s);

  std::string out_;
};

uint64_t DoubleBits(double d);

template <class F>
void Writer::Double(F field, double d) {
  Fixed64(field, DoubleBits(d));
}

template <class F>
void Writer::PackedFixed64(F field, std::span<const uint64_t> vs) {
  Writer inner;
  for (uint64_t v : vs) inner.fixed64(v);
  bytes(static_cast<uint32_t>(field), inner.out_);
}

template <class F>
void Writer::PackedDouble(F field, std::span<const double> vs) {
  Writer inner;
  for (double v : vs) inner.fixed64(DoubleBits(v));
  bytes(static_cast<uint32_t>(field), inner.out_);
}

}  // namespace halyard::otel::otlp
