/*
 * Converts parameter sets between JSON text and typed entries. Reading takes two steps:
 * decodeGeneric turns the document into loose items holding an identifier, a type and a pointer to
 * the raw value, then typed checks each value against its type and converts it. Writing goes back
 * through valueJSON, which picks the form by the alternative the value holds. The enum, the table
 * of type names and the value's alternatives are tied together by position, so their orders
 * matter. The first error ends the reading.
 */
#include "parameters/parameter_set.h"

#include <array>
#include <charconv>

#include "parameters/enum_text.h"
#include "parameters/internal/rfc3339.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::parameters {

namespace {

// Indexed by the enum's number in both directions, so the order must be that of ParameterType. A
// name moved here would silently change the meaning of stored sets.
constexpr std::array<std::string_view, 12> kParameterTypes = {
    "integer",       "number",       "string",       "date",       "datetime",       "boolean",
    "integer_array", "number_array", "string_array", "date_array", "datetime_array", "boolean_array"};

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The layout the parameter times are read with and written in.
constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05Z";

// A JSON number as the decoder's 64-bit float, its fraction dropped. Out of
// the 64-bit range the result is the lowest value, what a truncating x86-64
// conversion gives, without relying on an undefined conversion.
int64_t truncated(const json& v) {
  // Integers pass through a double as well, so beyond 2^53 they lose precision: 9007199254740993
  // becomes 9007199254740992. Fractions are cut towards zero, 3.9 to 3 and -3.9 to -3.
  const double d = v.get<double>();
  // The upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. The condition
  // is written negated so that a NaN, for which every comparison is false, also ends up here.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// strconv-style signed base-10 parse of one date part.
Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // An empty text or a lone sign leaves no digits and is refused here, which is also what makes
  // s.front() below valid.
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
  if (!syntax) return Unexpected(errors::New(Sprintf("strconv.ParseInt: parsing %q: invalid syntax", s)));
  int64_t out = 0;
  // from_chars accepts a minus but no plus, so a leading plus is stepped over. As the digits are
  // already checked, a failure after this can only be an overflow.
  const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Unexpected(errors::New(Sprintf("strconv.ParseInt: parsing %q: value out of range", s)));
  }
  return out;
}

bool isNumber(const json& x) { return x.is_number(); }
bool isString(const json& x) { return x.is_string(); }
bool isBool(const json& x) { return x.is_boolean(); }

// Every element of an array value, each of the kind accept takes, through
// convert.
template <class T, class Convert>
Result<std::vector<T>> elements(const json& v, const std::string& id, bool (*accept)(const json&), Convert convert) {
  // An empty array gives an empty vector, whatever the element type. One bad entry fails the whole
  // value, and nothing converted so far is returned.
  std::vector<T> out;
  for (const json& x : v) {
    if (!accept(x)) return Unexpected(errors::New(Sprintf("incorrect value type for array entry in %s", id)));
    HY_TRY_ASSIGN(T item, convert(x));
    out.push_back(std::move(item));
  }
  return out;
}

Result<ParameterEntry> typed(const std::string& id, ParameterType type, const json* v) {
  ParameterEntry e{id, type, {}};
  const auto wrongKind = [&] { return Unexpected(errors::New(Sprintf("incorrect value type for entry %s", id))); };
  // Relies on the enum listing the scalar types first and the array types from IntegerArray on. A
  // scalar type added after that point would be taken for an array.
  const bool isArrayType = static_cast<int>(type) >= static_cast<int>(ParameterType::IntegerArray);
  // The null test has to come first, as the rest dereferences v. The array test catches [1] given
  // for an integer and 1 given for an integer_array, so the cases below need not check the shape
  // again.
  if (v == nullptr || (isArrayType ? !v->is_array() : v->is_array())) return wrongKind();
  switch (type) {
    case ParameterType::Integer:
      if (!v->is_number()) return wrongKind();
      // A fraction is not an error for an integer: 3.7 is accepted and stored as 3.
      e.Value = truncated(*v);
      break;
    case ParameterType::Number:
      if (!v->is_number()) return wrongKind();
      e.Value = v->get<double>();
      break;
    case ParameterType::String:
      if (!v->is_string()) return wrongKind();
      e.Value = v->get<std::string>();
      break;
    case ParameterType::Boolean:
      if (!v->is_boolean()) return wrongKind();
      e.Value = v->get<bool>();
      break;
    case ParameterType::Date: {
      if (!v->is_string()) return wrongKind();
      auto d = ParameterDate::UnmarshalJSON(v->get<std::string>());
      if (!d) {
        return Unexpected(
            errors::New(Sprintf("unable to parse date %s: %s", v->get<std::string>(), d.error().Message())));
      }
      e.Value = *d;
      break;
    }
    case ParameterType::Datetime: {
      if (!v->is_string()) return wrongKind();
      // The parser's message is passed on as it is, without the identifier, unlike in the array
      // form below.
      HY_TRY_ASSIGN(e.Value, ParameterTime::Parse(v->get<std::string>()));
      break;
    }
    case ParameterType::IntegerArray: {
      HY_TRY_ASSIGN(e.Value, elements<int64_t>(*v, id, isNumber, [](const json& x) -> Result<int64_t> {
                      return truncated(x);
                    }));
      break;
    }
    case ParameterType::NumberArray: {
      HY_TRY_ASSIGN(e.Value, elements<double>(*v, id, isNumber, [](const json& x) -> Result<double> {
                      return x.get<double>();
                    }));
      break;
    }
    case ParameterType::StringArray: {
      HY_TRY_ASSIGN(e.Value, elements<std::string>(*v, id, isString, [](const json& x) -> Result<std::string> {
                      return x.get<std::string>();
                    }));
      break;
    }
    case ParameterType::DateArray: {
      HY_TRY_ASSIGN(e.Value, elements<ParameterDate>(*v, id, isString, [&](const json& x) -> Result<ParameterDate> {
                      auto d = ParameterDate::UnmarshalJSON(x.get<std::string>());
                      if (d) return *d;
                      return Unexpected(errors::New(Sprintf("unable to parse date in %s: %s", id, d.error().Message())));
                    }));
      break;
    }
    case ParameterType::DatetimeArray: {
      HY_TRY_ASSIGN(e.Value, elements<ParameterTime>(*v, id, isString, [&](const json& x) -> Result<ParameterTime> {
                      auto t = ParameterTime::Parse(x.get<std::string>());
                      if (t) return *t;
                      return Unexpected(
                          errors::New(Sprintf("unable to parse datetime in %s: %s", id, t.error().Message())));
                    }));
      break;
    }
    case ParameterType::BooleanArray: {
      HY_TRY_ASSIGN(e.Value, elements<bool>(*v, id, isBool, [](const json& x) -> Result<bool> { return x.get<bool>(); }));
      break;
    }
  }
  return e;
}

// The loosely typed item of step one; type absent when missing or null.
struct genericParameter {
  std::string identifier;
  std::optional<ParameterType> type;
  // Points into the parsed document and owns nothing, so the document must outlive the item. Null
  // when the value is missing or JSON null.
  const json* value = nullptr;
};

Error wrongKind(const json& j, std::string_view field, std::string_view type) {
  // Callers deal with null before they get here. It has no branch of its own and would be called a
  // number.
  std::string_view kind = j.is_object()    ? "object"
                          : j.is_array()   ? "array"
                          : j.is_string()  ? "string"
                          : j.is_boolean() ? "bool"
                                           : "number";
  return errors::New(Sprintf("json: cannot unmarshal %s into %s of type %s", kind, field, type));
}

Result<std::vector<genericParameter>> decodeGeneric(const json& j) {
  std::vector<genericParameter> out;
  // A null document, a missing items key and null items all mean an empty set, not an error. The
  // last of them is what MarshalJSON writes for a set without entries.
  if (j.is_null()) return out;
  if (!j.is_object()) return Unexpected(wrongKind(j, "value", "ParameterSet"));
  auto items = j.find("items");
  if (items == j.end() || items->is_null()) return out;
  if (!items->is_array()) return Unexpected(wrongKind(*items, "ParameterSet.items", "[]genericParameter"));
  for (const json& item : *items) {
    genericParameter g;
    // A null item is not dropped: it is added with no type, and ParameterSet::UnmarshalJSON then
    // refuses the set.
    if (!item.is_null()) {
      if (!item.is_object()) return Unexpected(wrongKind(item, "ParameterSet.items", "genericParameter"));
      if (auto id = item.find("identifier"); id != item.end() && !id->is_null()) {
        if (!id->is_string()) return Unexpected(wrongKind(*id, "genericParameter.identifier", "string"));
        g.identifier = id->get<std::string>();
      }
      if (auto t = item.find("type"); t != item.end() && !t->is_null()) {
        if (!t->is_string()) return Unexpected(wrongKind(*t, "genericParameter.type", "ParameterType"));
        // An unknown type name fails here, before any value is converted. A bad type in the last
        // item is therefore reported ahead of a bad value in the first.
        HY_TRY_ASSIGN(g.type, ParameterTypeFromText(t->get<std::string>()));
      }
      if (auto v = item.find("value"); v != item.end() && !v->is_null()) g.value = &*v;
    }
    out.push_back(g);
  }
  return out;
}

template <class T, class F>
ojson listOf(const std::vector<T>& values, F each) {
  ojson out = ojson::array();
  for (const T& v : values) out.push_back(each(v));
  return out;
}

ojson valueJSON(const ParameterValue& v) {
  // MarshalJSON returns finished JSON text, quotes included. Parsing it back avoids quoting it
  // twice, and lets a time that gives null become a JSON null.
  const auto date = [](const ParameterDate& d) { return ojson::parse(d.MarshalJSON()); };
  const auto time = [](const ParameterTime& t) { return ojson::parse(t.MarshalJSON()); };
  const auto same = [](const auto& x) { return ojson(x); };
  // The numbers are positions among the alternatives of ParameterValue: scalars at 0 to 5, their
  // arrays at 6 to 11. Reordering the alternatives means renumbering the cases.
  switch (v.index()) {
    case 0: return std::get<0>(v);
    case 1: return std::get<1>(v);
    case 2: return std::get<2>(v);
    case 3: return date(std::get<3>(v));
    case 4: return time(std::get<4>(v));
    case 5: return std::get<5>(v);
    case 6: return listOf(std::get<6>(v), same);
    case 7: return listOf(std::get<7>(v), same);
    case 8: return listOf(std::get<8>(v), same);
    case 9: return listOf(std::get<9>(v), date);
    case 10: return listOf(std::get<10>(v), time);
    default: {
      ojson out = ojson::array();
      // A std::vector<bool> packs its elements, so each is taken out as a plain bool.
      for (bool b : std::get<11>(v)) out.push_back(b);
      return out;
    }
  }
}

}  // namespace

// No bounds check: t must be one of the twelve enumerators, not a number cast from outside.
std::string_view String(ParameterType t) { return kParameterTypes[static_cast<size_t>(t)]; }

Result<ParameterType> ParameterTypeFromText(std::string_view text) {
  if (auto i = MatchEnumText(text, kParameterTypes)) return static_cast<ParameterType>(*i);
  return Unexpected(errors::New(
      Sprintf("invalid Parameter type value '%s'. Allowed values are: %s", text, EnumList(kParameterTypes))));
}

std::string ParameterDate::MarshalJSON() const { return Sprintf("\"%04d-%02d-%02d\"", Year, Month, Day); }

Result<ParameterDate> ParameterDate::UnmarshalJSON(std::string_view text) {
  // Takes the bare text, without JSON quotes. Length and number of parts are tested, not the width
  // of each part, so "2024-5-001" passes and is written back as "2024-05-01".
  if (text.size() != 10) return Unexpected(errors::New(Sprintf("invalid date string '%s'", text)));
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splits at every dash, so a leading minus yields an empty first part and a fourth part in all,
  // which the count below refuses.
  for (size_t dash = text.find('-'); dash != std::string_view::npos; dash = text.find('-', start)) {
    parts.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
  parts.push_back(text.substr(start));
  if (parts.size() != 3) return Unexpected(errors::New("invalid date string"));
  ParameterDate d;
  HY_TRY_ASSIGN(d.Year, parseInt(parts[0]));
  HY_TRY_ASSIGN(d.Month, parseInt(parts[1]));
  HY_TRY_ASSIGN(d.Day, parseInt(parts[2]));
  return d;
}

std::string ParameterTime::MarshalJSON() const {
  // Parsed times lie within the years the form can hold.
  return internal::FormatRFC3339({unixSeconds, 0}).value_or("null");
}

Result<ParameterTime> ParameterTime::Parse(std::string_view text) {
  // Only a literal Z is accepted, and a fraction of a second is dropped. "2024-05-01T13:45:00Z" is
  // kept as 1714571100.
  if (auto t = internal::ParseRFC3339(text, true)) return ParameterTime{t->unixSeconds};
  // The reference parser words the failure.
  auto reference = util::ParseTime(kTimeLayout, text);
  if (!reference) return Unexpected(reference.error());
  // Reached when the reference parser takes a text that the strict reader refused. It stays
  // refused, with a message of our own.
  return Unexpected(errors::New(Sprintf("parsing time %q as %q: cannot parse", text, kTimeLayout)));
}

std::string ParameterSet::MarshalJSON() const {
  // Starts as null and becomes an array with the first push_back, so an empty set is written as
  // {"items":null}, not with an empty array.
  ojson items = nullptr;
  for (const ParameterEntry& e : Items) {
    // An ordered object keeps its keys as inserted, so the output has identifier, type and value
    // in this order.
    ojson one = ojson::object();
    one["identifier"] = e.Identifier;
    one["type"] = std::string(String(e.Type));
    one["value"] = valueJSON(e.Value);
    items.push_back(std::move(one));
  }
  ojson out = ojson::object();
  out["items"] = std::move(items);
  return util::MarshalJSON(out);
}

Status ParameterSet::UnmarshalJSON(std::string_view text) {
  // Must stay alive until the loop is done, since the generic items point into it.
  HY_TRY_ASSIGN(json j, util::ParseJSON(text));
  HY_TRY_ASSIGN(std::vector<genericParameter> generic, decodeGeneric(j));
  for (const genericParameter& g : generic) {
    if (!g.type) return Unexpected(errors::New("unable to unmarshal"));
    HY_TRY_ASSIGN(ParameterEntry e, typed(g.identifier, *g.type, g.value));
    // Entries are appended to what Items already holds, and those before a failing one stay, so
    // start from an empty set and use it only on success.
    Items.push_back(std::move(e));
  }
  return Ok();
}

}  // namespace halyard::parameters
