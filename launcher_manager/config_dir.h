// Files in Launcher.ConfigDir, a directory that belongs to the launcher's
// account: the server (root) opens them without following a link at the
// name and only when they are regular files of one link, so that a planted
// link never turns a write or an owner change onto another file.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/errors.h"

namespace halyard::launcher_manager {

// A user's numeric identity with its primary group.
struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user and primary group of name: "user: unknown user NAME".
[[nodiscard]] Result<UserIds> GetUsernameIds(const std::string& name);

// One open file of the directory; closed with the object.
class ConfigFile {
 public:
  ConfigFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ConfigFile(ConfigFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  ConfigFile& operator=(ConfigFile&&) = delete;
  ~ConfigFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // Writes all of text: a PathError "write".
  [[nodiscard]] Status Write(std::string_view text) const;
  // Sets the mode through the descriptor: a PathError "fchmod".
  [[nodiscard]] Status Chmod(mode_t mode) const;
  // Gives the file to ids, then sets its mode to 0600 (the key files):
  // a PathError "fchown" or "fchmod".
  [[nodiscard]] Status UpdateFileAccess(const UserIds& ids) const;

 private:
  int fd_;
  std::string path_;
};

// name in dir for writing: created (0666 less the umask) when missing,
// truncated once it is known to be a regular file of one link. A link at
// the name fails with a PathError "open"; anything else but such a file
// with "PATH is not a regular file of one link".
[[nodiscard]] Result<ConfigFile> OpenForWrite(const std::string& dir, const std::string& name);
// An existing name in dir for reading, checked the same way.
[[nodiscard]] Result<ConfigFile> OpenForRead(const std::string& dir, const std::string& name);

}  // namespace halyard::launcher_manager
