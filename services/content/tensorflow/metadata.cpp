#include "services/content/tensorflow/metadata.h"

#include "util/fmt.h"
#include "util/io.h"
#include "util/nlohmann_json.h"

namespace halyard::services::content::tensorflow {
namespace {

using json = nlohmann::json;

const std::map<std::string, std::string, std::less<>>& dtypeDescriptions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"DT_FLOAT", "floating point values"}, {"DT_DOUBLE", "doubles"},
      {"DT_INT32", "32-bit signed integers"}, {"DT_UINT8", "8-bit unsigned integers"},
      {"DT_INT16", "16-bit signed integers"}, {"DT_INT8", "8-bit signed integers"},
      {"DT_STRING", "strings"},               {"DT_INT64", "64-bit signed integers"},
      {"DT_BOOL", "booleans"},                {"DT_UINT16", "16-bit unsigned integers"},
  };
  return table;
}

// The member at key when present and not null; absent members keep their
// zero value, as the model server leaves empty ones out.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status text(const json& obj, const char* key, std::string& out) {
  const json* m = member(obj, key);
  if (m == nullptr) return {};
  if (!m->is_string()) return Unexpected(Errorf("field %s is not a string", key));
  out = m->get<std::string>();
  return {};
}

Status object(const json& obj, const char* key, const json*& out) {
  out = member(obj, key);
  if (out != nullptr && !out->is_object()) return Unexpected(Errorf("field %s is not an object", key));
  return {};
}

Result<TensorMap> tensorMap(const json& obj, const char* key) {
  const json* m = nullptr;
  HY_TRY(object(obj, key, m));
  TensorMap out;
  if (m == nullptr) return out;
  for (const auto& [name, t] : m->items()) {
    if (!t.is_object()) return Unexpected(Errorf("tensor %s is not an object", name));
    TensorInfo info;
    HY_TRY(text(t, "dtype", info.Type.name));
    HY_TRY(text(t, "name", info.Name));
    const json* shape = nullptr;
    HY_TRY(object(t, "tensor_shape", shape));
    if (shape != nullptr) {
      if (const json* rank = member(*shape, "unknown_rank")) {
        if (!rank->is_boolean()) return Unexpected(errors::New("field unknown_rank is not a boolean"));
        info.Shape.UnknownRank = rank->get<bool>();
      }
      if (const json* dims = member(*shape, "dim")) {
        if (!dims->is_array()) return Unexpected(errors::New("field dim is not a list"));
        for (const json& d : *dims) {
          Dim dim;
          HY_TRY(text(d, "size", dim.Size));
          HY_TRY(text(d, "name", dim.Name));
          info.Shape.Dims.push_back(std::move(dim));
        }
      }
    }
    out.tensors.emplace(name, std::move(info));
  }
  return out;
}

ValueMap tensors(const SignatureDef& s) {
  return ValueMap{{"Inputs", s.Inputs.String()}, {"Outputs", s.Outputs.String()}, {"MethodName", s.MethodName}};
}

}  // namespace

std::string Dtype::String() const {
  auto it = dtypeDescriptions().find(name);
  return it == dtypeDescriptions().end() ? name : it->second;
}

std::string TensorShape::String() const {
  if (UnknownRank) return "(<unknown>)";
  std::string out = "(";
  for (size_t i = 0; i < Dims.size(); i++) {
    if (i > 0) out += ", ";
    const std::string size = Dims[i].Size == "-1" ? "<any>" : Dims[i].Size;
    out += Dims[i].Name.empty() ? size : Sprintf("%s[%s]", Dims[i].Name, size);
  }
  return out + ")";
}

std::string TensorInfo::String() const {
  return Sprintf("<<A tensor of %s with shape %s>>", Type.String(), Shape.String());
}

std::string TensorMap::String() const {
  if (tensors.empty()) return "{}";
  if (tensors.size() == 1) return tensors.begin()->second.String();
  std::string out = "{\n";
  for (const auto& [name, t] : tensors) out += Sprintf("\t\t\"%s\": %s\n", name, t.String());
  return out + "\t}";
}

Result<ModelMetadata> ParseModelMetadata(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Unexpected(errors::New("the answer is not JSON"));
  if (!doc.is_object()) return Unexpected(errors::New("the answer is not a JSON object"));
  ModelMetadata out;
  const json* spec = nullptr;
  HY_TRY(object(doc, "model_spec", spec));
  if (spec != nullptr) {
    HY_TRY(text(*spec, "name", out.Spec.Name));
    HY_TRY(text(*spec, "signature_name", out.Spec.SignatureName));
    HY_TRY(text(*spec, "version", out.Spec.Version));
  }
  const json *meta = nullptr, *container = nullptr, *sigs = nullptr;
  HY_TRY(object(doc, "metadata", meta));
  if (meta != nullptr) HY_TRY(object(*meta, "signature_def", container));
  if (container != nullptr) HY_TRY(object(*container, "signature_def", sigs));
  if (sigs == nullptr) return out;
  for (const auto& [name, s] : sigs->items()) {
    if (!s.is_object()) return Unexpected(Errorf("signature %s is not an object", name));
    SignatureDef def;
    HY_TRY_ASSIGN(def.Inputs, tensorMap(s, "inputs"));
    HY_TRY_ASSIGN(def.Outputs, tensorMap(s, "outputs"));
    HY_TRY(text(s, "method_name", def.MethodName));
    out.Signatures.emplace(name, std::move(def));
  }
  return out;
}

Result<std::string> generateHTML(const project::Template& page, const std::string& hostedModelURL,
                                 const ModelMetadata& metadata) {
  std::map<std::string, SignatureDef> sigs;
  for (const auto& [name, s] : metadata.Signatures) {
    if (!name.starts_with("__")) sigs.emplace(name, s);
  }
  ValueMap data;
  data["HasDefault"] = false;
  if (auto def = sigs.find("serving_default"); def != sigs.end()) {
    data["HasDefault"] = true;
    data["DefaultSig"] = tensors(def->second);
    const SignatureDef dflt = def->second;
    sigs.erase(def);
    const auto serve = sigs.find("serve");
    const SignatureDef other = serve == sigs.end() ? SignatureDef{} : serve->second;
    if (other.Inputs.String() == dflt.Inputs.String() && other.Outputs.String() == dflt.Outputs.String() &&
        serve != sigs.end()) {
      sigs.erase(serve);
    }
  }
  ValueList others;
  for (const auto& [name, s] : sigs) {  // the map keeps byte order
    ValueMap sig = tensors(s);
    sig["Name"] = name;
    others.push_back(std::move(sig));
  }
  data["ModelURL"] = hostedModelURL;
  data["ModelSpec"] = ValueMap{{"Name", metadata.Spec.Name},
                               {"SignatureName", metadata.Spec.SignatureName},
                               {"Version", metadata.Spec.Version}};
  data["HasOtherSigs"] = !others.empty();
  data["SortedOtherSigs"] = std::move(others);
  io::StringWriter out;
  if (Status st = page.RenderToWriter(out, Value(std::move(data))); !st) {
    return Unexpected(Errorf("Unable to write metadata HTML: %w", st.error()));
  }
  return std::move(out.out);
}

Result<project::Template> LoadMetadataTemplate() { return project::LoadHTMLTemplate("templates/tensorflow.html"); }

}  // namespace halyard::services::content::tensorflow
