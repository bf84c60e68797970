/*
 * Turns "filter" request values into typed filters and offers the list operations that callers use
 * to reshape them. Parsing splits each value at its colons, checks the field against the
 * allow-list, types the remaining parts and then either appends a filter or joins it to an earlier
 * one. The first bad value ends parsing with an error, so a caller never receives a partial list.
 * Merge, Remove and Rename change the list in place, while All and Expand build a new one.
 */
#include "store/filter/entity_filter.h"

#include <algorithm>
#include <charconv>

#include "api/api_error.h"

namespace halyard::store::filter {

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The number must span the whole part, otherwise the original text is kept: "007" becomes 7, while
// "1.5" stops at the dot and "99999999999999999999" overflows int64_t, so both stay text. For
// "+-1" the stripped digits are "-1", which would parse, but signOk is false and the text "+-1" is
// kept.
Element ParseElement(std::string_view part) {
  std::string_view digits = part;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars accepts a leading "-" but not "+"; "+-1" must stay text.
  bool signOk = !(part.size() > digits.size() && !digits.empty() && digits.front() == '-');
  if (!digits.empty() && signOk && ec == std::errc() && p == digits.data() + digits.size()) return n;
  return std::string(part);
}

}  // namespace

SqlValue ElementValue(const Element& e) {
  if (const auto* n = std::get_if<int64_t>(&e)) return SqlValue::Int(*n);
  return SqlValue::Text(std::get<std::string>(e));
}

EntityFilters EntityFilters::All(std::string_view field) const {
  EntityFilters out;
  for (const auto& f : *this) {
    if (f.Field == field) out.push_back(f);
  }
  return out;
}

std::optional<EntityFilter> EntityFilters::First(std::string_view field) const {
  for (const auto& f : *this) {
    if (f.Field == field) return f;
  }
  return std::nullopt;
}

EntityFilters& EntityFilters::Merge(std::string_view field, const std::vector<Element>& elements) {
  for (auto& f : *this) {
    if (f.Field == field) {
      f.Elements.insert(f.Elements.end(), elements.begin(), elements.end());
      // Stops at the first match, so a later filter on the same field keeps its own elements.
      break;
    }
  }
  return *this;
}

EntityFilters& EntityFilters::Remove(std::string_view field) {
  std::erase_if(*this, [&](const EntityFilter& f) { return f.Field == field; });
  return *this;
}

EntityFilters& EntityFilters::Rename(std::string_view from, std::string_view to) {
  for (auto& f : *this) {
    if (f.Field == from) {
      f.Field = std::string(to);
      break;
    }
  }
  return *this;
}

Result<EntityFilters> EntityFilters::Expand(std::string_view field, const Expander& expander) const {
  EntityFilters out;
  for (const auto& f : *this) {
    if (f.Field != field) {
      out.push_back(f);
      continue;
    }
    HY_TRY_ASSIGN(EntityFilters replaced, expander(f));
    // Replacements go straight to the output and are not expanded again, even when they carry the
    // same field name.
    out.insert(out.end(), replaced.begin(), replaced.end());
  }
  return out;
}

EntityFilter NewAllowFilter(std::string name, std::vector<Element> elements) {
  return EntityFilter{std::move(name), std::move(elements), false};
}

Result<EntityFilters> ParseEntityFilters(const std::map<std::string, std::vector<std::string>>& values,
                                         const std::vector<std::string>& allowed,
                                         const std::vector<std::string>& merge) {
  EntityFilters out;
  auto it = values.find("filter");
  if (it == values.end()) return out;
  for (const auto& value : it->second) {
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    while (true) {
      size_t colon = rest.find(':');
      parts.push_back(rest.substr(0, colon));
      // The last part has no colon after it and is already stored whole. "name:" therefore gives
      // "name" and an empty text, while "id" gives a single part and is refused below.
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    if (parts.size() < 2) return Unexpected(api::NewApiUserError(32));
    std::string field(parts.front());
    if (!Contains(allowed, field)) return Unexpected(api::NewApiUserError(11));
    std::vector<Element> elements;
    for (size_t i = 1; i < parts.size(); i++) elements.push_back(ParseElement(parts[i]));
    // A merged filter stays where its field first appeared: "tag:1", "id:9", "tag:2" with tag in
    // merge gives tag [1, 2] followed by id [9].
    if (Contains(merge, field)) {
      auto existing = std::find_if(out.begin(), out.end(), [&](const EntityFilter& f) { return f.Field == field; });
      if (existing != out.end()) {
        existing->Elements.insert(existing->Elements.end(), elements.begin(), elements.end());
        continue;
      }
    }
    out.push_back(EntityFilter{std::move(field), std::move(elements), false});
  }
  return out;
}

}  // namespace halyard::store::filter
