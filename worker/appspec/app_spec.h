// What the web layer knows of the content item a request addresses. The
// content-match filter fills it; it is shared read-only between requests.
#pragma once

#include <memory>
#include <string>

namespace halyard::worker {

struct AppSpec {
  std::string AppGUID;
  // "all", "logged_in" or "acl".
  std::string AccessType;
  bool Locked = false;
  std::string LockedMessage;
  // The content's URL path prefix; every path below it is relative to it.
  std::string Prefix;
};

using AppSpecPtr = std::shared_ptr<const AppSpec>;

}  // namespace halyard::worker
