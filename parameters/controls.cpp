#include "parameters/controls.h"

#include <array>
#include <cctype>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "parameters/enum_text.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace halyard::parameters {

namespace {

constexpr std::array<std::string_view, 9> kControlTypes = {
    "checkbox", "number", "slider", "datepicker", "datetimepicker", "textinput", "radioinput", "select", "error"};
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

Status readInt(const json& object, const char* key, std::string_view field, int64_t& out) {
  const json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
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

// Exactly n decimal digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 with a zone designator: 2006-01-02T15:04:05(.frac)?(Z|+hh:mm).
std::optional<Time> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  Time t;
  t.unixSeconds = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace

std::string_view String(ControlType t) { return kControlTypes[static_cast<size_t>(t)]; }
std::string_view String(ErrorType t) { return kErrorTypes[static_cast<size_t>(t)]; }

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

Result<std::string> Time::MarshalJSON() const {
  const int64_t local = unixSeconds + offsetSeconds;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return Unexpected(errors::New("Time.MarshalJSON: year outside of range [0,9999]"));
  std::string zone = "Z";
  if (offsetSeconds != 0) {
    const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    zone = Sprintf("%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  }
  return Sprintf("\"%04d-%02d-%02dT%02d:%02d:%02d%s\"", year, static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), rest / 3600, (rest % 3600) / 60, rest % 60, zone);
}

Status Time::UnmarshalJSON(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  if (raw.empty() || raw == "null") return Ok();
  if (auto t = parseRFC3339(raw)) {
    *this = *t;
    return Ok();
  }
  // The reference parser words the failure; it rejects everything the
  // parser above rejects within its range.
  auto reference = util::ParseTime(util::kRFC3339, raw);
  if (!reference) return Unexpected(reference.error());
  return Unexpected(errors::New(Sprintf("parsing time %q as %q: cannot parse", raw, util::kRFC3339)));
}

Result<std::string> MarshalControls(const Controls& c) {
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
    if (p.Value) one["value"] = ojson::parse(*p.Value);
    if (p.Details) {
      one["errorDetails"] = ojson{{"errorType", std::string(String(p.Details->errorType))},
                                  {"message", p.Details->message}};
    }
    params.push_back(std::move(one));
  }
  HY_TRY_ASSIGN(std::string generated, c.Generated.MarshalJSON());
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
  if (auto it = j.find("generated"); it != j.end()) {
    HY_TRY(c.Generated.UnmarshalJSON(it->is_string() ? it->get<std::string>() : it->dump()));
  }
  return c;
}

}  // namespace halyard::parameters
