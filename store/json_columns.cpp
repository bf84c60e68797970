#include "store/json_columns.h"

#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::store {

namespace {

halyard::Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return halyard::Value();
    case nlohmann::json::value_t::boolean:
      return halyard::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return halyard::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return halyard::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      for (const auto& e : j) list.push_back(FromJSON(e));
      return halyard::Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap map;
      for (const auto& [k, v] : j.items()) map.emplace(k, FromJSON(v));
      return halyard::Value(std::move(map));
    }
    default:
      return halyard::Value();
  }
}

Result<std::optional<ValueMap>> DecodeMap(std::string_view text) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(text));
  if (j.is_null()) return std::optional<ValueMap>();
  if (!j.is_object()) return Unexpected(errors::New("json: cannot unmarshal non-object into Go value of type map[string]interface {}"));
  return std::optional<ValueMap>(FromJSON(j).AsMap());
}

Result<std::optional<std::vector<std::string>>> DecodeSlice(std::string_view text) {
  HY_TRY_ASSIGN(auto j, util::ParseJSON(text));
  if (j.is_null()) return std::optional<std::vector<std::string>>();
  if (!j.is_array()) return Unexpected(errors::New("json: cannot unmarshal non-array into Go value of type []string"));
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return Unexpected(errors::New("json: cannot unmarshal non-string into Go value of type string"));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace

Result<SqlValue> JSONMapStringToInterface::Value() const {
  HY_TRY_ASSIGN(std::string text, MarshalJSON());
  return SqlValue::Blob(std::move(text));
}

Result<std::string> JSONMapStringToInterface::MarshalJSON() const {
  if (!Map) return std::string("null");
  return util::ValueToJSON(halyard::Value(*Map));
}

Status JSONMapStringToInterface::Scan(const SqlValue& v) {
  if (v.IsNull()) {
    Map.reset();
    return Ok();
  }
  if (v.kind() != SqlValue::Kind::Text && v.kind() != SqlValue::Kind::Blob) {
    return Unexpected(Errorf("Type %v can't be decoded to JSONMapStringToInterface", v.TypeName()));
  }
  HY_TRY_ASSIGN(Map, DecodeMap(v.AsText()));
  return Ok();
}

Status JSONMapStringToInterface::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(Map, DecodeMap(json));
  return Ok();
}

Result<SqlValue> JSONStringSlice::Value() const { return SqlValue::Blob(MarshalJSON()); }

std::string JSONStringSlice::MarshalJSON() const {
  if (!Items) return "null";
  std::string out = "[";
  for (size_t i = 0; i < Items->size(); i++) {
    if (i) out.push_back(',');
    out += util::JSONQuote((*Items)[i]);
  }
  return out + "]";
}

Status JSONStringSlice::Scan(const SqlValue& v) {
  if (v.IsNull()) {
    Items.reset();
    return Ok();
  }
  if (v.kind() != SqlValue::Kind::Text && v.kind() != SqlValue::Kind::Blob) {
    return Unexpected(Errorf("Type %v can't be decoded to JSONStringSlice", v.TypeName()));
  }
  HY_TRY_ASSIGN(Items, DecodeSlice(v.AsText()));
  return Ok();
}

Status JSONStringSlice::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(Items, DecodeSlice(json));
  return Ok();
}

}  // namespace halyard::store
