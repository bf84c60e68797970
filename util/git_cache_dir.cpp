#include "util/git_cache_dir.h"

#include <cctype>

#include <sodium.h>

#include "util/filepath.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::util {

Result<std::string> GitRepositoryCacheDir(std::string_view cacheDir, std::string_view repositoryURL) {
  HY_TRY_ASSIGN(URL u, ParseURL(repositoryURL));
  for (char& ch : u.Host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string host = u.Hostname();
  // The host becomes a path element of its own: it must not climb out of
  // the cache or reach into another directory.
  if (host.empty() || host == "." || host == ".." || host.find_first_of("/\\") != std::string::npos) {
    return Unexpected(Errorf("invalid repository host %q", host));
  }
  // The whole normalised URL names the clone: scheme, port and every path
  // byte count, so two repositories (or one over http and https, with their
  // different credentials) never share a clone.
  const std::string normal = u.String();
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(normal.data()), normal.size());
  std::string hex;
  for (unsigned char b : sum) hex += Sprintf("%02x", static_cast<unsigned>(b));
  std::string root = CleanPath(cacheDir);
  std::string dir = CleanPath(JoinPath(JoinPath(root, host), hex));
  if (!dir.starts_with(root == "/" ? root : root + "/")) return Unexpected(Errorf("invalid repository host %q", host));
  return dir;
}

}  // namespace halyard::util
