/*
 * Turns the YAML text of a cluster definition into a cluster value, strictly, and checks the names
 * in a separate step. Parsing descends from the root through images and installation lists, and
 * each mapping on the way goes through ForEachField with a table that ties key names to reader
 * callbacks. Those callbacks write straight into the objects being filled, and the first error
 * travels up unchanged until parseCluster discards its local cluster. Validation is not part of
 * parsing, so a caller has to run validateCluster on the result to refuse empty names.
 */
#include "cruntime/cluster_file.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <set>

#include "util/file_info.h"
#include "util/fmt.h"
#include "versioning/version.h"

namespace halyard::cruntime {

namespace {

// The parser counts lines from zero, while messages count from one.
int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

Error At(const YAML::Node& n, const std::string& message) { return errors::New(Sprintf("line %d: %s", LineOf(n), message)); }

// Visits the keys of a mapping, refusing a key repeated within it or one that
// the record has no field for. The underlying parser keeps repeated keys, so
// they are caught here.
Status ForEachField(const YAML::Node& map, std::string_view type,
                    const std::map<std::string, std::function<Status(const YAML::Node&)>>& fields) {
  if (!map.IsMap()) return std::unexpected(At(map, Sprintf("cannot read a %s from a non-mapping", std::string(type))));
  // Remembers the line of the first occurrence, which the duplicate message quotes.
  std::map<std::string, int> seen;
  for (const auto& kv : map) {
    const YAML::Node& key = kv.first;
    if (!key.IsScalar()) return std::unexpected(At(key, Sprintf("mapping key of %s is not a text", std::string(type))));
    const std::string name = key.Scalar();
    // The duplicate check comes before the null skip below, so a key written twice is refused even
    // when its values are null. The same order makes an unknown key with a null value fail.
    if (auto [it, fresh] = seen.emplace(name, LineOf(key)); !fresh) {
      return std::unexpected(At(key, Sprintf("mapping key %q already defined at line %d", name, it->second)));
    }
    auto field = fields.find(name);
    if (field == fields.end()) {
      return std::unexpected(At(key, Sprintf("field %s not found in type %s", name, std::string(type))));
    }
    // A null value leaves the field as it is, as an absent key would.
    if (kv.second.IsNull()) continue;
    // Stops at the first failing field; fields read before it have already been written to their
    // targets.
    if (auto st = field->second(kv.second); !st) return st;
  }
  return {};
}

// Takes the scalar's text as written, with no numeric conversion, so an unquoted version such as
// 3.10 does not shrink to 3.1.
Status ReadText(const YAML::Node& n, std::string& out) {
  if (!n.IsScalar()) return std::unexpected(At(n, "expected a text"));
  out = n.Scalar();
  return {};
}

// Assigns out only once the value has proved valid. Unlike the structural errors, this message
// carries no line number.
Status ReadMatching(const YAML::Node& n, EnvMatchingType& out) {
  std::string text;
  if (auto st = ReadText(n, text); !st) return st;
  EnvMatchingType m{text};
  if (!m.IsValid()) {
    std::string list;
    for (const auto& v : EnvMatchingTypes()) list += (list.empty() ? "" : " ") + v.Value;
    return std::unexpected(
        errors::New(Sprintf("%q is not a valid matching value. Must be one of: [%s]", text, list)));
  }
  out = m;
  return {};
}

// Both keys may be absent: a missing path is passed on as empty text, and a missing version
// reaches the version parser as "".
Status ReadInstallation(const YAML::Node& n, std::vector<versioning::InstallationPtr>& out) {
  std::string path, version;
  auto st = ForEachField(n, "fileInstallation",
                         {{"path", [&](const YAML::Node& v) { return ReadText(v, path); }},
                          {"version", [&](const YAML::Node& v) { return ReadText(v, version); }}});
  if (!st) return st;
  auto parsed = versioning::ParseVersion(version);
  // Handed on as it is, so that callers can still recognise the error kind with errors::Is.
  if (!parsed) return std::unexpected(parsed.error());
  out.push_back(versioning::NewInstallation(path, *parsed));
  return {};
}

// Appends to out in file order. An absent or null list adds nothing, but a null item inside the
// list fails, because ReadInstallation needs a mapping.
Status ReadInstallations(const YAML::Node& n, std::vector<versioning::InstallationPtr>& out) {
  return ForEachField(n, "fileInstallations", {{"installations", [&](const YAML::Node& list) -> Status {
                                                 if (!list.IsSequence()) return std::unexpected(At(list, "expected a list"));
                                                 for (const auto& item : list) {
                                                   if (auto st = ReadInstallation(item, out); !st) return st;
                                                 }
                                                 return {};
                                               }}});
}

// The type names passed along here and in the other readers appear in the error texts, and the
// tests compare those texts literally.
Status ReadImage(const YAML::Node& n, image& img) {
  std::string identifier;  // accepted, not used
  return ForEachField(n, "fileImage",
                      {{"name", [&](const YAML::Node& v) { return ReadText(v, img.name); }},
                       {"identifier", [&](const YAML::Node& v) { return ReadText(v, identifier); }},
                       {"r", [&](const YAML::Node& v) { return ReadInstallations(v, img.r); }},
                       {"python", [&](const YAML::Node& v) { return ReadInstallations(v, img.python); }},
                       {"scrivel", [&](const YAML::Node& v) { return ReadInstallations(v, img.scrivel); }},
                       {"tensorflow", [&](const YAML::Node& v) { return ReadInstallations(v, img.tensorflow); }},
                       {"supervisor", [&](const YAML::Node& v) { return ReadText(v, img.supervisor); }},
                       {"matching", [&](const YAML::Node& v) { return ReadMatching(v, img.matching); }}});
}

}  // namespace

bool EnvMatchingType::IsValid() const { return Value == "none" || Value == "any" || Value == "exact"; }

// The order matters beyond this list: ReadMatching joins the values into its message as "none any
// exact". The list is built once, on first use, and shared by reference.
const std::vector<EnvMatchingType>& EnvMatchingTypes() {
  static const std::vector<EnvMatchingType> kAll = {{"none"}, {"any"}, {"exact"}};
  return kAll;
}

Result<cluster> parseCluster(const std::string& filename) {
  auto text = util::ReadFile(filename);
  if (!text) return std::unexpected(text.error());
  YAML::Node root;
  // Malformed YAML is reported by exception, which is turned into an ordinary error here so that
  // callers deal with one kind of failure.
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
  cluster c;
  // An empty document yields an empty cluster, not an error; validateCluster then refuses it for
  // its missing name.
  if (root.IsNull()) return c;
  auto st = ForEachField(root, "fileCluster",
                         {{"name", [&](const YAML::Node& v) { return ReadText(v, c.name); }},
                          {"images", [&](const YAML::Node& list) -> Status {
                             if (!list.IsSequence()) return std::unexpected(At(list, "expected a list"));
                             for (const auto& item : list) {
                               // A fresh image for each item keeps fields left out of one item
                               // from inheriting the values of the item before.
                               image img;
                               if (auto st = ReadImage(item, img); !st) return st;
                               c.images.push_back(std::move(img));
                             }
                             return {};
                           }}});
  if (!st) return std::unexpected(st.error());
  return c;
}

// Checks the cluster name first, so a file lacking both names reports the cluster. A cluster
// without images passes.
Status validateCluster(const cluster& c) {
  if (c.name.empty()) return std::unexpected(errors::New("cluster name cannot be empty"));
  for (const auto& img : c.images) {
    if (img.name.empty()) return std::unexpected(errors::New("image name cannot be empty"));
  }
  return {};
}

}  // namespace halyard::cruntime
