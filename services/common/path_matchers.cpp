/*
 * Decides whether a request path lies under a URL prefix or component and cuts that part off,
 * leaving what follows it.
 */
#include "services/common/path_matchers.h"

namespace halyard::services::common {

bool PathPrefixProcessor::Match(std::string_view path) const {
  // The slash test keeps a prefix "/a" from matching "/ab".
  return path == prefix_ || (path.starts_with(prefix_) && path.substr(prefix_.size()).starts_with('/'));
}

std::string PathPrefixProcessor::Strip(std::string_view path) const {
  if (path.starts_with(prefix_)) return std::string(path.substr(prefix_.size()));
  return std::string(path);
}

bool PathComponentProcessor::Match(std::string_view path) const {
  return path == component_ || path.find(below_) != std::string_view::npos || path.ends_with(component_);
}

std::string PathComponentProcessor::Strip(std::string_view path) const {
  if (path == component_) return "";
  if (auto at = path.find(below_); at != std::string_view::npos) {
    // Cuts at the first match and keeps the slash: "/x/__assets__/a.js" becomes "/a.js".
    return std::string(path.substr(at + component_.size()));
  }
  if (path.ends_with(component_)) return "";
  return std::string(path);
}

}  // namespace halyard::services::common
