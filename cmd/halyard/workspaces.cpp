/*
 * Clears the workspaces directory at start-up when no other process has it locked, then keeps it
 * marked as in use. CleanupDataDirectory tries for an exclusive lock, empties the directory if it
 * gets one, and changes to a shared lock on the same descriptor. The returned WorkspacesLock owns
 * that descriptor and closing it ends the lock, so the caller must keep the object.
 */
#include "cmd/halyard/workspaces.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::cmd {

WorkspacesLock& WorkspacesLock::operator=(WorkspacesLock&& o) noexcept {
  if (this != &o) {
    // Drops the lock held so far before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

WorkspacesLock::~WorkspacesLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int flockRetry(int fd, int op) {
  int rc = 0;
  do {
    // Only an interrupted call is repeated; a refused LOCK_NB attempt returns at once.
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void removeEntries(const std::string& dir, zqlog::Logger& logger) {
  Result<std::vector<std::string>> names = util::ReadDirNames(dir);
  if (!names) {
    logger.Errorf("Unable to read workspaces directory content %s: %s", dir, names.error());
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = util::JoinPath(dir, name);
    if (Status st = util::RemoveAll(path); !st) {
      logger.Errorf("Unable to clear workspace directory %s: %s", path, st.error());
    }
  }
}

}  // namespace

WorkspacesLock CleanupDataDirectory(const std::string& dir, zqlog::Logger& logger) {
  // Close-on-exec: a job that inherited the descriptor would keep the
  // directory locked after this server is gone.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    logger.Errorf("Unable to read workspaces directory content %s: %s", dir, std::strerror(errno));
    return {};
  }
  WorkspacesLock lock(fd);
  if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
    removeEntries(dir, logger);
  } else {
    logger.Warnf("Workspaces directory %s is in use by another process; not cleaned", dir);
  }
  // From here on other processes see the directory in use.
  if (flockRetry(fd, LOCK_SH) != 0) {
    logger.Errorf("Unable to lock workspaces directory %s: %s", dir, std::strerror(errno));
  }
  return lock;
}

}  // namespace halyard::cmd
