// The directories on-disk content is served from, one per content item (its
// bundle's or its rendering's), with the files served from it held open and
// the name of its default file, so that a request for a file served before
// opens nothing and asks no status: an I/O thread answers it. Used by the
// on-disk handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "services/common/open_files.h"
#include "store/generations.h"
#include "util/errors.h"

namespace halyard::services::content::ondisk {

class ServedDirs {
 public:
  // One item's directory as it was last checked. Immutable but for its use.
  struct Dir {
    std::string path;
    std::string defaultFile;  // as the customizer read it
    std::shared_ptr<common::OpenFiles> files;
    // Seconds of the steady clock at its last use, for the sweep.
    mutable std::atomic<int64_t> used{0};
  };

  // What Find and Check return. current: nothing can have changed below the
  // directory since it was checked, so its kept files serve as they are
  // (OpenFiles::FindUnchecked); otherwise each is checked when served
  // (OpenFiles::Find), which only the pool may do.
  struct Use {
    std::shared_ptr<const Dir> dir;
    bool current = false;
  };

  // records: the generation of the content records. A bundle or rendering
  // directory is written once, before any request names it, and what changes
  // it afterwards (a deployment of the same bundle touches its files) writes
  // the item's record: every such write has each directory's next use check
  // its files again. Without records, or while they are not live, nothing
  // is current. At most items directories, each with up to files open.
  ServedDirs(std::optional<store::TableGenerations::Stamp> records, size_t items, size_t files);

  // item's directory when it is path. Never blocks; an empty Use when none
  // is kept for path.
  Use Find(int64_t item, std::string_view path) const;

  // May block. item's directory for path: the one kept, its files checked
  // anew once the records have changed, or a new one whose default file
  // readDefault names, in place of the item's last (its descriptors close
  // once no request holds them). A failure of readDefault is returned and
  // nothing is kept. Directories unused for a minute are dropped here.
  [[nodiscard]] Result<Use> Check(int64_t item, const std::string& path,
                                  const std::function<Result<std::string>()>& readDefault);

  // Directories kept now.
  size_t Size() const;

 private:
  struct slot {
    std::shared_ptr<const Dir> dir;
    uint64_t at = 0;      // the records' generation it was checked at
    bool checked = false;  // at is valid: checked while live
  };
  // The records' generation to check at, when they are live.
  std::optional<uint64_t> generation() const;

  const std::optional<store::TableGenerations::Stamp> records_;
  const size_t items_;
  const size_t files_;
  mutable std::shared_mutex mu_;  // guards slots_
  std::unordered_map<int64_t, slot> slots_;
};

}  // namespace halyard::services::content::ondisk
