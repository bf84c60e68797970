#include "libexec/kelbrook-launcher/account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fmt.h"

namespace halyard::kelbrook {

Status BecomeUser(const std::string& name) {
  passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return Unexpected(errors::New(Sprintf("unknown server-user %q", name)));
  if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
    return Unexpected(errors::New(Sprintf("cannot become %s: %s", name, std::strerror(errno))));
  }
  return Ok();
}

}  // namespace halyard::kelbrook
