/*
 * Turns the embedded schema files into a table looked up by id and writes each schema back as
 * JSON. NewSchemaRegistry() parses and checks the files, failing on the first bad one, and
 * Registry() runs it once for the process. The meta and attributes parts are kept as finished JSON
 * text, which JSON() inserts without quoting.
 */
#include "services/scim/schemas.h"

#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::services::scim {
namespace {

using json = nlohmann::ordered_json;

Result<std::string> textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Unexpected(Errorf("schema member %q is not a text", key));
  return it->get<std::string>();
}

}  // namespace

std::string Schema::JSON() const {
  std::string out = "{\"schemas\":[\"urn:ietf:params:scim:schemas:core:2.0:Schema\"],\"id\":" + util::JSONQuote(ID);
  out += ",\"name\":" + util::JSONQuote(Name) + ",\"description\":" + util::JSONQuote(Description);
  if (!MetaJSON.empty()) out += ",\"meta\":" + MetaJSON;
  return out + ",\"attributes\":" + AttributesJSON + "}";
}

std::optional<Schema> SchemaRegistry::Get(std::string_view id) const {
  auto it = indices_.find(id);
  if (it == indices_.end()) return std::nullopt;
  return schemas_[it->second];
}

Result<SchemaRegistry> NewSchemaRegistry(std::span<const SchemaFile> files) {
  SchemaRegistry reg;
  for (const SchemaFile& f : files) {
    if (!f.name.ends_with(".json")) continue;
    json j = json::parse(f.text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Unexpected(Errorf("%s: not a JSON object", f.name));
    Schema s;
    HY_TRY_ASSIGN(s.ID, textOf(j, "id"));
    HY_TRY_ASSIGN(s.Name, textOf(j, "name"));
    HY_TRY_ASSIGN(s.Description, textOf(j, "description"));
    auto attributes = j.find("attributes");
    if (attributes == j.end() || !attributes->is_array()) {
      return Unexpected(Errorf("%s: \"attributes\" is not a list", f.name));
    }
    // ordered_json keeps members in the order of the file, so the stored text does too.
    s.AttributesJSON = util::MarshalJSON(*attributes);
    if (auto meta = j.find("meta"); meta != j.end() && meta->is_object()) s.MetaJSON = util::MarshalJSON(*meta);
    // The index is the size before push_back, so the first schema gets 0. Should two files share
    // an id, both stay in List() and Get() finds the later one.
    reg.indices_[s.ID] = reg.schemas_.size();
    reg.schemas_.push_back(std::move(s));
  }
  return reg;
}

const SchemaRegistry& Registry() {
  // A function-local static is initialized once even when several threads call at the same time;
  // after that the registry is only read.
  static const SchemaRegistry reg = [] {
    auto r = NewSchemaRegistry(SchemaFiles());
    if (!r) zqlog::Fatalf("failed to initialize schema registry: %v", r.error());
    return std::move(*r);
  }();
  return reg;
}

}  // namespace halyard::services::scim
