/*
 * Appends mounts to a job's list and turns away user mounts that clash. Add hands each
 * user-managed mount to check, which compares it first with the launcher settings and then with
 * mounts_, filled by earlier calls and earlier turns of the loop. An empty text from check lets
 * the mount in. A mount is compared only with those already present, so server mounts have to go
 * in before the user's for a clash between them to be noticed.
 */
#include "launcher/mounts_builder.h"

#include "job/jogger/listening_logger.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::launcher {

MountsBuilder NewMountsBuilder(MountBuilderParams params, std::shared_ptr<job::jogger::SimpleLogger> logger) {
  return MountsBuilder(std::move(params), std::move(logger));
}

Status MountsBuilder::Add(const std::vector<launcher::Mount>& mounts) {
  for (const launcher::Mount& m : mounts) {
    const std::string manager = ManagerTypeString(m.Manager());
    if (logger_) {
      logger_->Debugf("Adding %s mount(read-only=%t) [%s]: %s -> %s", m.MountSourceValue.Type, m.ReadOnly, manager,
                      m.Src(), m.Dst());
    }
    if (m.Manager() == ManagerType::kUser) {
      if (std::string message = check(m); !message.empty()) {
        if (logger_) {
          logger_->Errorf("Invalid %s mount(read-only=%t) [%s]: %s -> %s: %s", m.MountSourceValue.Type, m.ReadOnly,
                          manager, m.Src(), m.Dst(), message);
        }
        return Unexpected(errors::Make<ValidationError>(m, std::move(message)));
      }
    }
    mounts_.push_back(m);
  }
  return Ok();
}

std::string MountsBuilder::check(const launcher::Mount& m) const {
  const std::string src = m.Src();
  const std::string dst = m.Dst();
  // Only the claim as a whole matches: with a sub-path, Src names
  // "claim/sub-path" and passes.
  if (!params_.LauncherDataDirPVCName.empty() && params_.LauncherDataDirPVCName == src) {
    return Sprintf(
        "mount source %q uses the same PVC as the `Launcher.DataDirPVCName` configuration setting: please modify the "
        "execution environment to use a different PVC.",
        src);
  }
  // Both settings must be filled for this rule to apply. Host "nfs1" with directory
  // "/exports//halyard/" is compared as "nfs1:/exports/halyard".
  if (!params_.LauncherDataDirNFSHost.empty() && !params_.LauncherDataDir.empty() &&
      Sprintf("%s:%s", params_.LauncherDataDirNFSHost, util::CleanPath(params_.LauncherDataDir)) == src) {
    return Sprintf(
        "mount source %q uses the same NFS as the `Launcher.DataDirNFSHost` and `Launcher.DataDir` configuration "
        "settings: please modify the execution environment to use a different NFS.",
        src);
  }
  if (params_.LauncherRuntimeProvidesHalyard && dst.starts_with(kRuntimeToolsMountPath)) {
    return Sprintf(
        "mount destination %q is reserved for the runtime tools: please modify the execution environment to use a "
        "different mount destination.",
        dst);
  }
  // Mounts are compared in the order they were added, source before destination, so the first that
  // clashes decides the message.
  for (const launcher::Mount& e : mounts_) {
    const std::string esrc = e.Src();
    const std::string edst = e.Dst();
    if (src == esrc) {
      return Sprintf(
          "mount source %q is already in use by another mount (%q -> %q): please modify the execution environment to "
          "use a different mount source.",
          src, esrc, edst);
    }
    // The added "/" limits the match to whole path elements: "/data/x" lies below "/data", but
    // "/data2x" does not lie below "/data2". The last test catches a new mount that would cover an
    // existing one, as "/mnt/deep" would cover "/mnt/deep/inner".
    if (dst == edst || dst.starts_with(edst + "/") || edst.starts_with(dst + "/")) {
      return Sprintf(
          "mount destination %q is already in use by another mount (%q -> %q): please modify the execution "
          "environment to use a different mount destination.",
          dst, esrc, edst);
    }
  }
  return {};
}

}  // namespace halyard::launcher
