#include "services/content/ondisk/served_dirs.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace halyard::services::content::ondisk {
namespace {

// A directory no request used for this long is let go, as the descriptors
// of a removed item's files would otherwise hold its disk space.
constexpr int64_t kUnusedSeconds = 60;

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ServedDirs::ServedDirs(std::optional<store::TableGenerations::Stamp> records, size_t items, size_t files)
    : records_(records), items_(std::max<size_t>(items, 1)), files_(files) {}

std::optional<uint64_t> ServedDirs::generation() const {
  if (!records_ || !records_->Live()) return std::nullopt;
  return records_->Now();
}

ServedDirs::Use ServedDirs::Find(int64_t item, std::string_view path) const {
  Use use;
  bool checked = false;
  uint64_t at = 0;
  {
    std::shared_lock lock(mu_);
    auto it = slots_.find(item);
    if (it == slots_.end() || it->second.dir->path != path) return use;
    use.dir = it->second.dir;
    checked = it->second.checked;
    at = it->second.at;
  }
  const std::optional<uint64_t> now = generation();
  use.current = checked && now && *now == at;
  // Written only when it moves: most uses leave the line as others read it.
  const int64_t seconds = steadySeconds();
  if (use.dir->used.load(std::memory_order_relaxed) != seconds) use.dir->used.store(seconds, std::memory_order_relaxed);
  return use;
}

Result<ServedDirs::Use> ServedDirs::Check(int64_t item, const std::string& path,
                                          const std::function<Result<std::string>()>& readDefault) {
  // Read before the files are: a write that comes while they are checked
  // moves the generation past this one.
  const std::optional<uint64_t> at = generation();
  std::shared_ptr<const Dir> kept;
  {
    std::shared_lock lock(mu_);
    auto it = slots_.find(item);
    if (it != slots_.end() && it->second.dir->path == path) {
      kept = it->second.dir;
      if (at && it->second.checked && it->second.at == *at) return Use{kept, true};
    }
  }
  auto dir = std::make_shared<Dir>();
  dir->path = path;
  dir->files = kept ? kept->files : std::make_shared<common::OpenFiles>(path, files_);
  if (kept && at) dir->files->Revalidate();
  HY_TRY_ASSIGN(dir->defaultFile, readDefault());
  const int64_t now = steadySeconds();
  dir->used.store(now, std::memory_order_relaxed);
  // Unchecked, the directory is the request's alone: each file it serves
  // is checked, and the default file is read for each request as well.
  if (!at && kept) return Use{std::move(dir), false};
  // Closed once the lock is released.
  std::vector<std::shared_ptr<const Dir>> dropped;
  {
    std::unique_lock lock(mu_);
    slot& s = slots_[item];
    if (s.dir) dropped.push_back(std::move(s.dir));
    s.dir = dir;
    s.at = at.value_or(0);
    s.checked = at.has_value();
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->first != item && it->second.dir->used.load(std::memory_order_relaxed) < now - kUnusedSeconds) {
        dropped.push_back(std::move(it->second.dir));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    while (slots_.size() > items_) {
      auto oldest = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->first == item) continue;
        if (oldest == slots_.end() ||
            it->second.dir->used.load(std::memory_order_relaxed) < oldest->second.dir->used.load(std::memory_order_relaxed)) {
          oldest = it;
        }
      }
      dropped.push_back(std::move(oldest->second.dir));
      slots_.erase(oldest);
    }
  }
  return Use{std::move(dir), at.has_value()};
}

size_t ServedDirs::Size() const {
  std::shared_lock lock(mu_);
  return slots_.size();
}

}  // namespace halyard::services::content::ondisk
