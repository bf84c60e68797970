#include "util/url_path.h"

namespace halyard::util {

std::pair<std::string_view, bool> StripURLPathPrefixView(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return {path, false};
  if (path.size() == prefix.size()) return {"/", true};
  if (!prefix.empty() && prefix.back() == '/') return {path.substr(prefix.size() - 1), true};
  if (path[prefix.size()] == '/') return {path.substr(prefix.size()), true};
  return {path, false};
}

std::pair<std::string, bool> StripURLPathPrefix(std::string_view path, std::string_view prefix) {
  auto [rest, ok] = StripURLPathPrefixView(path, prefix);
  return {std::string(rest), ok};
}

std::string RelativePathToRoot(std::string_view in) {
  if (in.empty() || in.front() != '/') return "./";
  std::string_view dir = in.substr(0, in.rfind('/') + 1);
  std::string out = "./";
  for (;;) {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) break;
    out += "../";
    dir = dir.substr(0, dir.rfind('/') + 1);
  }
  return out;
}

}  // namespace halyard::util
