/*
 * Judges an image by one block from its start: a literal "<svg" settles it, and otherwise the
 * content sniffer decides whether it is XML.
 */
#include "util/svg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/file_info.h"
#include "util/internal/retry_eintr.h"
#include "util/io.h"
#include "util/mime_sniff.h"

namespace halyard::util {

Result<bool> IsSVG(std::string_view image_path) {
  std::string path(image_path);
  int fd = internal::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Unexpected(NewPathError("open", path, errno));

  // The sniffer sees the zero-filled block, as a fixed-size read buffer would.
  std::string buf(512, '\0');
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  // Saved first because close may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return Unexpected(NewPathError("read", path, read_errno));
  if (n == 0) return Unexpected(io::ErrEOF);

  // Matches at byte 0 only; a blank before "<svg" leaves the decision to the sniffer.
  if (buf.starts_with("<svg")) return true;
  return DetectContentType(buf).starts_with("text/xml");
}

}  // namespace halyard::util
