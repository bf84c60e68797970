#include "parameters/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "parameters/errors.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::parameters {

namespace {

constexpr const char* kControlsFile = ".controls.json";

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's bytes, or the open failure as a PathError so that a missing
// file stays recognisable.
Result<std::string> readBounded(const std::string& dir) {
  const std::string path = dir + "/" + kControlsFile;
  fdCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd < 0) return Unexpected(util::NewPathError("open", path, errno));
  // O_NONBLOCK: a fifo planted in the file's place does not hold the reader.
  fdCloser f{::openat(d.fd, kControlsFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return Unexpected(util::NewPathError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Unexpected(util::NewPathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(errors::New(Sprintf("read %s: not a regular file", path)));
  if (static_cast<uint64_t>(st.st_size) > kMaxControlsFileSize) {
    return Unexpected(errors::New(Sprintf("read %s: file too large (more than %d bytes)", path, kMaxControlsFileSize)));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(util::NewPathError("read", path, errno));
    if (n == 0) break;
    // A file that grows while it is read is held to the bound as well.
    if (data.size() + static_cast<size_t>(n) > kMaxControlsFileSize) {
      return Unexpected(errors::New(Sprintf("read %s: file too large (more than %d bytes)", path, kMaxControlsFileSize)));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

class controlsFileReaderImpl final : public ControlsFileReader {
 public:
  Result<Controls> Read(const store::NullString& appDir) const override {
    if (!appDir.Valid) return Unexpected(ErrAppDirInvalid);
    auto data = readBounded(appDir.String);
    if (!data) {
      if (util::IsNotExist(data.error())) return Unexpected(data.error());
      return Unexpected(NewControlsReadError(data.error()));
    }
    auto controls = UnmarshalControls(*data);
    if (!controls) return Unexpected(NewControlsReadError(controls.error()));
    return controls;
  }
};

}  // namespace

std::shared_ptr<const ControlsFileReader> NewControlsFileReader() {
  return std::make_shared<controlsFileReaderImpl>();
}

}  // namespace halyard::parameters
