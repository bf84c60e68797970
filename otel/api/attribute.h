// Attribute values and key-value pairs shared by spans, metric measurements
// and log records of the telemetry API.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace halyard::otel::api {

// An attribute or body value: text, 64-bit integer, 64-bit float or boolean.
class AttrValue {
 public:
  enum class Kind { String, Int64, Float64, Bool };

  AttrValue() : v_(std::string()) {}
  static AttrValue String(std::string s) { return AttrValue(std::move(s)); }
  static AttrValue Int64(int64_t i) { return AttrValue(i); }
  static AttrValue Float64(double f) { return AttrValue(f); }
  static AttrValue Bool(bool b) { return AttrValue(b); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }

  friend bool operator==(const AttrValue&, const AttrValue&) = default;

 private:
  template <class T>
  explicit AttrValue(T v) : v_(std::move(v)) {}
  // The alternatives are in Kind order.
  std::variant<std::string, int64_t, double, bool> v_;
};

struct KeyValue {
  std::string Key;
  AttrValue Value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// Shorthands for building attribute lists.
inline KeyValue StringAttr(std::string key, std::string value) {
  return {std::move(key), AttrValue::String(std::move(value))};
}
inline KeyValue Int64Attr(std::string key, int64_t value) { return {std::move(key), AttrValue::Int64(value)}; }
inline KeyValue Float64Attr(std::string key, double value) { return {std::move(key), AttrValue::Float64(value)}; }
inline KeyValue BoolAttr(std::string key, bool value) { return {std::move(key), AttrValue::Bool(value)}; }

}  // namespace halyard::otel::api
