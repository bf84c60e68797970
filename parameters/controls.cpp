/*
 * Converts controls between their structs and JSON text. Reading parses the text into a tree and
 * walks it with small typed readers, which leave the target alone for a missing or null member and
 * name the field in a failure; the first failure ends the decoding. Writing builds an ordered tree
 * for the parameters and joins the outer object around it as text. Enumerations pass through two
 * tables indexed by the enumerator's number, and the generated time goes through the methods of
 * Time in both directions.
 */
#include "parameters/controls.h"

#include <array>

#include "parameters/enum_text.h"
#include "parameters/internal/rfc3339.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::parameters {

namespace {

// Indexed by the number of the ControlType, so the order must follow the enumeration: Slider is 2
// and gives "slider". Refusal messages list the values in this order too.
constexpr std::array<std::string_view, 9> kControlTypes = {
    "checkbox", "number", "slider", "datepicker", "datetimepicker", "textinput", "radioinput", "select", "error"};
// Indexed by ErrorType in the same way. The mixed case matters for writing, while reading ignores
// it.
constexpr std::array<std::string_view, 4> kErrorTypes = {"inputTypeNotSupported", "invalidDatetimeFormat",
                                                         "invalidDateFormat", "ValueTypeDoesNotMatch"};

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The decoder's own name for the kind of a JSON value.
std::string_view kindName(const json& j) {
  if (j.is_object()) return "object";
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return "null";
}

Error wrongKind(const json& j, std::string_view field, std::string_view type) {
  return errors::New(Sprintf("json: cannot unmarshal %s into %s of type %s", kindName(j), field, type));
}

// Members that are missing or null keep their zero value, as the file's
// writer leaves empty ones out.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Success does not mean that out was written: a caller that must tell a missing member from a zero
// has to look itself.
Status readInt(const json& object, const char* key, std::string_view field, int64_t& out) {
  const json* v = member(object, key);
  if (v == nullptr) return Ok();
  // The unsigned check comes before the conversion, which would turn 9223372036854775808 into a
  // negative number. A value written as 1.0 is refused as well, since the library holds it as a
  // floating-point number.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
    // A number of the wrong sort is quoted in the message, as in "number 1.5"; other kinds are
    // only named.
    if (v->is_number()) return Unexpected(errors::New(Sprintf("json: cannot unmarshal number %s into %s of type int64", v->dump(), field)));
    return Unexpected(wrongKind(*v, field, "int64"));
  }
  out = v->get<int64_t>();
  return Ok();
}

Status readString(const json& object, const char* key, std::string_view field, std::string& out) {
  const json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Unexpected(wrongKind(*v, field, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status readBool(const json& object, const char* key, std::string_view field, bool& out) {
  const json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return Unexpected(wrongKind(*v, field, "bool"));
  out = v->get<bool>();
  return Ok();
}

// A null list entry gives a default parameter, not a failure. Members are read in the order below,
// so when several are bad the first in this order is reported, wherever it stands in the text.
Result<Parameter> readParameter(const json& j) {
  Parameter p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Unexpected(wrongKind(j, "Controls.parameters", "Parameter"));
  HY_TRY(readString(j, "name", "Parameter.name", p.Name));
  if (const json* t = member(j, "type")) {
    if (!t->is_string()) return Unexpected(wrongKind(*t, "Parameter.type", "ControlType"));
    HY_TRY_ASSIGN(p.Type, ControlTypeFromText(t->get<std::string>()));
  }
  HY_TRY(readString(j, "label", "Parameter.label", p.Label));
  HY_TRY(readInt(j, "min", "Parameter.min", p.Min));
  HY_TRY(readInt(j, "max", "Parameter.max", p.Max));
  HY_TRY(readInt(j, "step", "Parameter.step", p.Step));
  HY_TRY(readBool(j, "multiple", "Parameter.multiple", p.Multiple));
  // Takes a value of whatever JSON kind and keeps it as text. A null does not get here, as member
  // reports it as absent.
  if (const json* v = member(j, "value")) p.Value = util::MarshalJSON(*v);
  if (const json* d = member(j, "errorDetails")) {
    if (!d->is_object()) return Unexpected(wrongKind(*d, "Parameter.errorDetails", "ErrorDetails"));
    ErrorDetails details;
    if (const json* t = member(*d, "errorType")) {
      if (!t->is_string()) return Unexpected(wrongKind(*t, "ErrorDetails.errorType", "ErrorType"));
      HY_TRY_ASSIGN(details.errorType, ErrorTypeFromText(t->get<std::string>()));
    }
    HY_TRY(readString(*d, "message", "ErrorDetails.message", details.message));
    p.Details = std::move(details);
  }
  return p;
}

}  // namespace

// The index is not checked, so t must be one of the declared enumerators.
std::string_view String(ControlType t) { return kControlTypes[static_cast<size_t>(t)]; }
std::string_view String(ErrorType t) { return kErrorTypes[static_cast<size_t>(t)]; }

// The position of the match is the enumerator's number: "SLIDER" matches entry 2 and becomes
// ControlType::Slider.
Result<ControlType> ControlTypeFromText(std::string_view text) {
  if (auto i = MatchEnumText(text, kControlTypes)) return static_cast<ControlType>(*i);
  return Unexpected(errors::New(
      Sprintf("invalid Control Type value '%s'. Allowed values are %s", text, EnumList(kControlTypes))));
}

Result<ErrorType> ErrorTypeFromText(std::string_view text) {
  if (auto i = MatchEnumText(text, kErrorTypes)) return static_cast<ErrorType>(*i);
  return Unexpected(
      errors::New(Sprintf("invalid Error Type value '%s'. Allowed values are %s", text, EnumList(kErrorTypes))));
}

// The formatted text already carries its double quotes, so callers can place it in JSON as it is.
Result<std::string> Time::MarshalJSON() const {
  auto text = internal::FormatRFC3339({unixSeconds, offsetSeconds});
  if (!text) return Unexpected(errors::New("Time.MarshalJSON: year outside of range [0,9999]"));
  return *text;
}

// Both fields are assigned only after a successful parse, so a failure leaves the earlier time in
// place.
Status Time::UnmarshalJSON(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  // Tested after the quotes are gone, so a quoted null counts as null and a text of nothing but
  // quotes as empty.
  if (raw.empty() || raw == "null") return Ok();
  if (auto t = internal::ParseRFC3339(raw, false)) {
    unixSeconds = t->unixSeconds;
    offsetSeconds = t->offsetSeconds;
    return Ok();
  }
  // The reference parser words the failure; it rejects everything the
  // parser above rejects within its range.
  auto reference = util::ParseTime(util::kRFC3339, raw);
  if (!reference) return Unexpected(reference.error());
  // Reached when the reference parser accepts what the first one refused; the text is still
  // refused, with a message built here.
  return Unexpected(errors::New(Sprintf("parsing time %q as %q: cannot parse", raw, util::kRFC3339)));
}

Result<std::string> MarshalControls(const Controls& c) {
  // Starts as null and becomes an array with the first push_back, which is why an empty list is
  // written as null.
  ojson params = nullptr;
  for (const Parameter& p : c.Parameters) {
    ojson one = ojson::object();
    one["name"] = p.Name;
    one["type"] = std::string(String(p.Type));
    if (!p.Label.empty()) one["label"] = p.Label;
    if (p.Min != 0) one["min"] = p.Min;
    if (p.Max != 0) one["max"] = p.Max;
    if (p.Step != 0) one["step"] = p.Step;
    if (p.Multiple) one["multiple"] = true;
    // Value must hold valid JSON, as this parse throws on anything else. Parsing nests it as a
    // value; assigning the text directly would write a quoted string.
    if (p.Value) one["value"] = ojson::parse(*p.Value);
    if (p.Details) {
      one["errorDetails"] = ojson{{"errorType", std::string(String(p.Details->errorType))},
                                  {"message", p.Details->message}};
    }
    params.push_back(std::move(one));
  }
  HY_TRY_ASSIGN(std::string generated, c.Generated.MarshalJSON());
  // The time is already JSON text, so the outer object is joined by hand instead of going through
  // the tree.
  std::string out = "{\"version\":" + std::to_string(c.Version) + ",\"parameters\":" + util::MarshalJSON(params) +
                    ",\"generated\":" + generated + "}";
  return out;
}

Result<Controls> UnmarshalControls(std::string_view text) {
  HY_TRY_ASSIGN(json j, util::ParseJSON(text));
  Controls c;
  if (j.is_null()) return c;
  if (!j.is_object()) return Unexpected(wrongKind(j, "value", "Controls"));
  HY_TRY(readInt(j, "version", "Controls.version", c.Version));
  if (const json* list = member(j, "parameters")) {
    if (!list->is_array()) return Unexpected(wrongKind(*list, "Controls.parameters", "[]Parameter"));
    c.Parameters.reserve(list->size());
    for (const json& item : *list) {
      HY_TRY_ASSIGN(Parameter p, readParameter(item));
      c.Parameters.push_back(std::move(p));
    }
  }
  // Looked up without member, so a null arrives at the time reader as the text null and keeps the
  // zero time. Other kinds go in as their JSON text and fail there: 12 is reported as a time that
  // cannot be parsed.
  if (auto it = j.find("generated"); it != j.end()) {
    HY_TRY(c.Generated.UnmarshalJSON(it->is_string() ? it->get<std::string>() : it->dump()));
  }
  return c;
}

}  // namespace halyard::parameters
