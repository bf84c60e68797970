/*
 * Converts nullable column values to and from their database and JSON forms. Going out, a value
 * without Valid becomes NULL or null whatever its value field holds; coming in, the value and the
 * flag are set together, except that NullBool keeps its old value on a JSON null. The variant key
 * and id types reuse the string and integer decoding, so they share its rules and error texts. A
 * small direction type at the end maps its number to an SQL keyword.
 */
#include "store/null_types.h"

#include <limits>

#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::store {

namespace {

// The kind names the decoding errors print.
std::string KindName(const nlohmann::json& j) {
  // Integers are reported as float64 too, since the name is the same for every JSON number.
  if (j.is_number()) return "float64";
  if (j.is_boolean()) return "bool";
  if (j.is_string()) return "string";
  // Arrays, objects and null end up with an empty name; both callers deal with null before they
  // ask for one.
  return "";
}

std::string GoJSONType(const nlohmann::json& j) {
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "number";
}

Result<int64_t> DecodeInt(std::string_view text) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(text));
  if (j.is_number_integer()) {
    // The parser holds a non-negative integer as unsigned, and one above the signed maximum would
    // turn negative in the conversion below. So 9223372036854775807 passes and 9223372036854775808
    // is refused.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Unexpected(Errorf("json: cannot unmarshal number %s into Go value of type int64", std::string(text)));
    }
    return j.get<int64_t>();
  }
  // Numbers the parser holds as floating point end here, even when their value is whole: 1.0 and
  // 1e3 are refused while 1 is accepted.
  if (j.is_number()) {
    return Unexpected(Errorf("json: cannot unmarshal number %s into Go value of type int64", std::string(text)));
  }
  return Unexpected(Errorf("json: cannot unmarshal %s into Go value of type int64", GoJSONType(j)));
}

Result<double> DecodeFloat(std::string_view text) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(text));
  // Integers are accepted as well, so 3 decodes to 3.0.
  if (j.is_number()) return j.get<double>();
  return Unexpected(Errorf("json: cannot unmarshal %s into Go value of type float64", GoJSONType(j)));
}

Result<NullString> DecodeNullString(std::string_view json) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  if (j.is_null()) return NullString{};
  if (!j.is_string()) return Unexpected(Errorf("Type %v can't be decoded to NullString", KindName(j)));
  return NullString{j.get<std::string>(), true};
}

}  // namespace

// Valid alone decides: a valid empty string goes out as empty text, not as NULL.
Result<SqlValue> NullString::Value() const { return Valid ? SqlValue::Text(String) : SqlValue::Null(); }
Status NullString::Scan(const SqlValue& v) {
  if (v.IsNull()) {
    *this = NullString{};
    return Ok();
  }
  // Converted into a local first, so a value that cannot become text leaves both String and Valid
  // as they were.
  HY_TRY_ASSIGN(std::string s, internal::ToText(v));
  String = std::move(s);
  Valid = true;
  return Ok();
}
Status NullString::Scan(SqlValue&& v) {
  // Only text and blobs can have their contents moved out. Everything else, NULL included, goes to
  // the copying overload, which resets on NULL and converts the rest.
  if (v.kind() != SqlValue::Kind::Text && v.kind() != SqlValue::Kind::Blob) {
    return Scan(static_cast<const SqlValue&>(v));
  }
  String = v.TakeText();
  Valid = true;
  return Ok();
}
std::string NullString::MarshalJSON() const { return Valid ? util::JSONQuote(String) : "null"; }
Status NullString::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(*this, DecodeNullString(json));
  return Ok();
}
Status NullString::UnmarshalText(std::string_view text) {
  String = std::string(text);
  Valid = true;
  return Ok();
}
NullString NewNullString(std::string s, bool valid) { return NullString{std::move(s), valid}; }

Result<SqlValue> NullInt64::Value() const { return Valid ? SqlValue::Int(Int64) : SqlValue::Null(); }
Status NullInt64::Scan(const SqlValue& v) {
  if (v.IsNull()) {
    *this = NullInt64{};
    return Ok();
  }
  HY_TRY_ASSIGN(Int64, internal::ParseInt(v, "int64"));
  Valid = true;
  return Ok();
}
std::string NullInt64::MarshalJSON() const { return Valid ? std::to_string(Int64) : "null"; }
Status NullInt64::UnmarshalJSON(std::string_view json) {
  if (json == "null") {
    *this = NullInt64{};
    return Ok();
  }
  auto n = DecodeInt(json);
  // Wraps the decoder's message with the input as given: the JSON string "5" gives Can't decode
  // '"5"' to NullInt64: json: cannot unmarshal string into Go value of type int64.
  if (!n) return Unexpected(Errorf("Can't decode '%s' to NullInt64: %s", std::string(json), n.error().Message()));
  *this = NullInt64{*n, true};
  return Ok();
}

Result<SqlValue> NullFloat64::Value() const { return Valid ? SqlValue::Float(Float64) : SqlValue::Null(); }
Status NullFloat64::Scan(const SqlValue& v) {
  if (v.IsNull()) {
    *this = NullFloat64{};
    return Ok();
  }
  HY_TRY_ASSIGN(Float64, internal::ParseFloat(v));
  Valid = true;
  return Ok();
}
std::string NullFloat64::MarshalJSON() const { return Valid ? util::FormatJSONFloat(Float64) : "null"; }
Status NullFloat64::UnmarshalJSON(std::string_view json) {
  if (json == "null") {
    *this = NullFloat64{};
    return Ok();
  }
  auto f = DecodeFloat(json);
  // Here it is mostly the kind that can be wrong: true fails with cannot unmarshal bool, while a
  // whole number passes.
  if (!f) return Unexpected(Errorf("Can't decode '%s' to NullFloat64: %s", std::string(json), f.error().Message()));
  *this = NullFloat64{*f, true};
  return Ok();
}

Result<SqlValue> NullBool::Value() const { return Valid ? SqlValue::Bool(Bool) : SqlValue::Null(); }
Status NullBool::Scan(const SqlValue& v) {
  if (v.kind() == SqlValue::Kind::Bool) {
    *this = NullBool{v.AsBool(), true};
  } else {
    *this = NullBool{};
  }
  return Ok();
}
std::string NullBool::MarshalJSON() const { return Valid ? (Bool ? "true" : "false") : "null"; }
Status NullBool::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  if (j.is_null()) {
    // Bool keeps its old value, so a valid true decoded from null becomes true with Valid off.
    // That is not equal to a default NullBool, because operator== compares both fields.
    Valid = false;
    return Ok();
  }
  if (!j.is_boolean()) return Unexpected(Errorf("type %v cannot be decoded to NullBool", KindName(j)));
  *this = NullBool{j.get<bool>(), true};
  return Ok();
}

Result<SqlValue> NullTime::Value() const { return Valid ? SqlValue::Time(Time) : SqlValue::Null(); }
Status NullTime::Scan(const SqlValue& v) {
  if (v.kind() == SqlValue::Kind::Time) {
    *this = NullTime{v.AsTime(), true};
  } else {
    *this = NullTime{};
  }
  return Ok();
}
std::string NullTime::MarshalJSON() const {
  if (!Valid) return "null";
  return "\"" + util::FormatTime(Time, util::kRFC3339Nano, true) + "\"";
}
Status NullTime::UnmarshalJSON(std::string_view json) {
  if (json == "null") {
    *this = NullTime{};
    return Ok();
  }
  // Parsed as JSON first, so the quotes are removed and escapes resolved before the time parser
  // sees the text.
  HY_TRY_ASSIGN(auto j, util::ParseJSON(json));
  // Numbers, booleans, arrays and objects stop here; a string that is not an RFC 3339 time fails
  // in the parser below with that parser's error.
  if (!j.is_string()) return Unexpected(errors::New("Time.UnmarshalJSON: input is not a JSON string"));
  HY_TRY_ASSIGN(auto t, util::ParseTime(util::kRFC3339, j.get<std::string>()));
  *this = NullTime{t, true};
  return Ok();
}
NullTime NewNullTime(TimePoint t, bool valid) { return NullTime{t, valid}; }

Result<SqlValue> NullVariantKey::Value() const { return Valid ? SqlValue::Text(Key.String()) : SqlValue::Null(); }
Status NullVariantKey::Scan(const SqlValue& v) {
  // Read through NullString, so a NULL column gives a key built from the empty string with Valid
  // off, and other column kinds convert to text as they do there.
  NullString s;
  HY_TRY(s.Scan(v));
  *this = NullVariantKey{storetypes::VariantKey(std::move(s.String)), s.Valid};
  return Ok();
}
std::string NullVariantKey::MarshalJSON() const { return Valid ? util::JSONQuote(Key.String()) : "null"; }
Status NullVariantKey::UnmarshalJSON(std::string_view json) {
  // The shared decoder names NullString in its error, so a number given for a key is reported
  // under that type's name.
  HY_TRY_ASSIGN(auto s, DecodeNullString(json));
  *this = NullVariantKey{storetypes::VariantKey(std::move(s.String)), s.Valid};
  return Ok();
}

Result<SqlValue> NullVariantId::Value() const { return Valid ? SqlValue::Int(Id.Int64()) : SqlValue::Null(); }
Status NullVariantId::Scan(const SqlValue& v) {
  NullInt64 n;
  HY_TRY(n.Scan(v));
  *this = NullVariantId{storetypes::VariantId(n.Int64), n.Valid};
  return Ok();
}
std::string NullVariantId::MarshalJSON() const { return Valid ? std::to_string(Id.Int64()) : "null"; }
Status NullVariantId::UnmarshalJSON(std::string_view json) {
  // Goes through NullInt64, so the range check is the same and a bad id is reported as a NullInt64
  // failure. JSON null gives id 0 with Valid off.
  NullInt64 n;
  HY_TRY(n.UnmarshalJSON(json));
  *this = NullVariantId{storetypes::VariantId(n.Int64), n.Valid};
  return Ok();
}

// Only 1 and 2 have a keyword. The default 0 and any other number, such as 3, give an empty text,
// so a caller building SQL has to expect no direction at all.
std::string Order::String() const {
  if (*this == OrderDescending) return "DESC";
  if (*this == OrderAscending) return "ASC";
  return "";
}

}  // namespace halyard::store
