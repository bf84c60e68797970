// The jobs' workspaces under Server.TempDir: every server process holds a
// shared lock on the directory for its life, and only a process that gets
// it exclusively (no other process uses the directory) empties it at start.
#pragma once

#include <string>

#include "zqlog/logger.h"

namespace halyard::cmd {

class WorkspacesLock {
 public:
  WorkspacesLock() = default;
  explicit WorkspacesLock(int fd) : fd_(fd) {}
  WorkspacesLock(WorkspacesLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  WorkspacesLock& operator=(WorkspacesLock&& o) noexcept;
  WorkspacesLock(const WorkspacesLock&) = delete;
  WorkspacesLock& operator=(const WorkspacesLock&) = delete;
  ~WorkspacesLock();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Removes every entry of dir when no other process holds it, else logs
// "Workspaces directory %s is in use by another process; not cleaned" at
// warning level. Either way the returned lock is held shared until it is
// destroyed; a directory that cannot be opened is logged and gives none.
WorkspacesLock CleanupDataDirectory(const std::string& dir, zqlog::Logger& logger);

}  // namespace halyard::cmd
