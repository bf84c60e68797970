/*
 * Stores and deletes an item's single thumbnail on disk. A write streams the body into a temporary
 * file in the item's directory while hashing it, checks the byte count, closes the file and
 * renames it over the final name. Each step can fail, and from the creation of the temporary file
 * on, each failure goes through one clean-up routine before it is returned. The writer reaches the
 * directory, temporary file, removal and rename through replaceable function objects.
 */
#include "api/apps/helpers/thumbnail.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "api/api_error.h"
#include "apps/paths.h"
#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::api::apps::helpers {
namespace {

// The error number is a parameter so that errno is captured at the call, before the formatting can
// change it.
Error osError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::string(std::strerror(err)));
}

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Every byte of reader into fd and the digest; the bytes copied.
Result<int64_t> copyDigesting(io::Reader& reader, int fd, EVP_MD_CTX* md) {
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    io::IOResult r = reader.Read(buf);
    // write may accept fewer bytes than asked, so the loop goes on from the offset reached; an
    // interrupted call is repeated at the same offset.
    for (size_t off = 0; off < r.n;) {
      ssize_t w = ::write(fd, buf.data() + off, r.n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Errorf("write: %s", std::string(std::strerror(errno))));
      }
      off += static_cast<size_t>(w);
    }
    EVP_DigestUpdate(md, buf.data(), r.n);
    total += static_cast<int64_t>(r.n);
    // Looked at only after the bytes of this read were written, hashed and counted, so data
    // delivered together with the end of input is not lost.
    if (r.err) {
      if (errors::Is(*r.err, io::ErrEOF)) return total;
      return Unexpected(*r.err);
    }
  }
}

}  // namespace

namespace thumbnailfs {
std::function<Status(const std::string&)> osMkdir = [](const std::string& dir) -> Status {
  // An existing directory is the normal case for a second thumbnail. Only one level is made, so
  // the parent must exist.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return Unexpected(osError("mkdir", dir, errno));
  return Ok();
};
std::function<Result<std::pair<int, std::string>>(const std::string&)> osCreateTemp =
    [](const std::string& dir) -> Result<std::pair<int, std::string>> {
  // mkstemp replaces the X characters in this string, which is then returned as the real path.
  // Lying in the target's own directory keeps the later rename within one file system.
  std::string path = dir + "/image-XXXXXX";
  // mkstemp makes the file 0600.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return Unexpected(osError("open", path, errno));
  return std::pair{fd, path};
};
std::function<Status(const std::string&)> osRemove = [](const std::string& path) -> Status {
  if (::unlink(path.c_str()) != 0) return Unexpected(osError("remove", path, errno));
  return Ok();
};
std::function<Status(const std::string&, const std::string&)> osRename = [](const std::string& from,
                                                                            const std::string& to) -> Status {
  if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected(osError("rename", from, errno));
  return Ok();
};
}  // namespace thumbnailfs

Result<std::string> WriteContentThumbnail(const std::shared_ptr<zqlog::Logger>& logger, int64_t appId,
                                          io::Reader& reader, int64_t contentLength) {
  const std::string dir = ::halyard::apps::GetContentThumbnailDir(appId);
  HY_TRY(thumbnailfs::osMkdir(dir));
  HY_TRY_ASSIGN(auto temp, thumbnailfs::osCreateTemp(dir));
  auto [fd, path] = temp;
  // Takes the descriptor while it is still open, or -1 once close has been called on it, so that
  // it is never closed twice.
  auto discard = [&, path = path](int open) {
    if (open >= 0 && ::close(open) != 0) logger->Errorf("error closing file writer: %s", std::strerror(errno));
    if (Status s = thumbnailfs::osRemove(path); !s) logger->Errorf("error removing file %s: %s", path, s.error());
  };
  std::unique_ptr<EVP_MD_CTX, mdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    discard(fd);
    return Unexpected(errors::New("cannot set up the digest"));
  }
  auto copied = copyDigesting(reader, fd, md.get());
  if (!copied) {
    discard(fd);
    return Unexpected(copied.error());
  }
  // Compared after the whole body has been read, so short and long bodies both end here.
  if (*copied != contentLength) {
    discard(fd);
    return Unexpected(NewApiUserError(126));
  }
  // Closed before the rename, so that a write error reported only at close still leaves the
  // earlier thumbnail in place.
  if (::close(fd) != 0) {
    Error closing = Errorf("close %s: %s", path, std::string(std::strerror(errno)));
    discard(-1);
    return Unexpected(closing);
  }
  if (Status s = thumbnailfs::osRename(path, ::halyard::apps::GetContentThumbnailPath(appId)); !s) {
    discard(-1);
    return Unexpected(s.error());
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  // SHA-256 yields 32 bytes, so the result has 64 characters.
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

Status DeleteContentThumbnail(int64_t appId) {
  const std::string path = ::halyard::apps::GetContentThumbnailPath(appId);
  if (::unlink(path.c_str()) != 0) {
    // A missing file is told apart from other failures, so a second delete reports error 17.
    if (errno == ENOENT) return Unexpected(NewApiUserError(17));
    return Unexpected(osError("remove", path, errno));
  }
  return Ok();
}

}  // namespace halyard::api::apps::helpers
