// GUID: the public identifier of most stored rows, a random (version 4)
// UUID. Its database form follows the open database: 16 bytes on SQLite,
// the 36-character text on PostgreSQL (a process-wide switch set by the
// connection set-up).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/errors.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::store {

class GUID {
 public:
  constexpr GUID() = default;
  constexpr explicit GUID(const std::array<uint8_t, 16>& bytes) : b_(bytes) {}

  // Lower-case 8-4-4-4-12 text.
  std::string String() const;
  // The same text in place, for a caller that copies it where it goes.
  std::array<char, 36> Text() const;
  bool IsNil() const;
  // Version 4 with the RFC 4122 variant, the only kind NewGUID makes.
  bool IsRFC4122v4() const;
  const std::array<uint8_t, 16>& Bytes() const { return b_; }

  // A 16-byte blob while binary GUIDs are on (SQLite), else the text.
  [[nodiscard]] Result<SqlValue> Value() const;
  // As Value, into v in place: its text's storage is kept.
  void SetValue(SqlValue& v) const;
  // Text in any accepted form, 16 raw bytes, or bytes holding the text.
  [[nodiscard]] Status Scan(const SqlValue& v);

  // The text as a JSON string.
  std::string MarshalJSON() const;
  // A JSON string in any accepted form; null leaves the value unchanged.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);

  friend auto operator<=>(const GUID&, const GUID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

inline constexpr GUID NilGUID{};

// A fresh random GUID. A failing system random source ends the process.
GUID NewGUID();
// Accepts 32 hex digits, the 8-4-4-4-12 form, either inside braces, and
// either after "urn:uuid:" (hex digits in either case).
[[nodiscard]] Result<GUID> GUIDFromString(std::string_view text);
GUID GUIDFromStringOrNil(std::string_view text);
// Nil or reserved-variant GUIDs (the all-ones GUID, say).
bool IsEmptyGuid(const GUID& g);

// The process-wide storage switch: on while a SQLite database is open.
void ForceBinaryGUID();
void ForceTextGUID();
bool BinaryGUID();

// A GUID or NULL.
struct NullGUID {
  ::halyard::store::GUID GUID;
  bool Valid = false;

  [[nodiscard]] Result<SqlValue> Value() const;
  // NULL gives invalid and the nil GUID; anything else is read as a GUID.
  [[nodiscard]] Status Scan(const SqlValue& v);
  std::string MarshalJSON() const;
  // null gives invalid; a quoted text is parsed (Valid when it parses).
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  friend bool operator==(const NullGUID&, const NullGUID&) = default;
};

// Invalid for malformed text or the nil GUID; never an error.
NullGUID NullGUIDFromString(std::string_view text);
// Valid unless g is nil.
NullGUID NullGUIDFromGUID(const GUID& g);

}  // namespace halyard::store
