/*
 * Converts store records to JSON text and back by walking their field lists, so most records need
 * no converter of their own. For writing, appendFields puts a comma before each member, encode
 * picks the form of a value from its type and recurses into nested records, and object drops the
 * first comma and adds the braces. For reading, decodeRecord fills a copy field by field through
 * decode and hands it over once the walk has succeeded. The exported functions are thin wrappers,
 * some of which append members that are not in the record's field list.
 */
#include "api/apps/v0/record_json.h"

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/record_fields.h"
#include "util/timefmt.h"

namespace halyard::api::apps::v0 {
namespace {

using nlohmann::json;

// The return type must be exactly std::string. A type whose MarshalJSON returns anything else does
// not match and falls through to the later branches of encode.
template <class T>
concept selfEncoding = requires(const T& t) {
  { t.MarshalJSON() } -> std::same_as<std::string>;
};

// These traits recognise a wrapper whatever it holds. They match the bare type only, which is what
// encode and emptyValue deduce from their const reference parameters.
template <class T>
struct isSharedPtr : std::false_type {};
template <class T>
struct isSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

// Declared ahead because encode and appendFields call each other. The default for byColumn stands
// here and must not be repeated at the definition.
template <class Rec>
void appendFields(std::string& out, const Rec& rec, bool byColumn = false);
std::string object(const std::string& members);

// The first matching branch wins, so their order is part of the format: a type with both Int64()
// and String() is written as a number, and one with both MarshalJSON() and String() writes itself.
// The type alone decides; the value matters only within a branch.
template <class T>
std::string encode(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return util::JSONQuote(v);
  } else if constexpr (std::is_same_v<T, util::TimePoint>) {
    // A time never set is written as the zero time of the wire format.
    if (v == util::TimePoint{}) return "\"0001-01-01T00:00:00Z\"";
    return util::JSONQuote(util::FormatTime(v, util::kRFC3339Nano, true));
  } else if constexpr (std::is_same_v<T, worker::apptypes::AppMode>) {
    return std::to_string(v.Number());
  } else if constexpr (std::is_same_v<T, store::Visibility>) {
    // Stored as a number, written as its name.
    return v.MarshalJSON();
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<int64_t>(v));
  } else if constexpr (requires { v.Int64(); }) {
    return std::to_string(v.Int64());
  } else if constexpr (selfEncoding<T>) {
    return v.MarshalJSON();
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    return util::JSONQuote(v.String());
  } else if constexpr (isSharedPtr<T>::value || isOptional<T>::value) {
    // An empty pointer or optional becomes null; a filled one is written exactly as the value it
    // holds, with no sign of the wrapper.
    return v ? encode(*v) : "null";
  } else if constexpr (isVector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + encode(v[i]);
    return out + "]";
  } else {
    // What is left must be a record with a field list and becomes a nested object. Any other type
    // stops the build here, so a new field type cannot slip into the JSON unnoticed.
    static_assert(util::HasFields<T>, "a record field without a JSON form");
    std::string members;
    appendFields(members, v);
    return object(members);
  }
}

// Whether an "omitempty" member is left out.
template <class T>
bool emptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::string>) {
    return v == T{};
  } else if constexpr (isSharedPtr<T>::value || isOptional<T>::value) {
    return !v;
  } else {
    // Vectors, times and enums end up here and never count as empty, so they are written even when
    // marked "omitempty" and holding nothing or zero.
    return false;
  }
}

// Member names carry their record's type, "AppRecord.name".
Error kindError(const json& value, std::string_view member, std::string_view type) {
  // For example, the number 5 given for AppRecord's "name" yields "json: cannot unmarshal number
  // into Go struct field AppRecord.name of type string".
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", value.type_name(), member, type);
}

// A number parsed as floating point, such as 3.0, is refused even though its value is whole.
Result<int64_t> integer(const json& value, std::string_view member, std::string_view type) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  return Unexpected(kindError(value, member, type));
}

// Mirrors encode: the field's type picks the branch and the first match wins. Null never arrives
// here, because decodeRecord skips it. A field type that fits none of the named branches must
// offer UnmarshalJSON, or the template does not compile for its record.
template <class T>
Status decode(const json& value, const std::string& member, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return Unexpected(kindError(value, member, "bool"));
    out = value.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    HY_TRY_ASSIGN(out, integer(value, member, "int64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return Unexpected(kindError(value, member, "string"));
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, util::TimePoint>) {
    if (!value.is_string()) return Unexpected(kindError(value, member, "time.Time"));
    HY_TRY_ASSIGN(out, util::ParseTime(util::kRFC3339, value.get<std::string>()));
  } else if constexpr (std::is_same_v<T, store::Visibility>) {
    // A number 0-2 or a name in any case; the type's own reading.
    if (Status s = out.UnmarshalJSON(value.dump()); !s) {
      return Unexpected(Errorf("json: %s: %s", member, s.error().Message()));
    }
  } else if constexpr (std::is_same_v<T, store::storetypes::VariantKey>) {
    if (!value.is_string()) return Unexpected(kindError(value, member, "string"));
    out = T(value.get<std::string>());
  } else if constexpr (std::is_same_v<T, worker::apptypes::AppMode>) {
    HY_TRY_ASSIGN(int64_t n, integer(value, member, "AppMode"));
    // The range is checked before the narrowing cast: 2147483648 is one past INT32_MAX and would
    // otherwise wrap to a negative mode.
    if (n < INT32_MIN || n > INT32_MAX) return Unexpected(kindError(value, member, "AppMode"));
    out = worker::apptypes::AppMode(static_cast<int32_t>(n));
  } else if constexpr (std::is_enum_v<T>) {
    HY_TRY_ASSIGN(int64_t n, integer(value, member, "BuildStatus"));
    out = static_cast<T>(n);
  } else if constexpr (requires { out.Int64(); }) {
    HY_TRY_ASSIGN(int64_t n, integer(value, member, "int64"));
    out = T(n);
  } else {
    // The type reads its own text form, so the parsed value is turned back into text first. Its
    // error does not know the member, which is why the name is put in front.
    if (Status s = out.UnmarshalJSON(value.dump()); !s) {
      return Unexpected(Errorf("json: %s: %s", member, s.error().Message()));
    }
  }
  return Ok();
}

// Decodes a JSON object onto rec as DecodeAppRecord says; type names the
// record in messages.
template <class Rec>
Status decodeRecord(std::string_view text, std::string_view type, Rec& rec) {
  HY_TRY_ASSIGN(json body, util::ParseJSON(text));
  if (!body.is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal %s into Go value of type %s", body.type_name(), type));
  }
  // All fields are decoded into a copy. If the third member of a body is bad, the two already read
  // are dropped with the copy and rec stays as the caller passed it.
  Rec decoded = rec;
  Status status;
  util::ForEachField<Rec>([&](const auto& spec) {
    if (spec.json == "-") return true;
    auto it = body.find(std::string(spec.json));
    if (it == body.end() || it->is_null()) return true;
    status = decode(*it, std::string(type) + "." + std::string(spec.json), spec.Mutable(decoded));
    // False after a failure asks the walk to stop. Going on would let the next field's success
    // overwrite the error in status.
    return status.has_value();
  });
  HY_TRY(status);
  rec = std::move(decoded);
  return Ok();
}

// The members of rec's fields, each preceded by a comma, embedded records'
// in place; byColumn names them by their columns instead of their JSON
// names.
template <class Rec>
void appendFields(std::string& out, const Rec& rec, bool byColumn) {
  util::ForEachField<Rec>([&](const auto& spec) {
    using T = std::remove_cvref_t<decltype(spec.Get(rec))>;
    // The check is made at compile time because the recursion is valid only for types with a field
    // list. A record field that is not marked embedded falls through and is written as a nested
    // object under its own name.
    if constexpr (util::HasFields<T>) {
      if (spec.embedded) {
        appendFields(out, spec.Get(rec), byColumn);
        return true;
      }
    }
    // Tested before the name is chosen, so "-" also keeps a field out of the form that goes by
    // columns.
    if (spec.json == "-") return true;
    // Without byColumn, a field that has no JSON name goes by its own field name.
    std::string_view name = byColumn ? spec.column : spec.json.empty() ? spec.name : spec.json;
    // Splits the options off the JSON name. A field tagged "note,omitempty" is skipped when empty
    // and otherwise written as "note"; any other option is cut off without effect. Column names
    // are used whole.
    if (const size_t comma = name.find(','); comma != std::string_view::npos && !byColumn) {
      if (name.substr(comma) == ",omitempty" && emptyValue(spec.Get(rec))) return true;
      name = name.substr(0, comma);
    }
    // The comma comes first on every member, so callers can append more members without knowing
    // whether any were written before; object removes the one at the front.
    out += ",";
    util::AppendJSONString(out, name);
    out += ":" + encode(spec.Get(rec));
    return true;
  });
}

// "{" and the members that follow it, without their leading comma.
std::string object(const std::string& members) { return "{" + members.substr(members.empty() ? 0 : 1) + "}"; }

}  // namespace

std::string AppRecordJSON(const store::AppRecord& app) {
  std::string members;
  appendFields(members, app);
  return object(members);
}

std::string AuthAppRecordJSON(const store::AuthAppRecord& rec) {
  // The members added by hand follow the same convention as appendFields, each bringing its own
  // leading comma. One added without it would break the JSON.
  std::string members;
  appendFields(members, rec.App);
  members += ",\"app_role\":" + encode(rec.Role.Role);
  members += ",\"owner_first_name\":" + encode(rec.OwnerFirstName);
  members += ",\"owner_last_name\":" + encode(rec.OwnerLastName);
  members += ",\"owner_username\":" + encode(rec.OwnerUsername);
  members += ",\"owner_guid\":" + encode(rec.OwnerGuid);
  members += ",\"owner_email\":" + encode(rec.OwnerEmail);
  members += ",\"owner_locked\":" + encode(rec.OwnerLocked);
  members += ",\"is_scheduled\":" + encode(rec.IsScheduled);
  members += ",\"git\":";
  if (rec.GitRecord) {
    std::string git;
    // The source goes by its JSON names here, while GitRecordJSON names the same fields by their
    // columns, so the two forms are not interchangeable.
    appendFields(git, *rec.GitRecord);
    members += object(git);
  } else {
    members += "null";
  }
  return object(members);
}

std::string FullAppRecordJSON(const store::FullAppRecord& full) {
  std::string out = AuthAppRecordJSON(full.Auth);
  // Takes off the closing brace that object put there, so that the object can go on: {"id":1}
  // becomes {"id":1 and the next member follows with its comma. This relies on the text ending in
  // exactly that brace.
  out.pop_back();
  out += ",\"users\":" + encode(full.Users);
  out += ",\"groups\":" + encode(full.Groups);
  out += ",\"vanities\":" + encode(full.Vanities);
  return out + "}";
}

std::string VariantsJSON(const std::vector<store::Variant>& variants) { return encode(variants); }

std::string GitRecordJSON(const store::GitRecord& git) {
  std::string members;
  appendFields(members, git, true);
  return object(members);
}

std::string ExtendedBundleJSON(const ::halyard::bundles::ExtendedBundle& b) {
  std::string members;
  appendFields(members, b.Bundle);
  members += ",\"size\":" + b.Size.MarshalJSON();
  members += std::string(",\"active\":") + (b.Active ? "true" : "false");
  members += std::string(",\"previewable\":") + (b.Previewable ? "true" : "false");
  members += ",\"AppGUID\":" + util::JSONQuote(b.AppGUID.String());
  // The inner object is built by hand: its opening brace is written here and its closing one is
  // added in the return, before object closes the outer one. Two entries give {"a":"1","b":"2"},
  // none gives {}.
  members += ",\"metadata\":{";
  bool first = true;
  for (const auto& [name, value] : b.Metadata) {
    if (!first) members += ",";
    first = false;
    util::AppendJSONString(members, name);
    members += ":" + util::JSONQuote(value);
  }
  return object(members + "}");
}

Status DecodeAppRecord(std::string_view text, store::AppRecord& app) { return decodeRecord(text, "AppRecord", app); }

std::string VariantJSON(const store::Variant& variant) { return encode(variant); }

std::string RenderingJSON(const store::Rendering& rendering) { return encode(rendering); }

// By fields: a record's String() is its log form, not its JSON.
template <class Rec>
std::string recordsJSON(const std::vector<Rec>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    std::string members;
    appendFields(members, records[i]);
    out += (i ? "," : "") + object(members);
  }
  return out + "]";
}

std::string SchedulesJSON(const std::vector<store::ScheduleRecord>& schedules) { return recordsJSON(schedules); }

// Uses appendFields directly, as recordsJSON does: encode tries String() before the field list and
// would write a quoted string for a record that has one.
std::string ScheduleJSON(const store::ScheduleRecord& schedule) {
  std::string members;
  appendFields(members, schedule);
  return object(members);
}

Status DecodeSchedule(std::string_view text, store::ScheduleRecord& schedule) {
  return decodeRecord(text, "ScheduleRecord", schedule);
}

std::string UserRecordsJSON(const std::vector<store::UserRecord>& users) { return recordsJSON(users); }

Status DecodeVariant(std::string_view text, store::Variant& variant) {
  return decodeRecord(text, "Variant", variant);
}

}  // namespace halyard::api::apps::v0
