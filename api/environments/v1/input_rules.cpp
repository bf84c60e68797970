/*
 * Checks the installation and volume lists of environment requests and turns checked volumes into
 * stored records. validateVolumeMountInput asks BrokenRule about one mount after another and wraps
 * the first rule text in an API error, while validateInstallations leaves its rules to the shared
 * helpers. hydrateVolumeRecords repeats the trimming and lower-casing that BrokenRule does on
 * local copies, and it reports no errors, so the checks have to run before it.
 */
#include "api/environments/v1/input_rules.h"

#include <algorithm>
#include <cctype>

#include "api/api_error.h"
#include "api/environments/helpers/validators.h"
#include "util/fmt.h"
#include "util/text_helpers.h"

namespace halyard::api::environments::v1 {

namespace {

// A missing value and one made of blanks both come back as "", so BrokenRule can test for either
// with empty().
std::string Trimmed(const std::optional<std::string>& v) {
  return v ? std::string(util::TrimSpace(*v)) : std::string();
}

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which a plain char may hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The text of the first rule the volume breaks, or "" when it keeps them all.
std::string BrokenRule(const volumeMountDTO& m) {
  // Only the first broken rule is reported, so the order of the tests decides the message. The
  // blank test must precede front(), which needs a non-empty string. "/" passes both slash tests
  // and is caught by the length test.
  const std::string target(util::TrimSpace(m.Target.Path));
  if (target.empty()) return "invalid volume_mount.target.path - should not be a blank string";
  if (target.front() != '/') return "invalid volume_mount.target.path - must start with a single '/'";
  if (target.starts_with("//")) return "invalid volume_mount.target.path - cannot start with multiple slashes";
  if (target.size() < 2) return "invalid volume_mount.target.path - must be at least two characters in length";
  if (!m.Target.ReadOnly) return "invalid volume_mount.target.read_only - missing required field";

  const std::string type = Lower(std::string(util::TrimSpace(m.Source.VolumeType)));
  if (type.empty()) return "invalid volume_mount.source.volume_type - missing required field";
  const std::string host = Trimmed(m.Source.NFSHost);
  const std::string exportPath = Trimmed(m.Source.NFSExportPath);
  const std::string claim = Trimmed(m.Source.PVCName);
  if (type == "nfs") {
    if (host.empty()) {
      return "invalid volume_mount.source.nfs_host - should be provided when specifying a nfs volume_type";
    }
    if (exportPath.empty()) {
      return "invalid volume_mount.source.nfs_export_path - must be provided when specifying a nfs volume_type";
    }
    if (exportPath.front() != '/') return "invalid volume_mount.source.nfs_export_path - must start with a single '/'";
    if (exportPath.starts_with("//")) {
      return "invalid volume_mount.source.nfs_export_path - cannot start with multiple slashes";
    }
    if (!claim.empty()) {
      return "invalid volume_mount.source.pvc_name - should not be provided when specifying a nfs volume_type";
    }
    return "";
  }
  if (type == "pvc") {
    if (claim.empty()) {
      return "invalid volume_mount.source.pvc_name - should be provided when specifying a pvc volume_type";
    }
    // Fields of the other kind must be blank, not merely ignored: a pvc mount with nfs_host
    // "files" fails, one with nfs_host " " passes.
    if (!host.empty()) {
      return "invalid volume_mount.source.nfs_host - should not be provided when specifying a pvc volume_type";
    }
    if (!exportPath.empty()) {
      return "invalid volume_mount.source.nfs_export_path - should not be provided when specifying a pvc volume_type";
    }
    return "";
  }
  return "invalid volume_mount.source.volume_type - Valid values are 'nfs' or 'pvc'";
}

}  // namespace

Result<std::vector<installationDTO>> validateInstallations(const std::vector<installationDTO>& list) {
  for (const auto& inst : list) {
    // The helper's normalised path is used only to learn whether it fails; the caller gets the
    // path as it was sent.
    if (auto p = helpers::NormalizeInstallationPath(inst.Path); !p) return std::unexpected(p.error());
    if (auto st = helpers::EnforceValidInstallationVersion(inst.Version); !st) return std::unexpected(st.error());
  }
  return list;
}

Result<std::vector<volumeMountDTO>> validateVolumeMountInput(const std::vector<volumeMountDTO>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (std::string rule = BrokenRule(list[i]); !rule.empty()) {
      return std::unexpected(
          NewApiUserErrorWithCustomMessage(254, Sprintf("Error within volume_mount #%d: %s", static_cast<int64_t>(i), rule)));
    }
  }
  return list;
}

std::vector<store::VolumeRecord> hydrateVolumeRecords(const std::vector<volumeMountDTO>& list) {
  // Presence is kept apart from content: a missing value becomes a null, but a given "" or "  "
  // becomes a valid empty string, although BrokenRule treats both as not given.
  auto nullable = [](const std::optional<std::string>& v) {
    if (!v) return store::NullString{};
    return store::NullString{std::string(util::TrimSpace(*v)), true};
  };
  std::vector<store::VolumeRecord> out;
  out.reserve(list.size());
  for (const auto& m : list) {
    store::VolumeRecord v;
    v.VolumeType = Lower(std::string(util::TrimSpace(m.Source.VolumeType)));
    v.NFSHost = nullable(m.Source.NFSHost);
    v.NFSExportPath = nullable(m.Source.NFSExportPath);
    v.PVCName = nullable(m.Source.PVCName);
    v.TargetPath = std::string(util::TrimSpace(m.Target.Path));
    // BrokenRule rejects a mount without read_only, so the fallback matters only for a list that
    // was not validated.
    v.ReadOnly = m.Target.ReadOnly.value_or(false);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace halyard::api::environments::v1
