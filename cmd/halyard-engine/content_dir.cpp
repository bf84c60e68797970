/*
 * Prepares what the engine needs to know about its content before serving. The directory is
 * validated first, and its absolute form is what the mode search and the app spec are meant to
 * receive. An optional manifest is read next and handed to getAppMode, which settles on one mode,
 * and getAppSpec then joins directory, mode, scheduler settings and runtime versions. Errors come
 * back as results, and nothing is kept between calls.
 */
#include "cmd/halyard-engine/content_dir.h"

#include "config/configuration.h"
#include "manifest/find_mode.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "worker/appspec/local.h"
#include "zqlog/logger.h"

namespace halyard::cmd::engine {

using worker::apptypes::AppMode;

Result<std::string> validateAppDir(std::string_view appDir) {
  if (appDir.empty()) return Unexpected(errors::New("--appdir is required"));
  auto abs = util::AbsPath(appDir);
  // The messages name the directory as the caller wrote it, while a success returns the absolute
  // form.
  if (!abs) return Unexpected(Errorf("Could not determine an absolute path for %s: %s", appDir, abs.error().Message()));
  if (auto st = util::Stat(*abs); !st) {
    return Unexpected(Errorf("Could not find %s: %s", appDir, st.error().Message()));
  }
  return *abs;
}

Result<std::optional<manifest::Manifest>> getManifest(std::string_view path) {
  // The outer Result tells whether reading worked and the inner optional whether a manifest was
  // asked for, so an empty path is a success without a value.
  if (path.empty()) return std::optional<manifest::Manifest>();
  auto m = manifest::ReadManifest(path);
  if (!m) return Unexpected(m.error());
  return std::optional<manifest::Manifest>(std::move(*m));
}

Result<AppMode> getAppMode(zqlog::Logger& logger, std::string_view dir, const std::optional<manifest::Manifest>& m,
                           AppMode forced) {
  // A forced mode returns before the manifest or the directory is looked at, so neither a bad mode
  // name nor an unlistable path can fail it.
  if (forced != AppMode::Unknown) {
    logger.Infof("Directory '%s' contains '%s' content (forced).", dir, worker::apptypes::AppModeToString(forced));
    return forced;
  }
  // A manifest settles the matter even when its mode is bad: the error is returned and the files
  // are not tried instead.
  if (m) {
    auto mode = worker::apptypes::AppModeFromString(m->Metadata.AppMode);
    if (!mode) return Unexpected(mode.error());
    logger.Infof("Directory '%s' contains '%s' content (manifest).", dir, worker::apptypes::AppModeToString(*mode));
    return *mode;
  }
  auto mode = manifest::FindModeFromAppDir(dir);
  if (!mode) return Unexpected(mode.error());
  logger.Infof("Directory '%s' contains '%s' content (inferred).", dir, worker::apptypes::AppModeToString(*mode));
  return *mode;
}

worker::appspec::AppSpec getAppSpec(const config::Configuration& cfg, std::string_view dir, AppMode mode,
                                    const worker::appspec::AppMetadata& md) {
  // The unnamed entry, which the engine's defaults always hold and the
  // scheduler flags write.
  const auto unnamed = cfg.Scheduler.find("");
  // Copied by value, so the spec is built from one complete entry. The two sources are not mixed
  // field by field: an unnamed entry hides Default_Scheduler entirely.
  const config::SchedulerConfig sched = unnamed != cfg.Scheduler.end() ? unnamed->second : cfg.Default_Scheduler;
  worker::appspec::AppSpec spec = worker::appspec::CreateLocalAppSpec(dir, mode, sched, true);
  spec.RVersion = md.RequestedRVersion;
  spec.PyVersion = md.RequestedPythonVersion;
  return spec;
}

}  // namespace halyard::cmd::engine
