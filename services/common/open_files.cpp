#include "services/common/open_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "util/file_info.h"
#include "util/filepath.h"

namespace halyard::services::common {

// One opened file and the status it had then. Immutable once kept; the
// descriptor stays open until the last request sending it lets go.
struct OpenFiles::Kept {
  std::unique_ptr<util::File> file;
  util::FileInfo info;
  struct stat st {};
  std::string path;  // as stat reaches it from the working directory
  // The content in each encoding asked for; filled once per encoding.
  mutable std::mutex encodedMu;
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> encoded;
};

KeptFile::KeptFile(std::shared_ptr<const OpenFiles::Kept> kept) : kept_(std::move(kept)) {}

KeptFile::~KeptFile() = default;

io::IOResult KeptFile::Read(std::span<char> buf) {
  if (closed_) return io::IOResult{0, io::ErrClosed};
  if (buf.empty()) return io::IOResult{0, std::nullopt};
  ssize_t n;
  do {
    n = ::pread(kept_->file->Fd(), buf.data(), buf.size(), static_cast<off_t>(pos_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return io::IOResult{0, util::NewPathError("read", kept_->path, errno)};
  if (n == 0) return io::IOResult{0, io::ErrEOF};
  pos_ += n;
  return io::IOResult{static_cast<size_t>(n), std::nullopt};
}

Status KeptFile::Close() {
  if (closed_) return Unexpected(io::ErrClosed);
  closed_ = true;
  return Ok();
}

Result<int64_t> KeptFile::Seek(int64_t offset, int whence) {
  if (closed_) return Unexpected(io::ErrClosed);
  int64_t base = -1;
  if (whence == SEEK_SET) base = 0;
  if (whence == SEEK_CUR) base = pos_;
  if (whence == SEEK_END) base = kept_->info.size;
  if (base < 0 || base + offset < 0) return Unexpected(util::NewPathError("seek", kept_->path, EINVAL));
  pos_ = base + offset;
  return pos_;
}

Result<std::vector<util::FileInfo>> KeptFile::Readdir(int) {
  return Unexpected(util::NewPathError("readdirent", kept_->path, closed_ ? EBADF : ENOTDIR));
}

Result<util::FileInfo> KeptFile::Stat() {
  if (closed_) return Unexpected(io::ErrClosed);
  return kept_->info;
}

int KeptFile::Fd() const { return closed_ ? -1 : kept_->file->Fd(); }

const util::FileInfo& KeptFile::Info() const { return kept_->info; }

OpenFiles::OpenFiles(std::string root, size_t capacity)
    : root_(root.empty() ? "." : root), dir_(util::NewDirFileSystem(std::move(root))), capacity_(capacity) {}

OpenFiles::~OpenFiles() = default;

Result<std::unique_ptr<util::File>> OpenFiles::Open(std::string_view name) {
  HY_TRY_ASSIGN(std::unique_ptr<util::File> file, dir_->Open(name));
  auto info = file->Stat();
  if (!info) {
    (void)file->Close();
    return Unexpected(info.error());
  }
  const struct stat* st = info->Stat();
  // A directory goes to the file server as it is: it is never kept.
  if (!info->mode.IsRegular() || st == nullptr || file->Fd() < 0) return file;
  auto kept = std::make_shared<Kept>();
  kept->st = *st;
  kept->info = std::move(*info);
  kept->file = std::move(file);
  // The path the directory file system opened, for Find's stat.
  const std::string rooted = util::CleanPath("/" + std::string(name));
  kept->path = util::JoinPath(root_, rooted == "/" ? "." : rooted.substr(1));
  std::shared_ptr<const Kept> dropped;  // closed once the lock is released
  if (capacity_ > 0) {
    std::unique_lock lock(mu_);
    auto it = kept_.find(name);
    if (it != kept_.end()) {
      dropped = std::exchange(it->second, kept);
    } else {
      if (kept_.size() >= capacity_) {
        dropped = std::move(kept_.begin()->second);
        kept_.erase(kept_.begin());
      }
      kept_.emplace(std::string(name), kept);
    }
  }
  return std::unique_ptr<util::File>(std::make_unique<KeptFile>(std::move(kept)));
}

std::shared_ptr<KeptFile> OpenFiles::Find(std::string_view name) {
  std::shared_ptr<const Kept> kept;
  {
    std::shared_lock lock(mu_);
    auto it = kept_.find(name);
    if (it == kept_.end()) return nullptr;
    kept = it->second;
  }
  struct stat now {};
  if (::stat(kept->path.c_str(), &now) == 0 && util::SameFile(now, kept->st)) {
    return std::make_shared<KeptFile>(std::move(kept));
  }
  std::shared_ptr<const Kept> dropped;
  {
    std::unique_lock lock(mu_);
    auto it = kept_.find(name);
    if (it != kept_.end() && it->second == kept) {
      dropped = std::move(it->second);
      kept_.erase(it);
    }
  }
  return nullptr;
}

std::shared_ptr<KeptFile> OpenFiles::FindUnchecked(std::string_view name) {
  std::shared_lock lock(mu_);
  auto it = kept_.find(name);
  if (it == kept_.end()) return nullptr;
  return std::make_shared<KeptFile>(it->second);
}

void OpenFiles::Revalidate() {
  // Outlives the lock below: the dropped descriptors close after it.
  std::vector<std::pair<std::string, std::shared_ptr<const Kept>>> all;
  {
    std::shared_lock lock(mu_);
    all.assign(kept_.begin(), kept_.end());
  }
  // Statted without the lock, so that the I/O threads' lookups never wait
  // on the disk.
  std::erase_if(all, [](const auto& entry) {
    struct stat now {};
    return ::stat(entry.second->path.c_str(), &now) == 0 && util::SameFile(now, entry.second->st);
  });
  if (all.empty()) return;
  std::unique_lock lock(mu_);
  for (auto& [name, changed] : all) {
    auto it = kept_.find(name);
    if (it != kept_.end() && it->second == changed) kept_.erase(it);
  }
}

std::shared_ptr<const std::string> OpenFiles::Encoded(util::File& file, std::string_view encoding, int64_t limit,
                                                      const Encoder& encode) {
  const auto* view = dynamic_cast<const KeptFile*>(&file);
  if (view == nullptr || view->kept().info.size > limit) return nullptr;
  const Kept& kept = view->kept();
  {
    std::lock_guard lock(kept.encodedMu);
    if (auto it = kept.encoded.find(encoding); it != kept.encoded.end()) return it->second;
  }
  // Read and encoded without the lock: two first requests at once both do
  // the work rather than one waiting on an I/O thread.
  std::string content(static_cast<size_t>(kept.info.size), '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::pread(kept.file->Fd(), content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;  // cut short since it was opened
    got += static_cast<size_t>(n);
  }
  auto body = std::make_shared<const std::string>(encode(content));
  if (body->empty()) return nullptr;
  // Judged after the read: a file changed within the last tick is encoded
  // for each request until its status would show the next change.
  if (!util::StatusSettled(kept.st.st_ctim)) return body;
  std::lock_guard lock(kept.encodedMu);
  return kept.encoded.try_emplace(std::string(encoding), std::move(body)).first->second;
}

}  // namespace halyard::services::common
