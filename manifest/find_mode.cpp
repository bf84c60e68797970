/*
 * Walks the directory listing once, turning plain file names into flags or document lists, then
 * tests those in a fixed order of precedence. Documents are opened only after the listing, and
 * only if neither an API file nor an app file was seen; GetRuntimeKindFile then tells an
 * interactive document from a static one.
 */
#include "manifest/find_mode.h"

#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "util/file_info.h"
#include "util/filepath.h"

namespace halyard::manifest {

using worker::apptypes::AppMode;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view extension(std::string_view name) {
  // The dot stays in the result and the last one counts: "a.b.kvd" gives ".kvd".
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Whether any document's front matter names an interactive runtime.
bool anyInteractive(std::string_view dir, const std::vector<std::string>& docs) {
  for (const std::string& d : docs) {
    // "server" and "session" both count as interactive, and the first such document ends the
    // search.
    if (GetRuntimeKindFile(util::JoinPath(dir, d)) != "unknown") return true;
  }
  return false;
}

}  // namespace

Result<AppMode> FindModeFromAppDir(std::string_view dir) {
  auto entries = util::ReadDir(dir);
  if (!entries) return Unexpected(entries.error());
  bool appFile = false, serverFile = false, apiFile = false;
  std::vector<std::string> scrivelDocs, xdmDocs;
  for (const util::FileInfo& e : *entries) {
    if (e.IsDir()) continue;
    const std::string name = lower(e.name);
    if (name == "app.r") {
      appFile = true;
    } else if (name == "server.r") {
      serverFile = true;
    } else if (name == "pipewright.r" || name == "entrypoint.r") {
      apiFile = true;
    } else if (extension(name) == ".kvd") {
      // Kept as listed, not lowered, because the file is opened by this name later.
      scrivelDocs.push_back(e.name);
    } else if (extension(name) == ".xdm") {
      xdmDocs.push_back(e.name);
    }
  }
  if (apiFile) return AppMode::API;
  if (appFile) return AppMode::Brisca;
  if (anyInteractive(dir, scrivelDocs)) return AppMode::ScrivelBrisca;
  if (anyInteractive(dir, xdmDocs)) return AppMode::XdmBrisca;
  if (serverFile) return AppMode::Brisca;
  if (!scrivelDocs.empty()) return AppMode::ScrivelBrisca;
  if (!xdmDocs.empty()) return AppMode::XdmBrisca;
  return Unexpected(errors::New("Failed to guess AppMode - unknown application type"));
}

}  // namespace halyard::manifest
