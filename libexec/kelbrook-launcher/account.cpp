/*
 * Switches the process to another account and turns group ids into names, reporting failures as
 * error values.
 */
#include "libexec/kelbrook-launcher/account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fmt.h"

namespace halyard::kelbrook {

Status BecomeUser(const std::string& name) {
  passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return Unexpected(errors::New(Sprintf("unknown server-user %q", name)));
  // The user goes last: once root is given up, the groups could no longer be set.
  if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
    return Unexpected(errors::New(Sprintf("cannot become %s: %s", name, std::strerror(errno))));
  }
  return Ok();
}

Result<std::string> GroupName(gid_t gid) {
  std::vector<char> buf(1024);
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
    // The buffer doubles from 1024 bytes while the entry does not fit, up to 1 MiB.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // gr_name points into buf, so the name is copied out before buf goes.
    if (found != nullptr) return std::string(gr.gr_name);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      return Unexpected(errors::New(Sprintf("no group with id %d", gid)));
    }
    return Unexpected(errors::New(Sprintf("cannot look up group id %d: %s", gid, std::strerror(rc))));
  }
}

}  // namespace halyard::kelbrook
