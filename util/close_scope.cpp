/*
 * Collects closers under a mutex and, when the reference counter runs out, takes the whole list
 * and closes it from the back.
 */
#include "util/close_scope.h"

#include "util/dirtree.h"
#include "util/fmt.h"

namespace halyard::util {

Status DirectoryCloser::Close() {
  if (auto st = RemoveAll(dir_); !st) {
    return Unexpected(Errorf("Failed to remove directory: %v: %v", dir_, st.error()));
  }
  return Ok();
}

// The counter's callback keeps a bare this, so the scope must still exist when the last reference
// is released.
CloseScope::CloseScope(CloseScopeLogger logger)
    : refs_(NewRefCounter([this] { close(); })), logger_(std::move(logger)) {}

void CloseScope::Add(std::initializer_list<std::shared_ptr<io::Closer>> closers) {
  std::lock_guard lock(mutex_);
  for (const auto& c : closers) {
    if (c) closers_.push_back(c);
  }
}

void CloseScope::AddDirectory(std::string dir) {
  std::lock_guard lock(mutex_);
  closers_.push_back(std::make_shared<DirectoryCloser>(std::move(dir)));
}

void CloseScope::close() {
  std::vector<std::shared_ptr<io::Closer>> closers;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list here lets Close and the logger run without the mutex, so one that calls
    // Add does not deadlock.
    closers.swap(closers_);
  }
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
    Status st = (*it)->Close();
    if (!st && logger_) {
      const Value args[] = {Value(st.error().Message())};
      logger_("error while closing: %s", args);
    }
  }
}

std::shared_ptr<CloseScope> NewCloseScope(CloseScopeLogger logger) {
  return std::make_shared<CloseScope>(std::move(logger));
}

}  // namespace halyard::util
