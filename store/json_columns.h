// Columns that hold JSON: an object of any values and a list of texts.
// Stored as their JSON encoding (keys sorted, <, > and & escaped); a NULL
// column reads as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::store {

struct JSONMapStringToInterface {
  // Absent encodes as "null". Numbers decode as floats, as JSON's do.
  std::optional<ValueMap> Map;

  [[nodiscard]] Result<SqlValue> Value() const;
  // Bytes or text holding JSON; another type fails with
  // "Type %v can't be decoded to JSONMapStringToInterface".
  [[nodiscard]] Status Scan(const SqlValue& v);
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // Replaces the map only when decoding succeeds.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

struct JSONStringSlice {
  std::optional<std::vector<std::string>> Items;

  [[nodiscard]] Result<SqlValue> Value() const;
  [[nodiscard]] Status Scan(const SqlValue& v);
  std::string MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

}  // namespace halyard::store
