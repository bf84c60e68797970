// The value types of API records: nullable numbers, times, texts and GUIDs
// with their fixed JSON forms, and Int64Str for 64-bit numbers that must
// survive clients holding numbers as doubles. Distinct from the store's
// types of the same names: these are the wire forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/guid.h"
#include "util/errors.h"
#include "util/timefmt.h"

namespace halyard::api::apitypes {

// An instant, written as RFC 3339 with whole seconds in UTC.
struct Time {
  util::TimePoint T{};
  std::string MarshalJSON() const;
  // A JSON string holding an RFC 3339 date-time (a fraction is accepted).
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const Time&, const Time&) = default;
};

struct NullTime {
  util::TimePoint Time{};
  bool Valid = false;
  std::string MarshalJSON() const;
  // null gives the zero instant, missing; a parse failure leaves it missing.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  bool Equal(const NullTime& o) const { return Valid == o.Valid && Time == o.Time; }
};

// NullTime written with the fraction of the second (trailing zeros dropped).
struct NullNanoTime {
  apitypes::NullTime NullTime;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  bool Equal(const NullNanoTime& o) const { return NullTime.Equal(o.NullTime); }
};

struct NullInt32 {
  int32_t Int32 = 0;
  bool Valid = false;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullInt32&, const NullInt32&) = default;
};

struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullInt64&, const NullInt64&) = default;
};

// A 64-bit integer written as a JSON string of its decimal digits; only
// such a string decodes (not a bare number, not null).
struct Int64Str {
  int64_t V = 0;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const Int64Str&, const Int64Str&) = default;
};

struct NullInt64Str {
  apitypes::Int64Str Int64Str;
  bool Valid = false;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullInt64Str&, const NullInt64Str&) = default;
};

struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
  // Fails for a value JSON cannot hold (NaN, infinities).
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

struct NullString {
  std::string String;
  bool Valid = false;
  std::string MarshalJSON() const;
  // Any JSON string or null; other JSON values fail.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  // Plain text (not JSON): always valid, empty text included.
  void UnmarshalText(std::string_view text);
  friend bool operator==(const NullString&, const NullString&) = default;
};

struct NullBool {
  bool Bool = false;
  bool Valid = false;
  std::string MarshalJSON() const;
  // null leaves Bool as it was.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  bool AsBool(bool def) const { return Valid ? Bool : def; }
  friend bool operator==(const NullBool&, const NullBool&) = default;
};

// A typed value: {"data":...,"type":"..."}, or null when Type is empty.
struct NullGeneric {
  std::string Type;
  std::string Data;  // the JSON text of the value; empty for none
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

// A GUID written in the lower-case canonical form; any form the store's
// parser accepts decodes, the nil GUID included.
struct GUID {
  store::GUID G;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const GUID&, const GUID&) = default;
};

struct NullGUID {
  store::GUID GUID;
  bool Valid = false;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullGUID&, const NullGUID&) = default;
};

// A user or group chosen by GUID in a request body: {"guid":...}.
struct SelectedPrincipal {
  store::GUID Guid;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

// A principal with a content role and an optional notification mail:
// {"guid","app_role"} and "send_email" only when true.
struct AppPrincipal {
  apitypes::SelectedPrincipal SelectedPrincipal;
  std::string Role;
  bool SendEmail = false;
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

GUID NewGUIDFromStoreGUID(const store::GUID& g);
store::GUID NewStoreGUID(const GUID& g);
// Valid exactly when the GUID is not nil, whatever flag the store's value has.
NullGUID NewNullGUIDFromStoreGUID(const store::GUID& g);
NullGUID NewNullGUIDFromStoreNullGUID(const store::NullGUID& g);
GUID NewGUIDFromStringOrNil(std::string_view text);

}  // namespace halyard::api::apitypes
