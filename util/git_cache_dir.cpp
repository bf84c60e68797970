#include "util/git_cache_dir.h"

#include "util/filepath.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::util {

Result<std::string> GitRepositoryCacheDir(std::string_view cacheDir, std::string_view repositoryURL) {
  HY_TRY_ASSIGN(URL u, ParseURL(repositoryURL));
  std::string host = u.Hostname();
  // The host becomes a path element of its own: it must not climb out of
  // the cache or reach into another directory.
  if (host.empty() || host == "." || host == ".." || host.find_first_of("/\\") != std::string::npos) {
    return Unexpected(Errorf("invalid repository host %q", host));
  }
  std::string path = u.Path;
  if (path.starts_with('/')) path.erase(0, 1);
  std::string slashes;
  for (char ch : path) slashes.push_back(ch == '/' ? '-' : ch);
  // Every ".." becomes "-", scanning left to right without overlap.
  std::string flat;
  for (size_t i = 0; i < slashes.size(); i++) {
    if (slashes.compare(i, 2, "..") == 0) {
      flat.push_back('-');
      i++;
    } else {
      flat.push_back(slashes[i]);
    }
  }
  std::string root = CleanPath(cacheDir);
  std::string dir = CleanPath(JoinPath(JoinPath(root, host), flat));
  if (!dir.starts_with(root == "/" ? root : root + "/")) return Unexpected(Errorf("invalid repository host %q", host));
  return dir;
}

}  // namespace halyard::util
