/*
 * Turns manifest JSON into a Manifest and back. Reading parses the text into an ordered tree; walk
 * then matches the members of an object against a table of Field rows, whose handlers write
 * straight into the Manifest through references, and the first error ends the decoding. Writing
 * builds a new ordered tree from the record, dumps it compactly and escapes the result. The key
 * tables in decodeManifest and toJSON mirror each other, so a new member needs an entry in both to
 * survive a round trip.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/text_helpers.h"

namespace halyard::manifest {

namespace {

// Document order matters: of two keys that differ only in case, the later wins.
using json = nlohmann::ordered_json;

// A number is followed by its value, so 1.5 gives "number 1.5"; null comes out of the default
// branch.
std::string jsonKind(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number " + j.dump();
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

// The dot tells a nested value from the top one, since walk starts with the path "Manifest" and
// adds ".key" at each level. A top-level [] reads "json: cannot unmarshal array into value of type
// manifest.Manifest", while a text version names the field Manifest.version.
Status typeError(const json& j, const std::string& field, std::string_view type) {
  if (field.find('.') == std::string::npos) {
    return Unexpected(Errorf("json: cannot unmarshal %s into value of type %s", jsonKind(j), type));
  }
  return Unexpected(Errorf("json: cannot unmarshal %s into struct field %s of type %s", jsonKind(j), field, type));
}

using Handler = std::function<Status(const json&, const std::string&)>;
// One row of a decoding table. key is a view and must outlive the row; the tables here use string
// literals.
struct Field {
  std::string_view key;
  Handler decode;
};

// Applies each member of object j to the field its key names, ignoring
// unknown keys; null leaves the record as it is.
Status walk(const json& j, const std::string& path, std::string_view type, const std::vector<Field>& fields) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return typeError(j, path, type);
  for (const auto& [key, value] : j.items()) {
    for (const Field& f : fields) {
      // The outer loop follows the document, not the table, so two spellings of one key are both
      // decoded and the second is applied over the first.
      if (util::EqualFoldASCII(key, f.key)) {
        // The path takes the table's spelling, so "VERSION":"1" is reported as Manifest.version.
        HY_TRY(f.decode(value, path + "." + std::string(f.key)));
        break;
      }
    }
  }
  return Ok();
}

// The handler keeps a reference to out, so the record must stay in place until walk is done; this
// holds for the other handler makers too. Null keeps what out held: after
// {"platform":"4.3.1","Platform":null} it is still 4.3.1.
Handler text(std::string& out) {
  return [&out](const json& j, const std::string& path) -> Status {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return typeError(j, path, "string");
    out = j.get<std::string>();
    return Ok();
  };
}

Handler flag(bool& out) {
  return [&out](const json& j, const std::string& path) -> Status {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return typeError(j, path, "bool");
    out = j.get<bool>();
    return Ok();
  };
}

Handler integer(int64_t& out) {
  return [&out](const json& j, const std::string& path) -> Status {
    if (j.is_null()) return Ok();
    // Holds for signed and unsigned integers but not for floats, so 1.0 is refused just like 1.5.
    if (j.is_number_integer()) {
      out = j.get<int64_t>();
      return Ok();
    }
    return typeError(j, path, "int");
  };
}

// Unlike text and flag, this handler records a null by clearing Valid, so a later null undoes an
// earlier true. Value is not touched then and means something only while Valid is set.
Handler nullBool(NullBool& out) {
  return [&out](const json& j, const std::string&) -> Status {
    if (j.is_boolean()) {
      out.Value = j.get<bool>();
      out.Valid = true;
      return Ok();
    }
    if (j.is_null()) {
      out.Valid = false;
      return Ok();
    }
    std::string kind;
    if (j.is_string()) kind = "string";
    if (j.is_number()) kind = "float64";
    return Unexpected(Errorf("type %v cannot be decoded to NullBool", kind));
  };
}

// A list replaces what out held. A null item becomes an empty string and keeps its position, so
// ["a",null] gives two entries.
Handler textList(std::vector<std::string>& out) {
  return [&out](const json& j, const std::string& path) -> Status {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_array()) return typeError(j, path, "[]string");
    out.clear();
    for (const json& item : j) {
      if (!item.is_null() && !item.is_string()) return typeError(item, path, "string");
      out.push_back(item.is_null() ? std::string() : item.get<std::string>());
    }
    return Ok();
  };
}

// Entries are added to what out already holds: "Description" given twice in different letter case
// merges, the later value winning for a shared key. The map's own keys are data and keep their
// case.
Handler textMap(std::map<std::string, std::string>& out) {
  return [&out](const json& j, const std::string& path) -> Status {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_object()) return typeError(j, path, "map[string]string");
    for (const auto& [key, item] : j.items()) {
      if (!item.is_null() && !item.is_string()) return typeError(item, path + "." + key, "string");
      out[key] = item.is_null() ? std::string() : item.get<std::string>();
    }
    return Ok();
  };
}

// Recurses once per level of nesting; the depth is bounded because ParseOrderedJSON refuses text
// nested too deep.
Value toValue(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<int64_t>());
    // nlohmann's parser stores an integer without a minus sign as unsigned, so 30 arrives here and
    // -30 in the case above.
    case json::value_t::number_unsigned: return Value(j.get<uint64_t>());
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      ValueList list;
      for (const json& item : j) list.push_back(toValue(item));
      return Value(std::move(list));
    }
    case json::value_t::object: {
      ValueMap map;
      for (const auto& [key, item] : j.items()) map[key] = toValue(item);
      return Value(std::move(map));
    }
    default: return Value();
  }
}

Handler anyMap(ValueMap& out) {
  return [&out](const json& j, const std::string& path) -> Status {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_object()) return typeError(j, path, "map[string]interface {}");
    for (const auto& [key, item] : j.items()) out[key] = toValue(item);
    return Ok();
  };
}

Status decodePackage(const json& j, const std::string& path, Package& p) {
  return walk(j, path, "manifest.Package",
              {{"Source", text(p.Source)}, {"Repository", text(p.Repository)}, {"Description", textMap(p.Description)}});
}

Status decodeIntegrationRequest(const json& j, const std::string& path, IntegrationRequest& r) {
  return walk(j, path, "manifest.IntegrationRequest",
              {{"guid", text(r.Guid)},
               {"name", text(r.Name)},
               {"description", text(r.Description)},
               {"auth_type", text(r.AuthType)},
               {"type", text(r.Type)},
               {"config", anyMap(r.Config)}});
}

// The table is built anew for each call because its handlers refer to members of this one
// Manifest. Nested tables are built along with it but run only when their key turns up; a missing
// key leaves the default.
Status decodeManifest(const json& root, Manifest& m) {
  Metadata& md = m.Metadata;
  Python& py = m.Python;
  Environment& env = m.Environment;
  // Wraps a nested table as one handler. The rows are moved into the lambda because the parameter
  // ends with this call, before the handler runs; type is a view and relies on being given a
  // literal.
  const auto record = [](std::string_view type, std::vector<Field> fields) -> Handler {
    return [type, fields = std::move(fields)](const json& j, const std::string& path) -> Status {
      return walk(j, path, type, fields);
    };
  };
  // An absent or null "packages" leaves no map and {} leaves an empty one; toJSON keeps the two
  // apart by writing null and {}.
  const Handler packages = [&m](const json& j, const std::string& path) -> Status {
    if (j.is_null()) {
      m.Packages.reset();
      return Ok();
    }
    if (!j.is_object()) return typeError(j, path, "map[string]manifest.Package");
    if (!m.Packages) m.Packages.emplace();
    for (const auto& [name, value] : j.items()) {
      // operator[] creates the entry before it is decoded, so "quillpress":null still records a
      // package, with empty members.
      HY_TRY(decodePackage(value, path + "." + name, (*m.Packages)[name]));
    }
    return Ok();
  };
  const Handler extension = [&m](const json& j, const std::string& path) -> Status {
    if (j.is_null()) {
      m.Extension.reset();
      return Ok();
    }
    if (!j.is_object()) return typeError(j, path, "manifest.Extension");
    // The optional must hold a value before the rows below take references into it. Even {}
    // therefore makes HasExtension true, and an extension already present is filled further, not
    // replaced.
    Extension& e = m.Extension ? *m.Extension : m.Extension.emplace();
    return walk(j, path, "manifest.Extension",
                {{"name", text(e.Name)},
                 {"title", text(e.Title)},
                 {"description", text(e.Description)},
                 {"homepage", text(e.Homepage)},
                 {"version", text(e.Version)},
                 {"minimumHalyardVersion", text(e.MinimumHalyardVersion)}});
  };
  const Handler requests = [&m](const json& j, const std::string& path) -> Status {
    if (j.is_null()) {
      m.IntegrationRequests.clear();
      return Ok();
    }
    if (!j.is_array()) return typeError(j, path, "[]manifest.IntegrationRequest");
    // assign drops the requests of an earlier spelling of the key, so lists are replaced and not
    // merged. A null item leaves a request with empty members.
    m.IntegrationRequests.assign(j.size(), IntegrationRequest{});
    for (std::size_t i = 0; i < j.size(); ++i) {
      HY_TRY(decodeIntegrationRequest(j[i], path, m.IntegrationRequests[i]));
    }
    return Ok();
  };

  return walk(
      root, "Manifest", "manifest.Manifest",
      {{"version", integer(m.Version)},
       {"platform", text(m.Platform)},
       {"metadata", record("manifest.Metadata",
                           {{"appmode", text(md.AppMode)},
                            {"content_category", text(md.ContentCategory)},
                            {"primary_xdm", text(md.PrimaryXdm)},
                            {"primary_html", text(md.PrimaryHtml)},
                            {"entrypoint", text(md.EntryPoint)},
                            {"has_parameters", flag(md.HasParameters)},
                            {"proxied_url", text(md.ProxiedURL)}})},
       {"python", record("manifest.Python",
                         {{"version", text(py.Version)},
                          {"package_manager", record("manifest.PythonPackageManager",
                                                     {{"name", text(py.PackageManager.Name)},
                                                      {"version", text(py.PackageManager.Version)},
                                                      {"package_file", text(py.PackageManager.PackageFile)},
                                                      {"allow_uv", nullBool(py.PackageManager.AllowUv)}})}})},
       {"jupyter", record("manifest.Jupyter",
                          {{"hide_all_input", flag(m.Jupyter.HideAllInput)},
                           {"hide_tagged_input", flag(m.Jupyter.HideTaggedInput)}})},
       {"scrivel", record("manifest.Scrivel",
                          {{"version", text(m.Scrivel.Version)}, {"engines", textList(m.Scrivel.Engines)}})},
       {"environment",
        record("manifest.Environment",
               {{"identifier", text(env.Identifier)},
                {"image", text(env.Image)},
                {"environment_management", record("manifest.EnvironmentManagement",
                                                  {{"r", nullBool(env.EnvironmentManagement.R)},
                                                   {"python", nullBool(env.EnvironmentManagement.Python)}})},
                {"sticky_worker_cookie", nullBool(env.StickyWorkerCookie)},
                {"r", record("manifest.RRuntime",
                             {{"requires", text(env.R.Requires)},
                              {"package_repository_resolution", text(env.R.PackageRepositoryResolution)}})},
                {"python", record("manifest.Runtime", {{"requires", text(env.Python.Requires)}})},
                {"scrivel", record("manifest.Runtime", {{"requires", text(env.Scrivel.Requires)}})}})},
       {"packages", packages},
       {"extension", extension},
       {"integration_requests", requests}});
}

// ---- writing

json fromNullBool(const NullBool& b) { return b.Valid ? json(b.Value) : json(nullptr); }

json fromValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: return nullptr;
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::Uint: return v.AsUint();
    case Value::Kind::Float: return v.AsFloat();
    case Value::Kind::String: return v.AsString();
    case Value::Kind::List: {
      json a = json::array();
      for (const Value& item : v.AsList()) a.push_back(fromValue(item));
      return a;
    }
    case Value::Kind::Map: {
      json o = json::object();
      for (const auto& [key, item] : v.AsMap()) o[key] = fromValue(item);
      return o;
    }
    default: return v.String();
  }
}

// Members appear in the order they are assigned here, because json is the ordered type. Empty
// values are written too, except where a condition below leaves the key out.
json toJSON(const Manifest& m) {
  json out = json::object();
  out["version"] = m.Version;
  out["platform"] = m.Platform;
  const Metadata& md = m.Metadata;
  out["metadata"] = json{{"appmode", md.AppMode},
                         {"content_category", md.ContentCategory},
                         {"primary_xdm", md.PrimaryXdm},
                         {"primary_html", md.PrimaryHtml},
                         {"entrypoint", md.EntryPoint},
                         {"has_parameters", md.HasParameters},
                         {"proxied_url", md.ProxiedURL}};
  const PythonPackageManager& pm = m.Python.PackageManager;
  out["python"] = json{{"version", m.Python.Version},
                       {"package_manager", json{{"name", pm.Name},
                                                {"version", pm.Version},
                                                {"package_file", pm.PackageFile},
                                                {"allow_uv", fromNullBool(pm.AllowUv)}}}};
  out["jupyter"] = json{{"hide_all_input", m.Jupyter.HideAllInput}, {"hide_tagged_input", m.Jupyter.HideTaggedInput}};
  // An empty list is written as null, not [], and reads back as empty.
  out["scrivel"] = json{{"version", m.Scrivel.Version},
                        {"engines", m.Scrivel.Engines.empty() ? json(nullptr) : json(m.Scrivel.Engines)}};
  const Environment& env = m.Environment;
  // nlohmann makes an object of a braced list whose items are pairs starting with a string, so
  // this is {"requires":""} and not an array.
  json r = json{{"requires", env.R.Requires}};
  if (!env.R.PackageRepositoryResolution.empty()) {
    r["package_repository_resolution"] = env.R.PackageRepositoryResolution;
  }
  out["environment"] = json{{"identifier", env.Identifier},
                            {"image", env.Image},
                            {"environment_management", json{{"r", fromNullBool(env.EnvironmentManagement.R)},
                                                            {"python", fromNullBool(env.EnvironmentManagement.Python)}}},
                            {"sticky_worker_cookie", fromNullBool(env.StickyWorkerCookie)},
                            {"r", r},
                            {"python", json{{"requires", env.Python.Requires}}},
                            {"scrivel", json{{"requires", env.Scrivel.Requires}}}};
  if (!m.Packages) {
    out["packages"] = nullptr;
  } else {
    json packages = json::object();
    // The map is sorted by name, so packages come out in that order and not in that of the
    // document they were read from.
    for (const auto& [name, p] : *m.Packages) {
      json description = p.Description.empty() ? json(nullptr) : json::object();
      for (const auto& [k, v] : p.Description) description[k] = v;
      packages[name] = json{{"Source", p.Source}, {"Repository", p.Repository}, {"Description", description}};
    }
    out["packages"] = packages;
  }
  if (m.Extension) {
    const Extension& e = *m.Extension;
    out["extension"] = json{{"name", e.Name},
                            {"title", e.Title},
                            {"description", e.Description},
                            {"homepage", e.Homepage},
                            {"version", e.Version},
                            {"minimumHalyardVersion", e.MinimumHalyardVersion}};
  }
  if (!m.IntegrationRequests.empty()) {
    json list = json::array();
    for (const IntegrationRequest& ir : m.IntegrationRequests) {
      json o = json::object();
      // Leaves out empty strings, so a request with only a name becomes {"name":"warehouse"} and
      // reads back with the same empty members.
      const auto put = [&o](const char* key, const std::string& v) {
        if (!v.empty()) o[key] = v;
      };
      put("guid", ir.Guid);
      put("name", ir.Name);
      put("description", ir.Description);
      put("auth_type", ir.AuthType);
      put("type", ir.Type);
      if (!ir.Config.empty()) o["config"] = fromValue(Value(ir.Config));
      list.push_back(std::move(o));
    }
    out["integration_requests"] = list;
  }
  return out;
}

// <, > and & occur in JSON text only inside strings, so replacing them
// everywhere escapes exactly the string contents.
std::string escapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The length test above keeps
      // the look-ahead inside the string, and i += 2 with the loop's ++i steps over all three
      // bytes.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The cause stays in the chain so callers can still test it with errors::Is.
Error readError(std::string message, const Error& cause) {
  // cause goes in twice: inside the ReadError for its text and Cause(), and in the list that forms
  // the chain.
  return Error(std::make_shared<const ReadError>(std::move(message), cause), {cause});
}

}  // namespace

bool Manifest::ScrivelNeedsR() const {
  return std::find(Scrivel.Engines.begin(), Scrivel.Engines.end(), "knitr") != Scrivel.Engines.end();
}

bool Manifest::ScrivelNeedsJupyter() const {
  return std::find(Scrivel.Engines.begin(), Scrivel.Engines.end(), "jupyter") != Scrivel.Engines.end();
}

std::string ReadError::Message() const { return message_ + ": " + cause_.Message(); }

Result<Manifest> ParseManifest(std::string_view text) {
  auto root = util::ParseOrderedJSON(text);
  if (!root) {
    // Passed on unchanged, because the new error made below would no longer match ErrJSONTooDeep.
    if (errors::Is(root.error(), util::ErrJSONTooDeep)) return Unexpected(root.error());
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = root.error().Message();
    // Only the first "] " ends the tag, so later brackets stay; a message without the tag is left
    // whole even if it contains "] ".
    if (const auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what.erase(0, pos + 2);
    }
    return Unexpected(errors::New(what));
  }
  Manifest m;
  // On a type error HY_TRY returns before m does, so no half-filled Manifest reaches the caller.
  HY_TRY(decodeManifest(*root, m));
  return m;
}

Result<Manifest> ReadManifest(std::string_view path) {
  auto data = util::ReadFile(std::string(path));
  if (!data) {
    return Unexpected(readError("Cannot open manifest", data.error()));
  }
  auto m = ParseManifest(*data);
  // The decoding error becomes the cause, giving a text such as "Cannot parse manifest: json:
  // cannot unmarshal ...".
  if (!m) return Unexpected(readError("Cannot parse manifest", m.error()));
  return m;
}

std::string MarshalManifest(const Manifest& m) {
  // -1 asks for one line without padding, and false keeps non-ASCII text as UTF-8, which is why
  // escapeHTML looks for raw bytes. With replace, invalid UTF-8 in a string is written as U+FFFD,
  // where the default handler would throw.
  return escapeHTML(toJSON(m).dump(-1, ' ', false, json::error_handler_t::replace));
}

Status WriteManifest(std::string_view dirname, const Manifest& m) {
  return util::WriteFile(util::JoinPath(dirname, "manifest.json"), MarshalManifest(m) + "\n", 0666);
}

}  // namespace halyard::manifest
