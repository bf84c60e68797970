// Releases a set of resources (files, temporary directories) when the last
// of several users is done with them. Do not use a scope again once its
// count has reached 0.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/io.h"
#include "util/refcounter.h"
#include "util/value.h"

namespace halyard::util {

// Where a scope reports closers that failed: a format and its arguments, as
// a logger's Errorf takes them.
using CloseScopeLogger = std::function<void(std::string_view format, std::span<const Value> args)>;

// A directory whose Close removes the whole tree; fails with "Failed to
// remove directory: %v: %v" (path, cause).
class DirectoryCloser final : public io::Closer {
 public:
  explicit DirectoryCloser(std::string dir) : dir_(std::move(dir)) {}
  Status Close() override;

 private:
  std::string dir_;
};

class CloseScope {
 public:
  explicit CloseScope(CloseScopeLogger logger);
  CloseScope(const CloseScope&) = delete;
  CloseScope& operator=(const CloseScope&) = delete;

  void Acquire() { refs_->Acquire(); }
  // The release that brings the count to 0 closes every closer, the last
  // added first; a failure is reported as "error while closing: %s" and the
  // rest are still closed.
  void Release() { refs_->Release(); }

  // Appends the closers in order; null ones are skipped.
  void Add(std::initializer_list<std::shared_ptr<io::Closer>> closers);
  void AddDirectory(std::string dir);

 private:
  void close();

  std::shared_ptr<RefCounter> refs_;
  CloseScopeLogger logger_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<io::Closer>> closers_;
};

// A scope whose creator holds the first reference.
std::shared_ptr<CloseScope> NewCloseScope(CloseScopeLogger logger);

}  // namespace halyard::util
