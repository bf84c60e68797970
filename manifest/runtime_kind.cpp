/*
 * Classifies a document by its YAML front matter: the lines between the "---" markers are joined,
 * parsed and mapped to "server", "session" or "unknown". A file that cannot be opened, has no
 * closed front matter, or holds YAML that fails to parse or is not a map gives "unknown" rather
 * than an error. The runtime key is looked at first, and the server key only when runtime decides
 * nothing.
 */
#include <fstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "manifest/manifest.h"

namespace halyard::manifest {

namespace {

// The front-matter lines of the document, or nullopt when it has none: the
// opening "---" must be the first or second line, and a closing one must
// follow.
std::optional<std::vector<std::string>> frontMatter(const std::string& filename) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  bool open = false;
  int lineNo = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first three characters count, so "----" or "--- x" is a marker too; a shorter line
    // never is.
    const bool marker = line.compare(0, 3, "---") == 0;
    if (!open) {
      if (marker) {
        open = true;
      } else if (lineNo >= 2) {
        return std::nullopt;
      }
      continue;
    }
    if (marker) return lines;
    lines.push_back(std::move(line));
  }
  return std::nullopt;  // never closed, or a read error
}

bool isText(const YAML::Node& n, std::string* out) {
  if (!n || !n.IsScalar()) return false;
  *out = n.Scalar();
  return true;
}

}  // namespace

std::string GetRuntimeKindFile(std::string_view filename) {
  auto lines = frontMatter(std::string(filename));
  if (!lines) return "unknown";
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) text += '\n';
    text += (*lines)[i];
  }
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return "unknown";
  }
  if (!doc.IsMap()) return "unknown";
  try {
    std::string runtime;
    if (isText(doc["runtime"], &runtime)) {
      // The exact names go before the prefix test, which they would also pass and so come out as
      // "session".
      if (runtime == "briscaxdm" || runtime == "brisca_prerendered") return "server";
      if (runtime.starts_with("brisca")) return "session";
    }
    const YAML::Node server = doc["server"];
    std::string serverText;
    if (isText(server, &serverText) && serverText == "brisca") return "server";
    // The server key may be plain text or a map with a type; both forms give the same answer.
    if (server && server.IsMap()) {
      std::string type;
      if (isText(server["type"], &type) && type == "brisca") return "server";
    }
  } catch (const YAML::Exception&) {
    return "unknown";
  }
  return "unknown";
}

}  // namespace halyard::manifest
