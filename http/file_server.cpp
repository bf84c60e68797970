/*
 * Resolves a name to one reply: a relative 301, a 404, or an open file passed to ServeContent. The
 * file is looked up by name, while the directory redirect is built from the request's URL path.
 */
#include "http/file_server.h"

#include <memory>
#include <string>

#include "http/serve_content.h"
#include "http/status.h"

namespace halyard::http {
namespace {

// A Location relative to the request, the query kept.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

void notFound(ResponseWriter& w) { ReplyError(w, "404 page not found", 404); }

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

void ServeFileSystem(ResponseWriter& w, const Request& r, util::FileSystem& fs, std::string_view name) {
  constexpr std::string_view kIndex = "/index.html";
  // Tested before Open, so even a missing index.html gets the redirect.
  if (name.ends_with(kIndex)) {
    localRedirect(w, r, "./");
    return;
  }
  auto opened = fs.Open(name);
  if (!opened) return notFound(w);
  std::shared_ptr<util::File> file = std::move(*opened);
  auto info = file->Stat();
  if (!info) return notFound(w);
  if (info->IsDir()) {
    const std::string& urlPath = r.URL.Path;
    if (!urlPath.ends_with('/')) {
      // A relative target replaces the last path segment: "/docs/api" gives "api/", which the
      // client resolves to "/docs/api/".
      localRedirect(w, r, std::string(baseName(urlPath)) + "/");
      return;
    }
    std::string index(name);
    // Avoids a double slash: "/" becomes "" and then "/index.html".
    if (index.ends_with('/')) index.pop_back();
    index += kIndex;
    auto indexFile = fs.Open(index);
    if (!indexFile) return notFound(w);
    file = std::move(*indexFile);
    // Replaces the directory's info, so ServeContent gets the index file's name and time.
    info = file->Stat();
    if (!info || info->IsDir()) return notFound(w);
  }
  ServeContent(w, r, info->name, info->mod_time, std::move(file));
}

}  // namespace halyard::http
