/*
 * Checks one example against the disk and returns at the first failure, so a caller learns of one
 * problem at a time. The name comes first because the later messages quote it, and the directory
 * comes before the thumbnail and the files because their paths are joined to it.
 */
#include "examples/validate.h"

#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::examples {

Status Validate(const Example& e) {
  if (e.Name.empty()) return Unexpected(Errorf("example name cannot be empty"));
  if (e.Basedir.empty()) return Unexpected(Errorf("example %s: directory location cannot be empty", e.Name));
  auto dir = util::Stat(e.Basedir);
  if (!dir) return Unexpected(Errorf("example %s: cannot inspect directory location: %w", e.Name, dir.error()));
  if (!dir->IsDir()) return Unexpected(Errorf("example %s: location must be a directory: %s", e.Name, e.Basedir));
  if (e.Type.empty()) return Unexpected(Errorf("example %s: type cannot be empty", e.Name));
  if (e.Title.empty()) return Unexpected(Errorf("example %s: title cannot be empty", e.Name));
  if (e.Description.empty()) return Unexpected(Errorf("example %s: description cannot be empty", e.Name));
  if (e.Thumbnail.empty()) return Unexpected(Errorf("example %s: thumbnail cannot be empty", e.Name));
  auto thumb = util::Stat(util::JoinPath(e.Basedir, e.Thumbnail));
  if (!thumb) return Unexpected(Errorf("example %s: cannot inspect thumbnail: %w", e.Name, thumb.error()));
  if (!thumb->mode.IsRegular()) {
    return Unexpected(Errorf("example %s: thumbnail must be a regular file: %s", e.Name, e.Thumbnail));
  }
  // An absent list and an empty one fail alike. The test for presence must stay on the left, since
  // it guards the dereference.
  if (!e.Files || e.Files->empty()) return Unexpected(Errorf("example %s: files cannot be empty", e.Name));
  for (const std::string& f : *e.Files) {
    auto info = util::Stat(util::JoinPath(e.Basedir, f));
    if (!info) return Unexpected(Errorf("example %s: cannot inspect files entry: %w", e.Name, info.error()));
    // With files "app.py" and "data", where data is a directory, app.py passes and the message
    // names data.
    if (!info->mode.IsRegular()) {
      return Unexpected(Errorf("example %s: files entries must be regular files: %s", e.Name, f));
    }
  }
  return {};
}

}  // namespace halyard::examples
