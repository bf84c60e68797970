// A dynamically typed, owned value: the arguments of the Go-verb formatter
// (util/fmt.h) and the fields of log lines. Conversions from the usual C++
// types are implicit so that call sites read like Go's.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace halyard {

// A value with a textual form of its own (Go's Stringer), held by Value.
class Stringer {
 public:
  virtual ~Stringer() = default;
  // Text used by %v and %s.
  virtual std::string String() const = 0;
  // Type name printed by %T.
  virtual std::string TypeName() const { return "object"; }
  // JSON text of the value; by default the String() form as a JSON string.
  virtual std::optional<std::string> JSON() const { return std::nullopt; }
};

// A span of time in nanoseconds, printed as Go's time.Duration ("1h30m0s").
struct Duration {
  int64_t ns = 0;
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t n) : ns(n) {}
  template <class R, class P>
  constexpr Duration(std::chrono::duration<R, P> d)  // NOLINT: implicit on purpose
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns); }
  friend constexpr auto operator<=>(Duration, Duration) = default;
};

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;

class Value {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Duration, List, Map, Object };

  Value() = default;  // nil
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)), bits_(sizeof(T) * 8) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)), bits_(sizeof(T) * 8) {}
  Value(char c) : kind_(Kind::Int), i_(static_cast<unsigned char>(c)), bits_(8), char_(true) {}
  Value(double v) : kind_(Kind::Float), f_(v), bits_(64) {}
  Value(float v) : kind_(Kind::Float), f_(v), bits_(32) {}
  Value(const char* s) : kind_(s ? Kind::String : Kind::Nil), s_(s ? s : "") {}
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}
  Value(const Error& e) : kind_(Kind::Error), err_(std::make_shared<Error>(e)) {}
  Value(Duration d) : kind_(Kind::Duration), i_(d.ns) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : Value(Duration(d)) {}
  Value(ValueList l) : kind_(Kind::List), list_(std::make_shared<ValueList>(std::move(l))) {}
  Value(ValueMap m) : kind_(Kind::Map), map_(std::make_shared<ValueMap>(std::move(m))) {}
  Value(std::shared_ptr<const Stringer> o) : kind_(o ? Kind::Object : Kind::Nil), obj_(std::move(o)) {}

  // Bytes, printed by %s as text, by %x in hexadecimal and by %v as [1 2 3].
  static Value Bytes(std::string_view b) {
    Value v{std::string(b)};
    v.kind_ = Kind::Bytes;
    return v;
  }

  // Lists and sets of convertible values.
  template <class T>
    requires std::is_constructible_v<Value, const T&>
  Value(const std::vector<T>& v) : Value(ToList(v)) {}
  template <class T, std::size_t N>
    requires std::is_constructible_v<Value, const T&>
  Value(std::span<const T, N> v) : Value(ToList(v)) {}
  template <class T>
    requires std::is_constructible_v<Value, const T&>
  Value(const std::set<T>& v) : Value(ToList(v)) {}
  // Maps keyed by text (printed with sorted keys, as Go does).
  template <class T>
    requires(std::is_constructible_v<Value, const T&> && !std::same_as<T, Value>)
  Value(const std::map<std::string, T>& m) : Value(ToMap(m)) {}
  template <class T>
    requires std::is_constructible_v<Value, const T&>
  Value(const std::unordered_map<std::string, T>& m) : Value(ToMap(m)) {}
  // An empty optional is nil.
  template <class T>
    requires std::is_constructible_v<Value, const T&>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  // Types with `std::string String() const` print through it.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    } && (!std::derived_from<T, Stringer>) && (!std::same_as<T, Value>)
  Value(const T& t) : Value(std::shared_ptr<const Stringer>(std::make_shared<Adapter<T>>(t))) {}

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool AsBool() const { return i_ != 0; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  // Integer width in bits (8, 16, 32, 64) or float width (32, 64).
  int Bits() const { return bits_; }
  bool IsChar() const { return char_; }
  const std::string& AsString() const { return s_; }
  const Error& AsError() const { return *err_; }
  Duration AsDuration() const { return Duration(i_); }
  const ValueList& AsList() const { return *list_; }
  const ValueMap& AsMap() const { return *map_; }
  const Stringer& AsObject() const { return *obj_; }

  // Go's %v text of the value.
  std::string String() const;
  // Go's %T name: "int", "string", "time.Duration", "[]interface {}", ...
  std::string TypeName() const;

 private:
  template <class C>
  static ValueList ToList(const C& c) {
    ValueList l;
    l.reserve(std::size(c));
    for (const auto& x : c) l.emplace_back(x);
    return l;
  }
  template <class M>
  static ValueMap ToMap(const M& m) {
    ValueMap r;
    for (const auto& [k, v] : m) r.emplace(k, Value(v));
    return r;
  }
  template <class T>
  struct Adapter final : Stringer {
    explicit Adapter(const T& t) : text(t.String()) {}
    std::string String() const override { return text; }
    std::string text;
  };

  Kind kind_ = Kind::Nil;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
  };
  int bits_ = 0;
  bool char_ = false;
  std::string s_;
  std::shared_ptr<const Error> err_;
  std::shared_ptr<const ValueList> list_;
  std::shared_ptr<const ValueMap> map_;
  std::shared_ptr<const Stringer> obj_;
};

}  // namespace halyard
