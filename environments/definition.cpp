#include "environments/definition.h"

#include "environments/field_checks.h"
#include "store/guid.h"
#include "util/fmt.h"

namespace halyard::environments {

namespace {

store::NullString FromOptional(const std::optional<std::string>& v) {
  if (!v) return {};
  return store::NullString{*v, true};
}

std::vector<store::InstallationRecord> ToInstallationRecords(const Installations& list) {
  std::vector<store::InstallationRecord> out;
  out.reserve(list.List.size());
  for (const auto& in : list.List) {
    store::InstallationRecord rec;
    rec.Version = in.Version;
    rec.Path = in.Path;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

Status Definition::Validate() const {
  if (auto st = ValidateName(Name); !st) return st;
  if (auto st = ValidateMatchingType(Matching); !st) return st;
  if (Title) {
    if (auto st = ValidateTitle(*Title); !st) return st;
  }
  if (Description) {
    if (auto st = ValidateDescription(*Description); !st) return st;
  }
  if (!GUID.empty()) {
    auto parsed = store::GUIDFromString(GUID);
    if (!parsed) return std::unexpected(errors::New("guid is not a valid UUID"));
    if (!parsed->IsRFC4122v4()) return std::unexpected(errors::New("guid must be a valid RFC 4122 v4 UUID"));
  }
  for (const Installations* list : {&Python, &Scrivel, &R, &TensorFlow}) {
    for (const auto& inst : list->List) {
      if (auto st = ValidateInstallationPath(inst.Path); !st) {
        return std::unexpected(Errorf("installation path %q: %w", inst.Path, st.error()));
      }
    }
  }
  return {};
}

store::EnvironmentRecord Definition::ToRecord(bool volumeMountsEnabled) const {
  store::EnvironmentRecord rec;
  if (!GUID.empty()) rec.Guid = store::GUIDFromStringOrNil(GUID);
  rec.Title = store::NullString{Title.value_or(Name), true};
  rec.Description = FromOptional(Description);
  rec.ClusterName = "Kubernetes";
  rec.EnvironmentType = "Kubernetes";
  rec.Name = Name;
  rec.Matching = Matching.empty() ? "any" : Matching;
  rec.Supervisor = FromOptional(Supervisor);
  rec.ManagedBy = store::NullString{"config", true};
  // The setters stamp each element with its installation type.
  if (!Python.List.empty()) {
    auto list = ToInstallationRecords(Python);
    rec.SetPython(list);
  }
  if (!Scrivel.List.empty()) {
    auto list = ToInstallationRecords(Scrivel);
    rec.SetScrivel(list);
  }
  if (!R.List.empty()) {
    auto list = ToInstallationRecords(R);
    rec.SetR(list);
  }
  if (!TensorFlow.List.empty()) {
    auto list = ToInstallationRecords(TensorFlow);
    rec.SetTensorFlow(list);
  }
  if (volumeMountsEnabled) {
    for (const auto& m : VolumeMounts) {
      store::VolumeRecord v;
      v.VolumeType = m.Source.VolumeType;
      v.NFSHost = FromOptional(m.Source.NFSHost);
      v.NFSExportPath = FromOptional(m.Source.NFSExportPath);
      v.PVCName = FromOptional(m.Source.PVCName);
      v.TargetPath = m.Target.Path;
      v.ReadOnly = m.Target.ReadOnly.value_or(false);
      rec.Volumes.push_back(std::move(v));
    }
  }
  return rec;
}

}  // namespace halyard::environments
