#include "environments/definition_file.h"

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <string>

#include "util/fmt.h"

namespace halyard::environments {

namespace {

Error At(const YAML::Node& n, const std::string& what) {
  return errors::New(Sprintf("line %d: %s", static_cast<int64_t>(n.Mark().line + 1), what));
}

// The first value of each key; later repeats are ignored.
Result<std::map<std::string, YAML::Node>> Fields(const YAML::Node& n, std::string_view type) {
  if (!n.IsMap()) return std::unexpected(At(n, Sprintf("cannot read a %s from a non-mapping", std::string(type))));
  std::map<std::string, YAML::Node> out;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    out.emplace(kv.first.Scalar(), kv.second);
  }
  return out;
}

Status Text(const std::map<std::string, YAML::Node>& f, const char* key, std::string& out) {
  auto it = f.find(key);
  if (it == f.end() || it->second.IsNull()) return {};
  if (!it->second.IsScalar()) return std::unexpected(At(it->second, Sprintf("%s must be a text", key)));
  out = it->second.Scalar();
  return {};
}

Status OptText(const std::map<std::string, YAML::Node>& f, const char* key, std::optional<std::string>& out) {
  auto it = f.find(key);
  if (it == f.end() || it->second.IsNull()) return {};
  std::string v;
  if (auto st = Text(f, key, v); !st) return st;
  out = std::move(v);
  return {};
}

Status ReadInstallations(const std::map<std::string, YAML::Node>& f, const char* key, Installations& out) {
  auto it = f.find(key);
  if (it == f.end() || it->second.IsNull()) return {};
  auto inner = Fields(it->second, "installations");
  if (!inner) return std::unexpected(inner.error());
  auto list = inner->find("installations");
  if (list == inner->end() || list->second.IsNull()) return {};
  if (!list->second.IsSequence()) return std::unexpected(At(list->second, "installations must be a list"));
  for (const auto& item : list->second) {
    auto fi = Fields(item, "installation");
    if (!fi) return std::unexpected(fi.error());
    Installation inst;
    if (auto st = Text(*fi, "version", inst.Version); !st) return st;
    if (auto st = Text(*fi, "path", inst.Path); !st) return st;
    out.List.push_back(std::move(inst));
  }
  return {};
}

Status ReadMounts(const std::map<std::string, YAML::Node>& f, std::vector<VolumeMount>& out) {
  auto it = f.find("volume_mounts");
  if (it == f.end() || it->second.IsNull()) return {};
  if (!it->second.IsSequence()) return std::unexpected(At(it->second, "volume_mounts must be a list"));
  for (const auto& item : it->second) {
    auto fm = Fields(item, "volume mount");
    if (!fm) return std::unexpected(fm.error());
    VolumeMount m;
    if (auto src = fm->find("source"); src != fm->end() && !src->second.IsNull()) {
      auto fs = Fields(src->second, "volume source");
      if (!fs) return std::unexpected(fs.error());
      if (auto st = Text(*fs, "volume_type", m.Source.VolumeType); !st) return st;
      if (auto st = OptText(*fs, "nfs_host", m.Source.NFSHost); !st) return st;
      if (auto st = OptText(*fs, "nfs_export_path", m.Source.NFSExportPath); !st) return st;
      if (auto st = OptText(*fs, "pvc_name", m.Source.PVCName); !st) return st;
    }
    if (auto tgt = fm->find("target"); tgt != fm->end() && !tgt->second.IsNull()) {
      auto ft = Fields(tgt->second, "volume target");
      if (!ft) return std::unexpected(ft.error());
      if (auto st = Text(*ft, "path", m.Target.Path); !st) return st;
      if (auto ro = ft->find("read_only"); ro != ft->end() && !ro->second.IsNull()) {
        bool value = false;
        if (!ro->second.IsScalar() || !YAML::convert<bool>::decode(ro->second, value)) {
          return std::unexpected(At(ro->second, "read_only must be true or false"));
        }
        m.Target.ReadOnly = value;
      }
    }
    out.push_back(std::move(m));
  }
  return {};
}

Result<Definition> ReadDefinition(const YAML::Node& n) {
  auto f = Fields(n, "definition");
  if (!f) return std::unexpected(f.error());
  Definition d;
  if (auto st = Text(*f, "guid", d.GUID); !st) return std::unexpected(st.error());
  if (auto st = OptText(*f, "title", d.Title); !st) return std::unexpected(st.error());
  if (auto st = OptText(*f, "description", d.Description); !st) return std::unexpected(st.error());
  if (auto st = Text(*f, "name", d.Name); !st) return std::unexpected(st.error());
  if (auto st = Text(*f, "matching", d.Matching); !st) return std::unexpected(st.error());
  if (auto st = OptText(*f, "supervisor", d.Supervisor); !st) return std::unexpected(st.error());
  if (auto st = ReadInstallations(*f, "python", d.Python); !st) return std::unexpected(st.error());
  if (auto st = ReadInstallations(*f, "scrivel", d.Scrivel); !st) return std::unexpected(st.error());
  if (auto st = ReadInstallations(*f, "r", d.R); !st) return std::unexpected(st.error());
  if (auto st = ReadInstallations(*f, "tensorflow", d.TensorFlow); !st) return std::unexpected(st.error());
  if (auto st = ReadMounts(*f, d.VolumeMounts); !st) return std::unexpected(st.error());
  return d;
}

}  // namespace

Result<std::vector<Definition>> ParseDefinitions(std::string_view contents) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(contents));
  } catch (const YAML::Exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
  std::vector<Definition> out;
  if (root.IsNull()) return out;
  if (!root.IsSequence()) return std::unexpected(At(root, "the environments file must hold a list"));
  for (const auto& item : root) {
    auto d = ReadDefinition(item);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace halyard::environments
