/*
 * Converts the API's value types to and from JSON, chiefly nullable wrappers that pair a value
 * with a Valid flag. Shared helpers decode integers, quoted integers, times and principal GUIDs,
 * and the types add their own null handling and error wording around them. Most nullable decoders
 * reset themselves first and set Valid last, so a failed decode leaves null and not the earlier
 * value. The functions at the end convert between the API's GUID types and those of the store.
 */
#include "api/apitypes/apitypes.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>

#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apitypes {
namespace {

// Year 1 is outside the range that decodeTime accepts, so this exact text is treated as a special
// value in both directions.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The type word of a JSON value as the messages name it.
std::string typeWord(const nlohmann::json& j) {
  // Null, arrays and objects fall through to the empty word. The callers deal with null before
  // they ask.
  if (j.is_number()) return "float64";
  if (j.is_boolean()) return "bool";
  if (j.is_string()) return "string";
  return "";
}

// A JSON number that is an integer within [lo, hi].
template <class T>
Result<T> decodeInteger(std::string_view json, std::string_view typeName) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Errorf("Can't decode '%s' to %s: %s", json, typeName, why));
  };
  auto j = util::ParseJSON(json);
  if (!j) return fail(j.error().Message());
  if (!j->is_number()) return fail("not a JSON number");
  // The test is on how the number is written, not on its value: 1.0 and 1e2 are held as floats and
  // refused, although both are whole.
  if (j->is_number_float()) return fail("not an integer");
  // Non-negative integers are parsed as unsigned and must be compared as such, because casting a
  // value above the int64 maximum first could make it negative and let it pass. For int32,
  // 3000000000 is above 2147483647 and is refused.
  if (j->is_number_unsigned()) {
    uint64_t u = j->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail("value out of range");
    return static_cast<T>(u);
  }
  int64_t v = j->get<int64_t>();
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return fail("value out of range");
  return static_cast<T>(v);
}

// Base-10 digits with an optional sign, nothing else.
Result<int64_t> parseDecimal(std::string_view s) {
  // std::from_chars accepts a minus but not a plus, so a leading plus is cut off: "+42" gives 42.
  std::string_view text = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  // from_chars stops quietly at the first character that is not a digit, so without this test
  // "12x" would be read as 12.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", s));
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // With the digits already checked, what can still fail is the size, for example
  // 9223372036854775808, one above the int64 maximum.
  if (ec != std::errc()) return std::unexpected(Errorf("strconv.ParseInt: parsing %q: value out of range", s));
  return v;
}

Result<util::TimePoint> decodeTime(std::string_view json) {
  auto j = util::ParseJSON(json);
  if (!j) return std::unexpected(j.error());
  if (!j->is_string()) return std::unexpected(errors::New("Time.UnmarshalJSON: input is not a JSON string"));
  std::string text = j->get<std::string>();
  // The zero instant is the default TimePoint; other years outside what a
  // nanosecond clock holds are refused rather than wrapped.
  if (text == kZeroTime) return util::TimePoint{};
  HY_TRY_ASSIGN(auto t, util::ParseTime(util::kRFC3339, text));
  // The time has been parsed by now, so the first four characters are the year. Whole years are
  // tested: int64 nanoseconds counted from 1970 run from September 1677 to April 2262, so those
  // two partial years are refused as well.
  int year = 0;
  std::from_chars(text.data(), text.data() + std::min<size_t>(4, text.size()), year);
  if (year < 1678 || year > 2261) return std::unexpected(Errorf("parsing time %q: year out of range", text));
  return t;
}

// Mirrors decodeTime: the default TimePoint is written as the year 1 text, which decodeTime turns
// back into the default. The result is already quoted as JSON.
std::string formatTime(util::TimePoint t, std::string_view layout) {
  if (t == util::TimePoint{}) return util::JSONQuote(kZeroTime);
  return util::JSONQuote(util::FormatTime(t, layout, true));
}

}  // namespace

std::string Time::MarshalJSON() const { return formatTime(T, util::kRFC3339); }
Status Time::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(T, decodeTime(json));
  return {};
}

// Inside this class Time names the member, so the wrapper type needs its namespace in front.
std::string NullTime::MarshalJSON() const { return Valid ? apitypes::Time{Time}.MarshalJSON() : "null"; }
// The null test compares the raw text, so json must be the bare value without spaces around it.
Status NullTime::UnmarshalJSON(std::string_view json) {
  *this = {};
  if (json == "null") return {};
  HY_TRY_ASSIGN(Time, decodeTime(json));
  Valid = true;
  return {};
}

// Differs from NullTime only in the layout it writes, which keeps fractions of a second. Reading
// is left to the NullTime member.
std::string NullNanoTime::MarshalJSON() const {
  if (!NullTime.Valid) return "null";
  return formatTime(NullTime.Time, util::kRFC3339Nano);
}
Status NullNanoTime::UnmarshalJSON(std::string_view json) { return NullTime.UnmarshalJSON(json); }

std::string NullInt32::MarshalJSON() const { return Valid ? std::to_string(Int32) : "null"; }
Status NullInt32::UnmarshalJSON(std::string_view json) {
  *this = {};
  if (json == "null") return {};
  HY_TRY_ASSIGN(Int32, decodeInteger<int32_t>(json, "int32"));
  Valid = true;
  return {};
}

std::string NullInt64::MarshalJSON() const { return Valid ? std::to_string(Int64) : "null"; }
Status NullInt64::UnmarshalJSON(std::string_view json) {
  *this = {};
  if (json == "null") return {};
  HY_TRY_ASSIGN(Int64, decodeInteger<int64_t>(json, "int64"));
  Valid = true;
  return {};
}

namespace {

// Accepts a quoted integer such as "42" and refuses the bare number 42. The quotes keep large
// values exact for readers that hold numbers as doubles, which are exact only up to
// 9007199254740992.
Result<int64_t> decodeInt64Str(std::string_view json, std::string_view typeName) {
  auto j = util::ParseJSON(json);
  if (!j) return std::unexpected(Errorf("Can't decode '%s' to %s: %s", json, typeName, j.error().Message()));
  if (!j->is_string()) {
    return std::unexpected(Errorf("Can't decode '%s' to %s: %s", json, typeName, "not a JSON string"));
  }
  std::string s = j->get<std::string>();
  auto v = parseDecimal(s);
  // Quotes the decoded text s, while the failures above quote the raw JSON.
  if (!v) return std::unexpected(Errorf("Can't decode '%s' to %s: %s", s, typeName, v.error().Message()));
  return *v;
}

}  // namespace

std::string Int64Str::MarshalJSON() const { return "\"" + std::to_string(V) + "\""; }
Status Int64Str::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(V, decodeInt64Str(json, "Int64Str"));
  return {};
}

std::string NullInt64Str::MarshalJSON() const { return Valid ? Int64Str.MarshalJSON() : "null"; }
Status NullInt64Str::UnmarshalJSON(std::string_view json) {
  *this = {};
  if (json == "null") return {};
  HY_TRY_ASSIGN(Int64Str.V, decodeInt64Str(json, "NullInt64Str"));
  Valid = true;
  return {};
}

// Returns a Result, unlike its neighbours, because NaN and the infinities have no JSON form. A
// null value never fails, whatever Float64 holds.
Result<std::string> NullFloat64::MarshalJSON() const {
  if (!Valid) return std::string("null");
  if (!std::isfinite(Float64)) {
    return std::unexpected(Errorf("json: unsupported value: %s", util::FormatJSONFloat(Float64)));
  }
  return util::FormatJSONFloat(Float64);
}
Status NullFloat64::UnmarshalJSON(std::string_view json) {
  *this = {};
  if (json == "null") return {};
  auto j = util::ParseJSON(json);
  if (!j || !j->is_number()) {
    return std::unexpected(Errorf("Can't decode '%s' to NullFloat64: %s", json,
                                  j ? std::string("not a JSON number") : j.error().Message()));
  }
  // Integers are accepted too, so 3 is read as 3.0.
  Float64 = j->get<double>();
  Valid = true;
  return {};
}

std::string NullString::MarshalJSON() const { return Valid ? util::JSONQuote(String) : "null"; }
Status NullString::UnmarshalJSON(std::string_view json) {
  *this = {};
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  if (j.is_null()) return {};
  if (!j.is_string()) return std::unexpected(Errorf("Type %v can't be decoded to NullString", typeWord(j)));
  String = j.get<std::string>();
  Valid = true;
  return {};
}
// Plain text has no null, so an empty text gives a valid empty string.
void NullString::UnmarshalText(std::string_view text) { *this = {std::string(text), true}; }

std::string NullBool::MarshalJSON() const { return Valid ? (Bool ? "true" : "false") : "null"; }
// Nothing is reset first here. A failed decode keeps the old state, and null clears Valid but
// leaves Bool as it was, so Bool has meaning only while Valid is true.
Status NullBool::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  if (j.is_null()) {
    Valid = false;
    return {};
  }
  if (!j.is_boolean()) return std::unexpected(Errorf("type %v cannot be decoded to NullBool", typeWord(j)));
  Bool = j.get<bool>();
  Valid = true;
  return {};
}

// Data is JSON text and is inserted without quoting, so it must already be valid JSON. An empty
// Type makes the whole value null, whatever Data holds.
std::string NullGeneric::MarshalJSON() const {
  if (Type.empty()) return "null";
  return "{\"data\":" + (Data.empty() ? std::string("null") : Data) + ",\"type\":" + util::JSONQuote(Type) + "}";
}
Status NullGeneric::UnmarshalJSON(std::string_view json) {
  *this = {};
  if (json == "null") return {};
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  if (!j.is_object()) return std::unexpected(errors::New("json: cannot unmarshal non-object into generic"));
  std::string shown = util::MarshalJSON(j);
  if (!j.contains("type")) {
    return std::unexpected(Errorf("failed to unmarshal non-null generic with missing type name: %v", shown));
  }
  // The member must be present but may be null: {"type":"t","data":null} is accepted and Data
  // becomes the text null.
  if (!j.contains("data")) {
    return std::unexpected(Errorf("failed to unmarshal non-null generic with missing data: %v", shown));
  }
  if (!j["type"].is_string()) {
    return std::unexpected(Errorf("failed to unmarshal non-null generic with non-string type name: %v", shown));
  }
  Type = j["type"].get<std::string>();
  // Data is written out again from the parsed value, so the spacing of the input is not kept.
  Data = util::MarshalJSON(j["data"]);
  return {};
}

std::string GUID::MarshalJSON() const { return util::JSONQuote(G.String()); }
Status GUID::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  if (!j.is_string()) return std::unexpected(errors::New("GUID.UnmarshalJSON: input is not a JSON string"));
  HY_TRY_ASSIGN(G, store::GUIDFromString(j.get<std::string>()));
  return {};
}

std::string NullGUID::MarshalJSON() const { return Valid ? util::JSONQuote(GUID.String()) : "null"; }
Status NullGUID::UnmarshalJSON(std::string_view json) {
  *this = {};
  if (json == "null") return {};
  std::string_view text = json;
  // Takes the quotes off by position, without a JSON parse, so escapes are not decoded. Text that
  // does not start with a quote, and a lone quote, go to GUIDFromString unchanged.
  if (text.size() > 1 && text.front() == '"') text = text.substr(1, text.size() - 2);
  HY_TRY_ASSIGN(GUID, store::GUIDFromString(text));
  Valid = true;
  return {};
}

namespace {

// The object's member "guid" (absent leaves g), as a JSON string GUID.
Status principalGuid(const nlohmann::json& j, store::GUID& g) {
  if (!j.contains("guid")) return {};
  if (!j["guid"].is_string()) return std::unexpected(errors::New("guid: not a JSON string"));
  HY_TRY_ASSIGN(g, store::GUIDFromString(j["guid"].get<std::string>()));
  return {};
}

}  // namespace

std::string SelectedPrincipal::MarshalJSON() const { return "{\"guid\":" + util::JSONQuote(Guid.String()) + "}"; }
// An object without "guid" is accepted and leaves Guid at its previous value.
Status SelectedPrincipal::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  if (!j.is_object()) return std::unexpected(errors::New("SelectedPrincipal: not a JSON object"));
  return principalGuid(j, Guid);
}

std::string AppPrincipal::MarshalJSON() const {
  std::string out = "{\"guid\":" + util::JSONQuote(SelectedPrincipal.Guid.String()) +
                    ",\"app_role\":" + util::JSONQuote(Role);
  // Left out when false. A reader must therefore start from a fresh record, since decoding leaves
  // SendEmail untouched when the member is absent.
  if (SendEmail) out += ",\"send_email\":true";
  return out + "}";
}
Status AppPrincipal::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  if (!j.is_object()) return std::unexpected(errors::New("AppPrincipal: not a JSON object"));
  // Members are stored one after another, so a bad "send_email" is reported after the GUID and
  // Role have already changed. A caller that needs the old values on failure has to decode into a
  // copy.
  HY_TRY(principalGuid(j, SelectedPrincipal.Guid));
  if (j.contains("app_role")) {
    if (!j["app_role"].is_string()) return std::unexpected(errors::New("app_role: not a JSON string"));
    Role = j["app_role"].get<std::string>();
  }
  if (j.contains("send_email")) {
    if (!j["send_email"].is_boolean()) return std::unexpected(errors::New("send_email: not a JSON boolean"));
    SendEmail = j["send_email"].get<bool>();
  }
  return {};
}

GUID NewGUIDFromStoreGUID(const store::GUID& g) { return GUID{g}; }
store::GUID NewStoreGUID(const GUID& g) { return g.G; }
// The nil GUID stands for null, so it gives an invalid NullGUID.
NullGUID NewNullGUIDFromStoreGUID(const store::GUID& g) { return NullGUID{g, !g.IsNil()}; }
// Validity again follows from the GUID not being nil. The Valid flag of g is not read.
NullGUID NewNullGUIDFromStoreNullGUID(const store::NullGUID& g) { return NullGUID{g.GUID, !g.GUID.IsNil()}; }
GUID NewGUIDFromStringOrNil(std::string_view text) { return GUID{store::GUIDFromStringOrNil(text)}; }

}  // namespace halyard::api::apitypes
