/*
 * Copies a rendering's files into a temporary directory beside the target and then renames it into
 * place. The rename is the single step that makes the copy visible, so a failure before it leaves
 * no target. A guard object removes the temporary directory on each return path after its
 * creation.
 */
#include "reports/rendering_copier.h"

#include <cerrno>
#include <cstdio>

#include "apps/runas/permissions.h"
#include "config/configuration.h"
#include "reports/output.h"
#include "util/close_scope.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::reports {
namespace {

// Removes whatever is still at the temporary path on every way out.
class temporaryDir {
 public:
  // Takes over the path only, and the directory must already exist. After a successful rename
  // nothing is left under that path, so the closing has no effect on the moved files.
  explicit temporaryDir(std::string dir) : closer_(std::move(dir)) {}
  // Two copies would both try to remove the same path.
  temporaryDir(const temporaryDir&) = delete;
  temporaryDir& operator=(const temporaryDir&) = delete;
  // A destructor cannot return the result, so a failed removal is dropped and the caller still
  // gets the status of the copy itself.
  ~temporaryDir() { (void)closer_.Close(); }

 private:
  util::DirectoryCloser closer_;
};

class renderingDirectoryCopier final : public RenderingDirectoryCopier {
 public:
  explicit renderingDirectoryCopier(std::shared_ptr<apps::runas::OwnersService> owners)
      : owners_(std::move(owners)) {}

  Status CopyRenderingDirectory(int64_t appId, store::storetypes::VariantId sourceVariantId,
                                store::storetypes::RenderingId sourceRenderingId,
                                store::storetypes::VariantId targetVariantId,
                                store::storetypes::RenderingId targetRenderingId) override {
    std::shared_ptr<zqlog::Logger> lgr = zqlog::WithFields({{"content_id", appId},
                                                            {"source_variant_id", sourceVariantId.Int64()},
                                                            {"source_rendering_id", sourceRenderingId.Int64()},
                                                            {"target_variant_id", targetVariantId.Int64()},
                                                            {"target_rendering_id", targetRenderingId.Int64()}});
    // Resolved before anything is written, so a failure here leaves the disk untouched.
    HY_TRY_ASSIGN(apps::runas::Owners owners,
                  owners_->NewOwnersForSetup(appId, "", worker::apptypes::AppMode::Unknown));
    auto cfg = config::Config();
    // The directory is created for the target variant, not the source one, so the later rename
    // stays inside one variant directory; rename cannot move a directory across file systems.
    HY_TRY_ASSIGN(std::string temporary, apps::runas::NewPermissionsManager(*cfg)->CreateTemporaryRenderingDirectory(
                                             appId, targetVariantId.Int64(), "copy", owners));
    // Must directly follow the creation, since each return below relies on it for cleanup.
    temporaryDir cleanup(temporary);
    const std::string source = GetRenderingDir(appId, sourceVariantId.Int64(), sourceRenderingId.Int64());
    if (Status st = util::CopyTree(source, temporary); !st) {
      lgr->Errorf("Failed to copy rendering output from %s to %s: %s", source, temporary, st.error());
      return st;
    }
    const std::string target = GetRenderingDir(appId, targetVariantId.Int64(), targetRenderingId.Int64());
    // On POSIX systems, renaming a directory fails if the target is a directory with entries, so
    // an existing rendering is never merged with the copy.
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
      // errno is read before any other call can overwrite it.
      Error err = util::NewLinkError("rename", temporary, target, errno);
      lgr->Errorf("Failed to rename copied rendering output from %s to %s: %s", temporary, target, err);
      return Unexpected(err);
    }
    return Ok();
  }

 private:
  std::shared_ptr<apps::runas::OwnersService> owners_;
};

}  // namespace

std::shared_ptr<RenderingDirectoryCopier> NewRenderingDirectoryCopier(
    std::shared_ptr<apps::runas::OwnersService> ownersService) {
  return std::make_shared<renderingDirectoryCopier>(std::move(ownersService));
}

}  // namespace halyard::reports
