/*
 * Carries environment data between JSON, the input records, the stored record and the output
 * record. A request is decoded strictly by UnmarshalJSON, checked by the matching validate
 * function, which also writes the normalised matching value back, and then copied into a store
 * record by hydrateEnvironmentRecord; that order matters because hydration checks nothing itself.
 * On the way out, NewEnvironmentOutputDTO copies a stored record and MarshalJSON writes it as
 * text. Creation and update share templates for the members they have in common, and the volumes
 * flag decides whether mounts are validated, stored and shown.
 */
#include "api/environments/v1/records.h"

#include <initializer_list>

#include "api/environments/helpers/validators.h"
#include "api/value_json.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::environments::v1 {

namespace {

using json = nlohmann::json;

Error decodeError(std::string message) { return errors::New("json: " + std::move(message)); }

// Names the JSON kind for error messages. Integers and floating-point values have separate types
// in the library and all fall to the default, so 3 and 3.5 are both "number".
const char* kindName(const json& j) {
  switch (j.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// Keys must match exactly, including case, and an unknown key fails even when its value is null.
// nlohmann::json keeps object keys sorted, so with unknown "zz" and "aa" the error names "aa",
// whichever came first in the request.
Status knownKeys(const json& obj, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || k == key;
    if (!known) return Unexpected(decodeError(Sprintf("unknown field %q", key)));
  }
  return Ok();
}

// Null is not an object and fails here, so callers that accept null test for it first. List items
// and the body get no such test: a null item gives "json: cannot unmarshal null into field
// installations".
Status object(const json& j, std::string_view field) {
  if (!j.is_object()) return Unexpected(decodeError(Sprintf("cannot unmarshal %s into field %s", kindName(j), field)));
  return Ok();
}

// A text member: absent or null leaves the destination as it is.
Status text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Unexpected(decodeError(Sprintf("cannot unmarshal %s into field %s", kindName(*it), key)));
  out = it->get<std::string>();
  return Ok();
}

// Unlike text, this keeps "not given" apart from "given but empty": a missing or null key leaves
// the optional unset, while "" sets it to an empty string.
Status optionalText(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Unexpected(decodeError(Sprintf("cannot unmarshal %s into field %s", kindName(*it), key)));
  out = it->get<std::string>();
  return Ok();
}

// Only a missing key is handled here. A null is passed on as the text null, so its meaning is left
// to the type's own decoder.
Status nullString(const json& obj, const char* key, apitypes::NullString& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  return out.UnmarshalJSON(it->dump());
}

// Reads the nested form {"installations":[{"version":"...","path":"..."}]}, where null is accepted
// for the outer object and for the list. Entries are appended to out, so the destination should
// start empty; a failure part-way leaves the earlier entries in it.
Status installations(const json& obj, const char* key, installationsDTO& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  HY_TRY(object(*it, key));
  HY_TRY(knownKeys(*it, {"installations"}));
  auto list = it->find("installations");
  if (list == it->end() || list->is_null()) return Ok();
  if (!list->is_array()) return Unexpected(decodeError(Sprintf("cannot unmarshal %s into field installations", kindName(*list))));
  for (const json& item : *list) {
    HY_TRY(object(item, "installations"));
    HY_TRY(knownKeys(item, {"version", "path"}));
    // A missing version or path stays "" and is not an error at this stage; judging the values is
    // left to validateInstallations.
    installationDTO dto;
    HY_TRY(text(item, "version", dto.Version));
    HY_TRY(text(item, "path", dto.Path));
    out.Installations.push_back(std::move(dto));
  }
  return Ok();
}

// Appends one mount per item, like installations. Decoding checks shape and types only, so {} is
// accepted and becomes a blank mount, which validateVolumeMountInput later rejects for its blank
// target path.
Status volumeMounts(const json& obj, std::vector<volumeMountDTO>& out) {
  auto it = obj.find("volume_mounts");
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Unexpected(decodeError(Sprintf("cannot unmarshal %s into field volume_mounts", kindName(*it))));
  for (const json& item : *it) {
    HY_TRY(object(item, "volume_mounts"));
    HY_TRY(knownKeys(item, {"source", "target"}));
    volumeMountDTO dto;
    // A missing or null source leaves the defaults: an empty type and three unset texts.
    if (auto src = item.find("source"); src != item.end() && !src->is_null()) {
      HY_TRY(object(*src, "source"));
      HY_TRY(knownKeys(*src, {"volume_type", "nfs_host", "nfs_export_path", "pvc_name"}));
      HY_TRY(text(*src, "volume_type", dto.Source.VolumeType));
      HY_TRY(optionalText(*src, "nfs_host", dto.Source.NFSHost));
      HY_TRY(optionalText(*src, "nfs_export_path", dto.Source.NFSExportPath));
      HY_TRY(optionalText(*src, "pvc_name", dto.Source.PVCName));
    }
    if (auto tgt = item.find("target"); tgt != item.end() && !tgt->is_null()) {
      HY_TRY(object(*tgt, "target"));
      HY_TRY(knownKeys(*tgt, {"path", "read_only"}));
      HY_TRY(text(*tgt, "path", dto.Target.Path));
      // Null is treated as missing, so ReadOnly stays unset instead of becoming false. The
      // validation needs that difference to report a missing read_only.
      if (auto ro = tgt->find("read_only"); ro != tgt->end() && !ro->is_null()) {
        if (!ro->is_boolean()) {
          return Unexpected(decodeError(Sprintf("cannot unmarshal %s into field read_only", kindName(*ro))));
        }
        dto.Target.ReadOnly = ro->get<bool>();
      }
    }
    out.push_back(std::move(dto));
  }
  return Ok();
}

// Runs the steps common to both inputs: parse, require an object, then hand it to the given
// decoder. Because of the object check, the decoder can call find and items without testing the
// kind again.
template <class Decode>
Status decodeObject(std::string_view text, Decode decode) {
  auto j = util::ParseJSON(text);
  if (!j) return Unexpected(decodeError("invalid JSON"));
  HY_TRY(object(*j, "body"));
  return decode(*j);
}

// The shared steps: supervisor, matching and installation lists.
template <class Input>
Status validateMatching(Input& in) {
  // String is read whether or not the value is marked valid, so a missing matching goes to the
  // helper as whatever text it holds.
  auto matching = helpers::NormalizeEnvironmentMatchingType(in.Matching.String);
  if (!matching) return Unexpected(matching.error());
  // hydrateShared copies this text into the record, so the normalised form is stored only because
  // it is written back here. This is why the validate functions take their input by non-const
  // reference.
  in.Matching = apitypes::NullString{*matching, true};
  return Ok();
}

// Lists are checked as Python, Scrivel, R, TensorFlow, and the first error ends the check; a bad R
// entry is not reported while a Python entry is bad. The list returned by validateInstallations is
// only a copy and is dropped.
template <class Input>
Status validateInstallationLists(const Input& in) {
  for (const installationsDTO* list : {&in.Python, &in.Scrivel, &in.R, &in.TensorFlow}) {
    auto checked = validateInstallations(list->Installations);
    if (!checked) return Unexpected(checked.error());
  }
  return Ok();
}

// Versions and paths are copied exactly as the request gave them.
std::vector<store::InstallationRecord> installationRecords(const installationsDTO& list) {
  std::vector<store::InstallationRecord> out;
  for (const installationDTO& i : list.Installations) {
    store::InstallationRecord rec;
    rec.Version = i.Version;
    rec.Path = i.Path;
    out.push_back(std::move(rec));
  }
  return out;
}

// Overwrites every shared member, also with nulls and empty lists, so an update replaces rather
// than merges: a request without a title clears the stored title. With volumes false, the record
// ends up with no volumes.
template <class Input>
void hydrateShared(store::EnvironmentRecord& rec, const Input& in, bool volumes) {
  rec.Title = store::NullString{in.Title.String, in.Title.Valid};
  rec.Description = store::NullString{in.Description.String, in.Description.Valid};
  rec.Supervisor = store::NullString{in.Supervisor.String, in.Supervisor.Valid};
  // The record holds plain text here, not a nullable one, so an empty value is given the default
  // "any".
  rec.Matching = in.Matching.String.empty() ? "any" : in.Matching.String;
  auto py = installationRecords(in.Python);
  auto sc = installationRecords(in.Scrivel);
  auto r = installationRecords(in.R);
  auto tf = installationRecords(in.TensorFlow);
  rec.SetPython(py);
  rec.SetScrivel(sc);
  rec.SetR(r);
  rec.SetTensorFlow(tf);
  rec.Volumes = volumes ? hydrateVolumeRecords(in.VolumeMounts) : std::vector<store::VolumeRecord>{};
}

installationsDTO installationsOf(const std::vector<store::InstallationRecord>& recs) {
  installationsDTO out;
  for (const auto& r : recs) out.Installations.push_back({r.Version, r.Path});
  return out;
}

// An empty list still gives the full form {"installations":[]}, so readers can rely on the inner
// key.
std::string installationsJSON(const installationsDTO& list) {
  std::string out = "{\"installations\":[";
  for (size_t i = 0; i < list.Installations.size(); ++i) {
    const installationDTO& ins = list.Installations[i];
    // The std::string in the middle is needed: the separator is a plain character pointer, and two
    // of those cannot be joined with +.
    out += (i == 0 ? "" : ",") + std::string("{\"version\":") + QuoteJSON(ins.Version) + ",\"path\":" +
           QuoteJSON(ins.Path) + "}";
  }
  return out + "]}";
}

// Unset optionals are left out instead of written as null. A claim given as "" is set, so it
// appears as "pvc_name":"".
std::string volumeJSON(const volumeMountDTO& v) {
  std::string out = "{\"source\":{\"volume_type\":" + QuoteJSON(v.Source.VolumeType);
  if (v.Source.NFSHost) out += ",\"nfs_host\":" + QuoteJSON(*v.Source.NFSHost);
  if (v.Source.NFSExportPath) out += ",\"nfs_export_path\":" + QuoteJSON(*v.Source.NFSExportPath);
  if (v.Source.PVCName) out += ",\"pvc_name\":" + QuoteJSON(*v.Source.PVCName);
  out += "},\"target\":{\"path\":" + QuoteJSON(v.Target.Path);
  if (v.Target.ReadOnly) out += std::string(",\"read_only\":") + (*v.Target.ReadOnly ? "true" : "false");
  return out + "}}";
}

// The members both inputs share.
template <class Input>
Status decodeShared(const json& j, Input& in) {
  // Members are decoded in this order and the first failure returns, with the members before it
  // already filled in; after an error the input should not be used.
  HY_TRY(nullString(j, "title", in.Title));
  HY_TRY(nullString(j, "description", in.Description));
  HY_TRY(nullString(j, "matching", in.Matching));
  HY_TRY(nullString(j, "supervisor", in.Supervisor));
  HY_TRY(installations(j, "python", in.Python));
  HY_TRY(installations(j, "scrivel", in.Scrivel));
  HY_TRY(installations(j, "r", in.R));
  HY_TRY(installations(j, "tensorflow", in.TensorFlow));
  return volumeMounts(j, in.VolumeMounts);
}

}  // namespace

// The key check runs before anything is read, so an unknown key leaves the record untouched.
Status createEnvironmentInputDTO::UnmarshalJSON(std::string_view text) {
  return decodeObject(text, [this](const json& j) -> Status {
    HY_TRY(knownKeys(j, {"title", "description", "cluster_name", "name", "matching", "supervisor", "python", "scrivel",
                         "r", "tensorflow", "volume_mounts"}));
    // The v1:: prefix is needed because the parameter named text hides the function of that name.
    HY_TRY(v1::text(j, "cluster_name", ClusterName));
    HY_TRY(v1::text(j, "name", Name));
    return decodeShared(j, *this);
  });
}

// The key list is the only difference in decoding from a creation. An output record sent back
// unchanged is refused, first for "cluster_name", which sorts before the other keys that are not
// accepted.
Status updateEnvironmentInputDTO::UnmarshalJSON(std::string_view text) {
  return decodeObject(text, [this](const json& j) -> Status {
    HY_TRY(knownKeys(j, {"title", "description", "matching", "supervisor", "python", "scrivel", "r", "tensorflow",
                         "volume_mounts"}));
    return decodeShared(j, *this);
  });
}

// The order of these lines decides which error a request with several mistakes gets. Matching is
// rewritten midway, so it may already be normalised when a later check fails.
Status validateCreateEnvironmentInput(createEnvironmentInputDTO& in, bool volumes) {
  HY_TRY(helpers::EnforceValidTitle(in.Title.String));
  HY_TRY(helpers::EnforceValidDescription(in.Description.String));
  HY_TRY(helpers::EnforceValidClusterName(in.ClusterName));
  HY_TRY(helpers::EnforceValidName(in.Name));
  HY_TRY(helpers::EnforceValidSupervisorPath(in.Supervisor.String));
  HY_TRY(validateMatching(in));
  HY_TRY(validateInstallationLists(in));
  // With volumes off, a broken mount raises no error, which fits hydrateShared, as it then stores
  // none of them.
  if (volumes) HY_TRY(validateVolumeMountInput(in.VolumeMounts));
  return Ok();
}

// Keeps the creation order without the cluster and image name steps, so a rule added to one
// function usually has a place in the other.
Status validateUpdateEnvironmentInput(updateEnvironmentInputDTO& in, bool volumes) {
  HY_TRY(helpers::EnforceValidTitle(in.Title.String));
  HY_TRY(helpers::EnforceValidDescription(in.Description.String));
  HY_TRY(helpers::EnforceValidSupervisorPath(in.Supervisor.String));
  HY_TRY(validateMatching(in));
  HY_TRY(validateInstallationLists(in));
  if (volumes) HY_TRY(validateVolumeMountInput(in.VolumeMounts));
  return Ok();
}

// The type is fixed here and cannot come from the request, since the input has no such key.
store::EnvironmentRecord hydrateEnvironmentRecord(const createEnvironmentInputDTO& in, bool volumes) {
  store::EnvironmentRecord rec;
  rec.ClusterName = in.ClusterName;
  rec.Name = in.Name;
  rec.EnvironmentType = "Kubernetes";
  hydrateShared(rec, in, volumes);
  return rec;
}

// stored is taken by value, so the caller's record is not changed. Members that hydrateShared does
// not set, such as the id, GUID, cluster, name and type, carry over from it.
store::EnvironmentRecord hydrateEnvironmentRecord(store::EnvironmentRecord stored, const updateEnvironmentInputDTO& in,
                                                  bool volumes) {
  hydrateShared(stored, in, volumes);
  return stored;
}

// The reverse of hydrateVolumeRecords. A null becomes an unset optional and a valid empty text
// stays set. The stored read-only flag is a plain bool, so ReadOnly is always set and read_only
// always appears in the output.
std::vector<volumeMountDTO> convertToVolumeMountDTO(const std::vector<store::VolumeRecord>& volumes) {
  std::vector<volumeMountDTO> out;
  for (const store::VolumeRecord& v : volumes) {
    volumeMountDTO dto;
    dto.Source.VolumeType = v.VolumeType;
    if (v.NFSHost.Valid) dto.Source.NFSHost = v.NFSHost.String;
    if (v.NFSExportPath.Valid) dto.Source.NFSExportPath = v.NFSExportPath.String;
    if (v.PVCName.Valid) dto.Source.PVCName = v.PVCName.String;
    dto.Target.Path = v.TargetPath;
    dto.Target.ReadOnly = v.ReadOnly;
    out.push_back(std::move(dto));
  }
  return out;
}

// With volumes false, VolumeMounts stays empty, which in the JSON looks the same as an environment
// without volumes.
EnvironmentOutputDTO NewEnvironmentOutputDTO(const store::EnvironmentRecord& rec, bool volumes) {
  EnvironmentOutputDTO out;
  out.Id = apitypes::Int64Str{rec.Id.Int64()};
  out.GUID = apitypes::GUID{rec.Guid};
  out.CreatedTime = apitypes::Time{rec.Created};
  out.UpdatedTime = apitypes::Time{rec.Updated};
  out.Title = apitypes::NullString{rec.Title.String, rec.Title.Valid};
  out.Description = apitypes::NullString{rec.Description.String, rec.Description.Valid};
  out.ClusterName = rec.ClusterName;
  out.Name = rec.Name;
  out.EnvironmentType = rec.EnvironmentType;
  out.Matching = rec.Matching;
  out.Supervisor = apitypes::NullString{rec.Supervisor.String, rec.Supervisor.Valid};
  out.ManagedBy = apitypes::NullString{rec.ManagedBy.String, rec.ManagedBy.Valid};
  out.Python = installationsOf(rec.Python());
  out.Scrivel = installationsOf(rec.Scrivel());
  out.R = installationsOf(rec.R());
  out.TensorFlow = installationsOf(rec.TensorFlow());
  if (volumes) out.VolumeMounts = convertToVolumeMountDTO(rec.Volumes);
  return out;
}

// Builds the text by hand, which fixes the order of the keys. Plain strings go through QuoteJSON
// to be escaped, while the apitypes members write their own form, quotes included where they need
// them.
std::string EnvironmentOutputDTO::MarshalJSON() const {
  std::string out = "{\"id\":" + Id.MarshalJSON() + ",\"guid\":" + GUID.MarshalJSON() +
                    ",\"created_time\":" + CreatedTime.MarshalJSON() + ",\"updated_time\":" + UpdatedTime.MarshalJSON() +
                    ",\"title\":" + Title.MarshalJSON() + ",\"description\":" + Description.MarshalJSON() +
                    ",\"cluster_name\":" + QuoteJSON(ClusterName) + ",\"name\":" + QuoteJSON(Name) +
                    ",\"environment_type\":" + QuoteJSON(EnvironmentType) + ",\"matching\":" + QuoteJSON(Matching) +
                    ",\"supervisor\":" + Supervisor.MarshalJSON() + ",\"managed_by\":" + ManagedBy.MarshalJSON() +
                    ",\"python\":" + installationsJSON(Python) + ",\"scrivel\":" + installationsJSON(Scrivel) +
                    ",\"r\":" + installationsJSON(R) + ",\"tensorflow\":" + installationsJSON(TensorFlow);
  // An empty list drops the key altogether instead of writing [], unlike the installation lists
  // above.
  if (!VolumeMounts.empty()) {
    out += ",\"volume_mounts\":[";
    for (size_t i = 0; i < VolumeMounts.size(); ++i) out += (i == 0 ? "" : ",") + volumeJSON(VolumeMounts[i]);
    out += "]";
  }
  return out + "}";
}

// Each record passes through the same conversion as a single one, so list entries and single
// outputs have the same form for the same flag.
std::string NewListEnvironmentsOutputDTO(const std::vector<store::EnvironmentRecord>& recs, bool volumes) {
  std::string out = "[";
  for (size_t i = 0; i < recs.size(); ++i) {
    out += (i == 0 ? "" : ",") + NewEnvironmentOutputDTO(recs[i], volumes).MarshalJSON();
  }
  return out + "]";
}

}  // namespace halyard::api::environments::v1
