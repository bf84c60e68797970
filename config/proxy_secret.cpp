// The secret an authenticating proxy sends so that its identity headers are
// believed. Content runs on this host and reaches the server on loopback, so
// a peer address proves nothing; the secret does, as long as no content
// account can read its file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "config/accessors.h"
#include "config/configuration.h"
#include "config/datadirs.h"
#include "config/resolve_steps.h"
#include "util/encoding.h"
#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/random.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::config {

namespace {

constexpr size_t kMinSecretSize = 32;
// A secret file is a line; anything much longer is the wrong file.
constexpr off_t kMaxSecretFileSize = 4096;

// Who may read the file decides who can sign in as anyone.
Status checkAccess(const struct stat& st, const std::string& path, uint32_t serverUid, int64_t contentGid) {
  if (!S_ISREG(st.st_mode)) return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s is not a regular file", path));
  if (st.st_uid != serverUid) {
    return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s must belong to the server's account (uid %d), not uid %d",
                             path, serverUid, st.st_uid));
  }
  const unsigned mode = st.st_mode & 0777;
  if ((mode & 0027) != 0) {
    return Unexpected(Errorf(
        "ProxyAuth.SharedSecretFile %s must not be writable by its group or accessible to others (mode %04o)", path,
        mode));
  }
  if ((mode & 0040) != 0 && static_cast<int64_t>(st.st_gid) == contentGid) {
    return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s must not be readable by the group content runs with (gid %d)",
                             path, contentGid));
  }
  return Ok();
}

// The file's secret; nullopt when the file does not exist.
Result<std::optional<std::string>> readSecret(const std::string& path, uint32_t serverUid, int64_t contentGid) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Unexpected(util::NewPathError("open", path, errno));
  }
  util::FdCloser close(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(util::NewPathError("stat", path, errno));
  HY_TRY(checkAccess(st, path, serverUid, contentGid));
  if (st.st_size > kMaxSecretFileSize) {
    return Unexpected(Errorf("ProxyAuth.SharedSecretFile %s is larger than %d bytes", path, kMaxSecretFileSize));
  }
  HY_TRY_ASSIGN(std::string text, util::ReadAll(fd, path));
  std::string secret(util::TrimSpace(text));
  bool printable = secret.size() >= kMinSecretSize;
  for (const char ch : secret) printable = printable && ch > ' ' && ch < 0x7f;
  if (!printable) {
    return Unexpected(Errorf(
        "ProxyAuth.SharedSecretFile %s must hold a secret of at least %d printable characters without blanks", path,
        kMinSecretSize));
  }
  return std::optional<std::string>(std::move(secret));
}

}  // namespace

Status resolveProxyAuthSecret(Configuration& c, uint32_t serverUid) {
  if (c.Authentication.Provider.Name() != "proxy") return Ok();
  auto& p = c.ProxyAuth;
  const bool configured = !p.SharedSecretFile.empty();
  p.SharedSecretFile = configured ? resolvePath(p.SharedSecretFile) : util::JoinPath(c.Server.DataDir, "proxy-auth.secret");
  const std::string& path = p.SharedSecretFile;
  auto log = c.Logger();
  HY_TRY_ASSIGN(std::optional<std::string> secret,
                readSecret(path, serverUid, GetSharedRunAsUnixGroupId(c.Applications)));
  if (!secret) {
    // Only the file the server chose itself is made here: a configured one
    // belongs to whoever set up the proxy.
    if (configured) return Unexpected(util::NewPathError("open", path, ENOENT));
    HY_TRY_ASSIGN(std::string bytes, util::CryptoRandomBytes(32));
    secret = util::HexEncode(bytes);
    HY_TRY(util::WriteFile(path, *secret, 0600));
    log->Infof("Created the proxy authentication secret file %s", path);
  }
  c.SetProxyAuthSecret(std::move(*secret));
  log->Infof(
      "Proxy authentication: identity headers are believed only from %v and only with the secret of %s in the %s "
      "header",
      p.TrustedAddresses.Get(), path, p.SharedSecretHeader);
  return Ok();
}

}  // namespace halyard::config
