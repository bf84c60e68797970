// The records of the ten schedule kinds, for the package's own readers
// (the recurrence-rule export reads their properties).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/schedutil/schedule.h"

namespace halyard::schedule::schedutil::internal {

// One property of a kind: its name and where it goes.
struct Property {
  enum class Type { Int, Bool, IntList };
  std::string_view name;
  Type type;
  void* dest;
};

// Reads a JSON object (or null) into props by the property reading rules;
// anyObject accepts every key without reading it.
[[nodiscard]] Status readProperties(std::string_view json, std::span<const Property> props, bool anyObject);

// The properties of every kind, by name; a kind has only its own.
struct Properties {
  int64_t N = 0;
  std::vector<int64_t> Days;
  bool First = false;
  int64_t Day = 0;
  int64_t Week = 0;
};

// The properties of a schedule that PropertiesToSchedule made.
const Properties& PropertiesOf(const Schedule& s);

}  // namespace halyard::schedule::schedutil::internal
