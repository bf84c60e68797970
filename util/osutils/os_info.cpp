/*
 * Works out the Linux distribution from the release files under a root directory. The files are
 * tried in a fixed order, and the first one that gives an answer ends the search. The two parsers
 * take text and return errors, while the search turns those errors into a fall-through or a
 * default, so it always yields an OSInfo. Long distribution names are reduced to short identifiers
 * by a substring table.
 */
#include "util/osutils/os_info.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "util/fmt.h"

namespace halyard::util::osutils {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

const RE2& redHatReleaseRegex() {
  // The first group is lazy and stops at the first "release" followed by a number: "CentOS Linux
  // release 7.9.2009 (Core)" gives "CentOS Linux" and "7.9.2009".
  static const RE2 re(R"(^(.+?)\s+release\s+([0-9]+(?:\.[0-9]+)*(?:\.[0-9]+)*))");
  return re;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file, or nothing when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // For an empty file this sets the fail bit of ss, not of in, so the file counts as read and out
  // becomes empty.
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// path must begin with a slash. Trailing slashes of root are dropped, so "/" and "/etc/os-release"
// give "/etc/os-release".
std::string JoinRoot(std::string_view root, std::string_view path) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

}  // namespace

std::string normalizeDistroID(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Rule {
    std::string_view contains;
    std::string_view id;
  };
  static constexpr Rule rules[] = {
      {"red hat enterprise linux", "rhel"}, {"centos", "centos"}, {"rocky", "rocky"},
      {"alma", "almalinux"},                {"fedora", "fedora"},
  };
  // The first rule contained anywhere in the name wins. "Red Hat" without "Enterprise Linux"
  // matches none and gives "unknown".
  for (const Rule& r : rules) {
    if (lower.find(r.contains) != std::string::npos) return std::string(r.id);
  }
  return "unknown";
}

Result<OSInfo> parseOSRelease(std::string_view text) {
  std::string id, name, version;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // One overlong line fails the whole text, even when an ID was already found. The line end is
    // not counted.
    if (line.size() > kMaxLine) return Unexpected(Errorf("os-release line longer than %d bytes", kMaxLine));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string value(TrimQuotes(TrimSpace(line.substr(eq + 1))));
    // A repeated key overwrites the earlier value, so the last one counts.
    if (key == "ID") {
      id = std::move(value);
    } else if (key == "NAME") {
      name = std::move(value);
    } else if (key == "VERSION_ID") {
      version = std::move(value);
    }
  }
  std::string ident = !id.empty() ? id : name;
  if (ident.empty()) return Unexpected(Errorf("could not determine distribution from os-release file"));
  // Only an identifier with a space is treated as a long name. "Arch" is kept as written, while
  // "Rocky Linux" becomes "rocky".
  if (ident.find(' ') != std::string::npos) ident = normalizeDistroID(ident);
  return OSInfo{std::move(ident), std::move(version)};
}

Result<OSInfo> parseRedHatRelease(std::string_view text) {
  if (text.empty()) return Unexpected(Errorf("empty redhat-release file"));
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string name, version;
  if (!RE2::PartialMatch(line, redHatReleaseRegex(), &name, &version)) {
    return Unexpected(Errorf("could not parse redhat-release format: %s", line));
  }
  return OSInfo{normalizeDistroID(TrimSpace(name)), std::string(TrimSpace(version))};
}

OSInfo getLinuxDistributionInfo(std::string_view root) {
  std::string text;
  if (ReadFile(JoinRoot(root, "/etc/os-release"), text)) {
    // A parse error is dropped here and the search goes on to the next file.
    if (auto info = parseOSRelease(text)) return *info;
  }
  if (Exists(JoinRoot(root, "/etc/debian_version"))) return {"debian", ""};
  std::string redhat = JoinRoot(root, "/etc/redhat-release");
  if (Exists(redhat)) {
    if (ReadFile(redhat, text)) {
      if (auto info = parseRedHatRelease(text)) return *info;
    }
    // The file's presence is enough for "redhat" when its text cannot be read or parsed.
    return {"redhat", ""};
  }
  if (Exists(JoinRoot(root, "/etc/SuSE-release"))) return {"suse", ""};
  return {"unknown", ""};
}

OSInfo GetOperatingSystemInfo() { return getLinuxDistributionInfo("/"); }

}  // namespace halyard::util::osutils
