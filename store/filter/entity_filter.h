// Entity filters: the parsed "filter" request parameters of the listing
// endpoints ("field:value[:value...]") and the field terms of the search
// language. Field names are checked against the caller's allow-list; the
// consumers turn a filter into SQL only through their own fixed mapping and
// pass its values as parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::store::filter {

// An integer or a text.
using Element = std::variant<int64_t, std::string>;

// The element as a query parameter.
SqlValue ElementValue(const Element& e);

struct EntityFilter {
  std::string Field;
  std::vector<Element> Elements;
  bool Negate = false;
  friend bool operator==(const EntityFilter&, const EntityFilter&) = default;
};

class EntityFilters;
// Replaces one filter by the filters it stands for (possibly none).
using Expander = std::function<Result<EntityFilters>(const EntityFilter&)>;

// An ordered list of filters; several may name one field. Field names are
// compared exactly.
class EntityFilters : public std::vector<EntityFilter> {
 public:
  using std::vector<EntityFilter>::vector;

  // Every filter of field, in order.
  EntityFilters All(std::string_view field) const;
  // The first filter of field, if any.
  std::optional<EntityFilter> First(std::string_view field) const;
  // Appends elements to the first filter of field; no filter is added when
  // none has the field.
  EntityFilters& Merge(std::string_view field, const std::vector<Element>& elements);
  // Drops every filter of field.
  EntityFilters& Remove(std::string_view field);
  // Renames the first filter of field from to to.
  EntityFilters& Rename(std::string_view from, std::string_view to);
  // A new list with each filter of field replaced, in place, by what the
  // expander gives; the first expander error is returned.
  [[nodiscard]] Result<EntityFilters> Expand(std::string_view field, const Expander& expander) const;
};

// A filter on name with elements, not negated.
EntityFilter NewAllowFilter(std::string name, std::vector<Element> elements);

// Parses the "filter" parameters of values. A value without ":" fails with
// API error 32, a field outside allowed with API error 11 (both user
// errors). Parts that are base-10 64-bit integers become integers. Filters
// of a field in merge are kept as one.
[[nodiscard]] Result<EntityFilters> ParseEntityFilters(const std::map<std::string, std::vector<std::string>>& values,
                                                       const std::vector<std::string>& allowed,
                                                       const std::vector<std::string>& merge);

}  // namespace halyard::store::filter
