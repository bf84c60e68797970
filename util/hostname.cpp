/*
 * Wraps gethostname, turning a failure into an error with errno's text.
 */
#include "util/hostname.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "util/fmt.h"

namespace halyard::util {

Result<std::string> Hostname() {
  // The spare zero byte ends even a name of full length.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Unexpected(Errorf("hostname: %s", std::strerror(errno)));
  return std::string(buf);
}

}  // namespace halyard::util
