/*
 * Joins names and values into one bracketed prefix; fields are first flattened into an alternating
 * list.
 */
#include "zqlog/preamble.h"

#include <vector>

#include "util/fmt.h"

namespace halyard::zqlog {

std::string BuildPreamble(std::span<const Value> values) {
  if (values.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < values.size(); i++) {
    out += Sprintf("%v", values[i]);
    // An even index holds a name and is followed by a colon, an odd one a value and a semicolon;
    // the last gets neither.
    if (i + 1 < values.size()) out += i % 2 == 0 ? ": " : "; ";
  }
  return out + "] ";
}

std::string FieldsToPreamble(const Fields& fields) {
  // Fields is ordered by name with std::string's byte-wise comparison.
  std::vector<Value> values;
  values.reserve(fields.size() * 2);
  for (const auto& [name, value] : fields) {
    values.emplace_back(name);
    values.push_back(value);
  }
  return BuildPreamble(values);
}

}  // namespace halyard::zqlog
