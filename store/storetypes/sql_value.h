// The values that travel between the store and its databases: SqlValue (one
// parameter or one column of a row, the same on SQLite and PostgreSQL) and
// the conversions from and to C++ types. A column type joins in by giving
// itself `Result<SqlValue> Value() const` and `Status Scan(const SqlValue&)`.
// They sit below the store, whose filter and paging builders hold them too,
// and keep the store's namespace, in which every statement names them.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "util/errors.h"
#include "util/fmt.h"

namespace halyard::store {

using TimePoint = std::chrono::system_clock::time_point;

// Raw bytes: a BLOB on SQLite, bytea on PostgreSQL.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class SqlValue {
 public:
  enum class Kind : uint8_t { Null, Int, Float, Bool, Text, Blob, Time, List };

  SqlValue() = default;
  static SqlValue Null() { return SqlValue(); }
  static SqlValue Int(int64_t v) {
    SqlValue s(Kind::Int);
    s.i_ = v;
    return s;
  }
  static SqlValue Float(double v) {
    SqlValue s(Kind::Float);
    s.f_ = v;
    return s;
  }
  static SqlValue Bool(bool v) {
    SqlValue s(Kind::Bool);
    s.i_ = v ? 1 : 0;
    return s;
  }
  static SqlValue Text(std::string v) {
    SqlValue s(Kind::Text);
    s.s_ = std::move(v);
    return s;
  }
  static SqlValue Blob(std::string v) {
    SqlValue s(Kind::Blob);
    s.s_ = std::move(v);
    return s;
  }
  // An instant; offsetSeconds is the zone it is written in (0 is UTC). A
  // non-zero offset writes the wall clock of that zone, which is what
  // columns without a zone keep.
  static SqlValue Time(TimePoint t, int offsetSeconds = 0) {
    SqlValue s(Kind::Time);
    s.t_ = t;
    s.i_ = offsetSeconds;
    return s;
  }
  // A list parameter, expanded by ExpandIn into one placeholder per element.
  static SqlValue List(std::vector<SqlValue> items) {
    SqlValue s(Kind::List);
    s.list_ = std::make_shared<const std::vector<SqlValue>>(std::move(items));
    return s;
  }

  // Refill the value in place and keep its text's storage: a row buffer
  // read row after row then allocates only for a text longer than before.
  void SetNull() { reset(Kind::Null); }
  void SetInt(int64_t v) {
    reset(Kind::Int);
    i_ = v;
  }
  void SetFloat(double v) {
    reset(Kind::Float);
    f_ = v;
  }
  void SetBool(bool v) {
    reset(Kind::Bool);
    i_ = v ? 1 : 0;
  }
  void SetText(std::string_view v) {
    reset(Kind::Text);
    s_.assign(v.data(), v.size());
  }
  void SetBlob(std::string_view v) {
    reset(Kind::Blob);
    s_.assign(v.data(), v.size());
  }
  void SetBlob(std::string&& v) {
    reset(Kind::Blob);
    s_ = std::move(v);
  }
  // An empty Blob whose bytes the caller writes in place.
  std::string& SetBlobInPlace() {
    reset(Kind::Blob);
    s_.clear();
    return s_;
  }
  void SetTime(TimePoint t, int offsetSeconds = 0) {
    reset(Kind::Time);
    t_ = t;
    i_ = offsetSeconds;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  int64_t AsInt() const { return i_; }
  double AsFloat() const { return f_; }
  bool AsBool() const { return i_ != 0; }
  // The text of a Text or the bytes of a Blob.
  const std::string& AsText() const { return s_; }
  std::string&& TakeText() { return std::move(s_); }
  TimePoint AsTime() const { return t_; }
  int TimeOffset() const { return static_cast<int>(i_); }
  const std::vector<SqlValue>& AsList() const { return *list_; }

  // A secret (a token, key or hash): statement traces print a mask in its
  // place. The mark never reaches the database and equality ignores it.
  SqlValue& MarkSecret() {
    secret_ = true;
    return *this;
  }
  bool IsSecret() const { return secret_; }

  // The Go type name of the value as a driver delivers it ("int64",
  // "float64", "bool", "string", "[]uint8", "time.Time", "<nil>").
  std::string TypeName() const;
  // Readable text: digits, the text itself, "true", RFC 3339 times,
  // "[a b]" for lists, "<nil>".
  std::string String() const;

  friend bool operator==(const SqlValue& a, const SqlValue& b);

 private:
  explicit SqlValue(Kind k) : kind_(k) {}
  void reset(Kind k) {
    // A row buffer lives as long as its connection: the storage of a large
    // text is not kept for the rows after it.
    constexpr size_t kKeptCapacity = 64 * 1024;
    kind_ = k;
    secret_ = false;
    if (list_) list_.reset();
    if (s_.capacity() > kKeptCapacity) {
      std::string().swap(s_);
    } else if (k != Kind::Text && k != Kind::Blob) {
      s_.clear();
    }
  }
  Kind kind_ = Kind::Null;
  bool secret_ = false;
  int64_t i_ = 0;
  double f_ = 0;
  TimePoint t_{};
  std::string s_;
  std::shared_ptr<const std::vector<SqlValue>> list_;
};

// Times as SQLite keeps them: "2006-01-02 15:04:05.999999999" (fraction
// trimmed, none when zero) in UTC, the form of SQLite's own date functions,
// so that stored times compare correctly with datetime('now') as text.
std::string FormatSqliteTime(TimePoint t, int offsetSeconds = 0);
// The same text in buf, for a caller that copies it at once (a bound
// parameter): no allocation.
inline constexpr size_t kSqliteTimeBuffer = 48;
std::string_view FormatSqliteTime(TimePoint t, int offsetSeconds, std::span<char, kSqliteTimeBuffer> buf);
// A time parameter for PostgreSQL, with its zone offset ("+00:00").
std::string FormatPgTime(TimePoint t, int offsetSeconds = 0);
// Reads the date/time texts both databases produce: "YYYY-MM-DD", then
// optionally [T or blank]HH:MM[:SS[.frac]], then optionally Z, +HH, +HH:MM
// or +HHMM. Without a zone the time is UTC.
[[nodiscard]] Result<TimePoint> ParseTimeText(std::string_view text);

namespace internal {
std::string Demangle(const char* name);

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsTimePoint = false;
template <class D>
inline constexpr bool kIsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> = true;

Error ConvertError(std::string_view from, const SqlValue& v, std::string_view to);
Error NullError(std::string_view to);
Result<int64_t> ParseInt(const SqlValue& v, std::string_view to);
Result<uint64_t> ParseUint(const SqlValue& v, std::string_view to);
Result<double> ParseFloat(const SqlValue& v);
Result<bool> ParseBool(const SqlValue& v);
Result<std::string> ToText(const SqlValue& v);
Result<TimePoint> ToTime(const SqlValue& v);
}  // namespace internal

// The name of T for messages: Go's names for numbers ("int64",
// "float64"), the C++ name otherwise ("halyard::store::GUID"). Computed
// once per type.
template <class T>
const std::string& TypeNameOf() {
  static const std::string name = [] {
    if constexpr (std::is_same_v<T, bool>) {
      return std::string("bool");
    } else if constexpr (std::is_integral_v<T>) {
      return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_floating_point_v<T>) {
      return "float" + std::to_string(sizeof(T) * 8);
    } else {
      return internal::Demangle(typeid(T).name());
    }
  }();
  return name;
}

// A type that writes its own database form.
template <class T>
concept Valuer = requires(const T& t) {
  { t.Value() } -> std::convertible_to<Result<SqlValue>>;
};
// A type that reads its own database form.
template <class T>
concept Scanner = requires(T& t, const SqlValue& v) {
  { t.Scan(v) } -> std::convertible_to<Status>;
};

// A distinct type over one column type (the typed identifiers): stored as
// its underlying value.
template <class T>
concept Wrapped = requires(const T& t) {
  typename T::underlying_type;
  { t.Underlying() } -> std::convertible_to<typename T::underlying_type>;
} && std::is_constructible_v<T, typename T::underlying_type>;

// Whether T can be a column: scalars, texts, Bytes, times, optionals of
// those, SqlValue, and types that are both Valuer and Scanner.
template <class T>
constexpr bool IsColumnType() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, SqlValue> || std::is_arithmetic_v<U> || std::is_enum_v<U> ||
                std::is_same_v<U, std::string> || std::is_same_v<U, Bytes> || internal::kIsTimePoint<U>) {
    return true;
  } else if constexpr (internal::kIsOptional<U>) {
    return IsColumnType<typename U::value_type>();
  } else if constexpr (Wrapped<U>) {
    return IsColumnType<typename U::underlying_type>();
  } else {
    return Valuer<U> && Scanner<U>;
  }
}

// The database form of v: integers, floats, bool, texts, Bytes, times,
// optionals (empty is NULL), enums, lists (for IN) and Valuer types.
template <class T>
[[nodiscard]] Result<SqlValue> ToSql(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, SqlValue>) {
    return v;
  } else if constexpr (Valuer<U>) {
    return v.Value();
  } else if constexpr (Wrapped<U>) {
    return ToSql(v.Underlying());
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return SqlValue::Null();
  } else if constexpr (std::is_same_v<U, bool>) {
    return SqlValue::Bool(v);
  } else if constexpr (std::is_enum_v<U>) {
    return SqlValue::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U> && sizeof(U) == 8) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Unexpected(errors::New("uint64 values with high bit set are not supported"));
    }
    return SqlValue::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return SqlValue::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return SqlValue::Float(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return SqlValue::Text(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return SqlValue::Blob(v.data);
  } else if constexpr (internal::kIsTimePoint<U>) {
    return SqlValue::Time(std::chrono::time_point_cast<TimePoint::duration>(v));
  } else if constexpr (internal::kIsOptional<U>) {
    if (!v) return SqlValue::Null();
    return ToSql(*v);
  } else if constexpr (internal::kIsVector<U>) {
    std::vector<SqlValue> items;
    items.reserve(v.size());
    for (const auto& x : v) {
      HY_TRY_ASSIGN(auto item, ToSql(x));
      items.push_back(std::move(item));
    }
    return SqlValue::List(std::move(items));
  } else {
    static_assert(sizeof(U) == 0, "type has no database form");
  }
}

// Reads v into dest with the usual SQL conversions: NULL only
// into optionals and Scanner types, numbers from decimal text, texts from
// any scalar. On failure dest is unchanged.
template <class T>
[[nodiscard]] Status ScanValue(T& dest, const SqlValue& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, SqlValue>) {
    dest = v;
    return Ok();
  } else if constexpr (Scanner<U>) {
    return dest.Scan(v);
  } else if constexpr (Wrapped<U>) {
    typename U::underlying_type inner{};
    HY_TRY(ScanValue(inner, v));
    dest = U(std::move(inner));
    return Ok();
  } else if constexpr (std::is_same_v<U, bool>) {
    // The kind a driver gives for the column is read here; the others,
    // rarer, in the out-of-line conversions.
    if (v.kind() == SqlValue::Kind::Bool) {
      dest = v.AsBool();
      return Ok();
    }
    HY_TRY_ASSIGN(dest, internal::ParseBool(v));
    return Ok();
  } else if constexpr (std::is_enum_v<U>) {
    using Under = std::underlying_type_t<U>;
    Under n{};
    HY_TRY(ScanValue(n, v));
    dest = static_cast<U>(n);
    return Ok();
  } else if constexpr (std::is_same_v<U, int64_t>) {
    if (v.kind() == SqlValue::Kind::Int) {
      dest = v.AsInt();
      return Ok();
    }
    HY_TRY_ASSIGN(dest, internal::ParseInt(v, TypeNameOf<U>()));
    return Ok();
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    HY_TRY_ASSIGN(int64_t n, internal::ParseInt(v, TypeNameOf<U>()));
    if (n < std::numeric_limits<U>::min() || n > std::numeric_limits<U>::max()) {
      return Unexpected(internal::ConvertError("", v, TypeNameOf<U>()));
    }
    dest = static_cast<U>(n);
    return Ok();
  } else if constexpr (std::is_integral_v<U>) {
    HY_TRY_ASSIGN(uint64_t n, internal::ParseUint(v, TypeNameOf<U>()));
    if (n > std::numeric_limits<U>::max()) return Unexpected(internal::ConvertError("", v, TypeNameOf<U>()));
    dest = static_cast<U>(n);
    return Ok();
  } else if constexpr (std::is_floating_point_v<U>) {
    HY_TRY_ASSIGN(double f, internal::ParseFloat(v));
    dest = static_cast<U>(f);
    return Ok();
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (v.kind() == SqlValue::Kind::Text || v.kind() == SqlValue::Kind::Blob) {
      dest = v.AsText();
      return Ok();
    }
    HY_TRY_ASSIGN(dest, internal::ToText(v));
    return Ok();
  } else if constexpr (std::is_same_v<U, Bytes>) {
    if (v.IsNull()) {
      dest.data.clear();
      return Ok();
    }
    HY_TRY_ASSIGN(dest.data, internal::ToText(v));
    return Ok();
  } else if constexpr (internal::kIsTimePoint<U>) {
    if (v.kind() == SqlValue::Kind::Time) {
      dest = std::chrono::time_point_cast<typename U::duration>(v.AsTime());
      return Ok();
    }
    HY_TRY_ASSIGN(TimePoint t, internal::ToTime(v));
    dest = std::chrono::time_point_cast<typename U::duration>(t);
    return Ok();
  } else if constexpr (internal::kIsOptional<U>) {
    if (v.IsNull()) {
      dest.reset();
      return Ok();
    }
    typename U::value_type inner{};
    HY_TRY(ScanValue(inner, v));
    dest = std::move(inner);
    return Ok();
  } else {
    static_assert(sizeof(U) == 0, "type cannot be read from the database");
  }
}

// Moves a text value into a string destination without copying.
inline Status ScanValue(std::string& dest, SqlValue&& v) {
  if (v.kind() == SqlValue::Kind::Text || v.kind() == SqlValue::Kind::Blob) {
    dest = v.TakeText();
    return Ok();
  }
  return ScanValue(dest, static_cast<const SqlValue&>(v));
}

}  // namespace halyard::store
