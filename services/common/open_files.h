// The regular files of one directory held open between requests, for the
// file services: a file asked for again costs one status call and no open,
// so its answer can start on the I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/static_fs.h"

namespace halyard::services::common {

class KeptFile;

// A file system over the files below root (util::NewDirFileSystem: nothing
// outside it) that keeps up to capacity of the regular files it opens.
// Safe for concurrent use.
class OpenFiles final : public util::FileSystem {
 public:
  OpenFiles(std::string root, size_t capacity);
  ~OpenFiles() override;

  // Opens name afresh; a regular file is kept for Find under name, in place
  // of any file kept before. The file's status is read once, at the open.
  Result<std::unique_ptr<util::File>> Open(std::string_view name) override;

  // The file kept for name while the path still names that very file,
  // unchanged since it was opened (device, inode, size, modification and
  // change times, by one stat of the path); nullptr otherwise, and a changed
  // file is no longer kept. Never opens anything. The file returned reads
  // with a position of its own; its Stat answers from the open's status.
  std::shared_ptr<KeptFile> Find(std::string_view name);

  // The file kept for name as it was opened, with no status asked: for a
  // caller that knows nothing below root has changed since (its content is
  // written once, and a change would be announced). Nothing runs that may
  // block, so an I/O thread may serve what it returns.
  std::shared_ptr<KeptFile> FindUnchecked(std::string_view name);

  // Drops every kept file that its path no longer names unchanged (one
  // stat each), as Find would on its next use.
  void Revalidate();

  // For a file that Find or Open returned, of at most limit bytes: its
  // whole content as encode turns it into encoding's form, made on the
  // first request and kept with the file (so a changed file is encoded
  // anew). A file changed within the last timestamp tick is encoded for
  // each request but not kept: a rewrite in place within that tick would
  // leave its status as it is. Null for any other file, when its content
  // cannot be read, or when encode fails (an empty result), which is not
  // kept.
  using Encoder = std::function<std::string(std::string_view content)>;
  static std::shared_ptr<const std::string> Encoded(util::File& file, std::string_view encoding, int64_t limit,
                                                    const Encoder& encode);

  struct Kept;

 private:
  struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::string root_;
  std::shared_ptr<util::FileSystem> dir_;
  size_t capacity_;
  std::shared_mutex mu_;  // guards kept_
  std::unordered_map<std::string, std::shared_ptr<const Kept>, nameHash, std::equal_to<>> kept_;
};

// A kept file as one request reads it: at a position of its own, so that
// the requests sharing the descriptor never move each other's. Closing it
// leaves the descriptor open for the others.
class KeptFile final : public util::File {
 public:
  explicit KeptFile(std::shared_ptr<const OpenFiles::Kept> kept);
  ~KeptFile() override;

  io::IOResult Read(std::span<char> buf) override;
  Status Close() override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<std::vector<util::FileInfo>> Readdir(int n) override;
  Result<util::FileInfo> Stat() override;
  int Fd() const override;

  // The status read at the open, as Stat answers it but without a copy;
  // valid while the file lives, closed or not.
  const util::FileInfo& Info() const;
  const OpenFiles::Kept& kept() const { return *kept_; }

 private:
  std::shared_ptr<const OpenFiles::Kept> kept_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace halyard::services::common
