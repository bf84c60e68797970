// Nullable column types: a value and a Valid flag (the zero value is NULL),
// each with its database form (Value, Scan) and JSON form (MarshalJSON,
// UnmarshalJSON). NullBool and NullTime read only real booleans and times
// and take anything else for NULL, so such columns must be declared with
// boolean and date/time types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::store {

struct NullString {
  std::string String;
  bool Valid = false;

  [[nodiscard]] Result<SqlValue> Value() const;
  [[nodiscard]] Status Scan(const SqlValue& v);
  // As Scan, moving a text in.
  [[nodiscard]] Status Scan(SqlValue&& v);
  std::string MarshalJSON() const;
  // null is invalid, a string valid; another kind fails with
  // "Type %v can't be decoded to NullString".
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  // A request value bound as text: always valid, also when empty.
  [[nodiscard]] Status UnmarshalText(std::string_view text);
  friend bool operator==(const NullString&, const NullString&) = default;
};
NullString NewNullString(std::string s, bool valid);

struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;

  [[nodiscard]] Result<SqlValue> Value() const;
  [[nodiscard]] Status Scan(const SqlValue& v);
  std::string MarshalJSON() const;
  // null is invalid with 0; otherwise a JSON number that fits, else
  // "Can't decode '%s' to NullInt64: %s".
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullInt64&, const NullInt64&) = default;
};

struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;

  [[nodiscard]] Result<SqlValue> Value() const;
  [[nodiscard]] Status Scan(const SqlValue& v);
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullFloat64&, const NullFloat64&) = default;
};

struct NullBool {
  bool Bool = false;
  bool Valid = false;

  [[nodiscard]] Result<SqlValue> Value() const;
  // Only a boolean is valid; anything else is invalid and false, no error.
  [[nodiscard]] Status Scan(const SqlValue& v);
  std::string MarshalJSON() const;
  // null clears Valid and keeps Bool.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  bool AsBool(bool fallback) const { return Valid ? Bool : fallback; }
  // The value when valid, else none.
  std::optional<bool> AsRef() const { return Valid ? std::optional<bool>(Bool) : std::nullopt; }
  friend bool operator==(const NullBool&, const NullBool&) = default;
};

struct NullTime {
  TimePoint Time{};
  bool Valid = false;

  [[nodiscard]] Result<SqlValue> Value() const;
  // Only a time is valid; anything else is invalid with the zero time.
  [[nodiscard]] Status Scan(const SqlValue& v);
  // RFC 3339 with as many fraction digits as needed, or null.
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  // Same validity and the same instant (compared also when both invalid).
  bool Equal(const NullTime& other) const { return Valid == other.Valid && Time == other.Time; }
};
NullTime NewNullTime(TimePoint t, bool valid);

struct NullVariantKey {
  storetypes::VariantKey Key;
  bool Valid = false;

  [[nodiscard]] Result<SqlValue> Value() const;
  [[nodiscard]] Status Scan(const SqlValue& v);
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullVariantKey&, const NullVariantKey&) = default;
};

struct NullVariantId {
  storetypes::VariantId Id;
  bool Valid = false;

  [[nodiscard]] Result<SqlValue> Value() const;
  [[nodiscard]] Status Scan(const SqlValue& v);
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullVariantId&, const NullVariantId&) = default;
};

// The sort direction of listings; its text is "DESC", "ASC" or empty.
class Order {
 public:
  constexpr Order() = default;
  constexpr explicit Order(int64_t v) : v_(v) {}
  constexpr int64_t Int64() const { return v_; }
  std::string String() const;
  friend constexpr bool operator==(Order, Order) = default;

 private:
  int64_t v_ = 0;
};
inline constexpr Order OrderDescending{1};
inline constexpr Order OrderAscending{2};

}  // namespace halyard::store
