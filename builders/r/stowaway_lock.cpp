/*
 * Turns a manifest's package list into a stowaway directory holding a lock file and one
 * description file per package. The lock and the descriptions are first built in memory as
 * paragraphs, so a manifest that cannot be converted fails before the disk is touched. They are
 * then written into a randomly named working directory next to the target, offered to an optional
 * callback, and moved into place by a rename. Files are opened relative to directory descriptors,
 * while the path strings passed alongside serve error and debug messages. A working directory that
 * was not published is removed on the way out.
 */
#include "builders/r/stowaway_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "util/dir_at.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/random.h"
#include "zqlog/debug_logger.h"

namespace halyard::builders::r {
namespace {

struct biocRepo {
  std::string_view name;
  std::string_view suffix;
};
// No suffix here is the ending of another, so at most one entry matches a URL and the order of the
// table does not affect the match.
constexpr biocRepo kBiocRepoSuffixes[] = {
    {"BioCsoft", "/bioc"},
    {"BioCann", "/data/annotation"},
    {"BioCexp", "/data/experiment"},
    {"BioCworkflows", "/workflows"},
};

// Every occurrence of from, left to right without overlap.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at = 0;;) {
    // from must not be empty: an empty match would leave the position where it is and the loop
    // would never end.
    size_t hit = s.find(from, at);
    if (hit == std::string_view::npos) {
      out.append(s.substr(at));
      return out;
    }
    out.append(s.substr(at, hit - at)).append(to);
    // The search goes on behind the match in the input, so text that was just inserted is not
    // searched again.
    at = hit + from.size();
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// Packages from these sources are identified by their commit fields, so they add no repository and
// get the extra git fields in the lock.
bool fromGitHost(const std::string& source) {
  return source == "github" || source == "gitlab" || source == "bitbucket";
}

std::string trimmed(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Text of nothing but white space has no first character to keep and gives an empty string.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string withoutSrcContrib(std::string url) {
  constexpr std::string_view tail = "/src/contrib";
  if (url.size() > tail.size() - 1 && url.ends_with(tail)) url.resize(url.size() - tail.size());
  return url;
}

// Keeps each URL once per name. The order of arrival does not matter, because StowawayRepos sorts
// the list before numbering it.
void addRepo(std::map<std::string, std::vector<std::string>>& repos, const std::string& name, const std::string& url) {
  auto& urls = repos[name];
  if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
}

// Whether url is one of the Bioconductor repositories; if so the other
// repositories of its release join the list.
bool expandBioconductor(std::map<std::string, std::vector<std::string>>& repos, const std::string& url) {
  const std::string trimmedURL = withoutSrcContrib(url);
  for (const biocRepo& hit : kBiocRepoSuffixes) {
    if (!trimmedURL.ends_with(hit.suffix)) continue;
    const std::string base = trimmedURL.substr(0, trimmedURL.size() - hit.suffix.size());
    // The URL a package really names replaces whatever is stored under this name, including one
    // that was derived from a sibling earlier. Derived URLs below fill only names that are still
    // absent.
    repos[std::string(hit.name)] = {trimmedURL};
    for (const biocRepo& other : kBiocRepoSuffixes) {
      if (other.name == hit.name || repos.contains(std::string(other.name))) continue;
      repos[std::string(other.name)] = {base + std::string(other.suffix)};
    }
    return true;
  }
  return false;
}

// Collects the names a package depends on, limited to packages in the same manifest, so R itself
// or an unlisted "methods" drops out. The set removes names repeated across the three fields and
// sorts them, which keeps the lock text stable.
std::string requirements(const manifest::Package& p, const std::map<std::string, manifest::Package>& all) {
  std::set<std::string> kept;
  for (const char* field : {"Depends", "Imports", "LinkingTo"}) {
    auto it = p.Description.find(field);
    if (it == p.Description.end()) continue;
    std::string_view rest = it->second;
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      // Cutting at the parenthesis removes a version condition: " dep (>= 1.0)" becomes "dep".
      // Without one, find gives npos and the whole piece is kept.
      std::string name = trimmed(piece.substr(0, piece.find('(')));
      if (!name.empty() && all.contains(name)) kept.insert(name);
      // The last piece has no comma behind it; leaving here also keeps npos + 1, which is 0, from
      // being used as a length.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return join(std::vector<std::string>(kept.begin(), kept.end()), ", ");
}

// Creates or truncates name beneath dirfd without following a link.
Status writeAt(int dirfd, const std::string& name, std::string_view data, const std::string& display) {
  // O_NOFOLLOW guards only the last path component, so name has to be a single component for the
  // file to stay in dirfd.
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected(util::NewPathError("open", display, errno));
  while (!data.empty()) {
    // write may take fewer bytes than offered; the loop drops what was taken and offers the rest,
    // and a call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the cause of the failed write is saved first.
      int err = errno;
      ::close(fd);
      return Unexpected(util::NewPathError("write", display, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Unexpected(util::NewPathError("close", display, errno));
  return Ok();
}

Result<util::DirFd> openDirAt(int dirfd, const std::string& name, const std::string& display) {
  // With O_NOFOLLOW and O_DIRECTORY a link or a plain file under this name is an error instead of
  // being opened.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(util::NewPathError("openat", display, errno));
  return util::DirFd(fd);
}

template <class... Args>
void debugf(const zqlog::DebugLogger* debug, std::string_view format, const Args&... args) {
  if (debug != nullptr) debug->Debugf(format, args...);
}

}  // namespace

std::string FormatParagraph(const Paragraph& p) {
  std::string out;
  for (const auto& [name, value] : p) {
    // The inner call has to run first. "top\n\nbottom" becomes "top\n \n bottom", and only then
    // does the outer pattern find the blank line and make it "top\n .\n bottom". Left blank, that
    // line would end the paragraph for a reader.
    const std::string v = replaceAll(replaceAll(value, "\n", "\n "), "\n \n", "\n .\n");
    out += name + ": " + v + "\n";
  }
  return out;
}

std::string FormatParagraphs(const std::vector<Paragraph>& ps) {
  std::string out;
  for (size_t i = 0; i < ps.size(); i++) {
    if (i > 0) out += "\n";
    out += FormatParagraph(ps[i]);
  }
  return out;
}

Result<std::string> StowawayRepos(const manifest::Manifest& m) {
  std::map<std::string, std::vector<std::string>> repos;
  if (m.Packages) {
    for (const auto& [key, p] : *m.Packages) {
      // This test precedes the one for an empty Source and the one for an empty Repository, so a
      // git package may come without a repository, while a package without any Source is an error.
      if (fromGitHost(p.Source)) continue;
      if (p.Source.empty()) return Unexpected(Errorf("package %s does not define Source", key));
      if (p.Repository.empty()) continue;
      if (p.Source == "Bioconductor") {
        if (!expandBioconductor(repos, p.Repository)) addRepo(repos, "Bioconductor", withoutSrcContrib(p.Repository));
      } else {
        addRepo(repos, p.Source, p.Repository);
      }
    }
  }
  std::vector<std::string> items;
  for (auto& [name, urls] : repos) {
    // Sorting makes the numbering independent of package order: mirror-b seen before mirror-a
    // still gives "CRAN=mirror-a, CRAN_2=mirror-b". The first URL keeps the bare name, so numbers
    // start at 2.
    std::sort(urls.begin(), urls.end());
    for (size_t i = 0; i < urls.size(); i++) {
      items.push_back(i == 0 ? Sprintf("%s=%s", name, urls[i]) : Sprintf("%s_%d=%s", name, i + 1, urls[i]));
    }
  }
  return join(items, ", ");
}

Result<std::vector<Paragraph>> BuildStowawayLock(const manifest::Manifest& m) {
  // Repositories are worked out first, so a package without Source ends the build here and the
  // loop below can take Source as present.
  HY_TRY_ASSIGN(std::string repos, StowawayRepos(m));
  std::vector<Paragraph> out = {
      {{"StowawayFormat", "1.4"}, {"StowawayVersion", "0.4.9.3"}, {"RVersion", m.Platform}, {"Repos", repos}}};
  if (!m.Packages) return out;
  // Pairs a description field with its name in the lock. Only GithubSHA1 changes, to GithubSha1.
  // The git fields appear in the order of this table, whatever their order in the manifest.
  static constexpr std::pair<std::string_view, std::string_view> kGitFields[] = {
      {"GithubRepo", "GithubRepo"},       {"GithubUsername", "GithubUsername"}, {"GithubRef", "GithubRef"},
      {"GithubSHA1", "GithubSha1"},       {"GithubSubdir", "GithubSubdir"},     {"RemoteHost", "RemoteHost"},
      {"RemoteRepo", "RemoteRepo"},       {"RemoteUsername", "RemoteUsername"}, {"RemoteSha", "RemoteSha"},
      {"RemoteRef", "RemoteRef"},         {"RemoteSubdir", "RemoteSubdir"}};
  for (const auto& [key, p] : *m.Packages) {
    // A missing field reads as empty, so Package and Version are written even when the description
    // lacks them; Requires and the git fields are left out instead.
    auto field = [&](const char* name) {
      auto it = p.Description.find(name);
      return it == p.Description.end() ? std::string() : it->second;
    };
    Paragraph para = {{"Package", field("Package")}, {"Source", p.Source}, {"Version", field("Version")}};
    if (std::string req = requirements(p, *m.Packages); !req.empty()) para.push_back({"Requires", req});
    if (fromGitHost(p.Source)) {
      for (const auto& [from, as] : kGitFields) {
        auto it = p.Description.find(std::string(from));
        if (it != p.Description.end()) para.push_back({std::string(as), trimmed(it->second)});
      }
    }
    out.push_back(std::move(para));
  }
  return out;
}

std::map<std::string, Paragraph> BuildPackageDescriptions(const manifest::Manifest& m) {
  std::map<std::string, Paragraph> out;
  if (!m.Packages) return out;
  // The key of the manifest entry, not its Package field, becomes the file name later.
  for (const auto& [key, p] : *m.Packages) out[key] = Paragraph(p.Description.begin(), p.Description.end());
  return out;
}

Status WriteStowawayLock(int dirfd, const std::string& name, const std::vector<Paragraph>& ps) {
  return writeAt(dirfd, name, FormatParagraphs(ps), name);
}

Status WritePackageDescriptions(int dirfd, const std::string& display,
                                const std::map<std::string, Paragraph>& descriptions) {
  for (const auto& [key, p] : descriptions) {
    const std::string file = util::JoinPath(display, key);
    // The key becomes a file name, so one with a slash or a dot name could reach outside the
    // directory. Files for earlier keys may already be written when a bad one is met; the
    // conversion then discards the whole working directory.
    if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos) {
      return Unexpected(Errorf("Cannot write DESCRIPTION data for %s to %s: %s", key, file, "not a file name"));
    }
    if (auto st = writeAt(dirfd, key, FormatParagraph(p), file); !st) {
      return Unexpected(Errorf("Cannot write DESCRIPTION data for %s to %s: %w", key, file, st.error()));
    }
  }
  return Ok();
}

Status QualifiedManifestToStowaway(const zqlog::DebugLogger* debug, const manifest::Manifest& m,
                                   const std::string& lockDir, const ConvertCallback& callback) {
  const std::string parent = util::DirPath(lockDir);
  const std::string base = util::BasePath(lockDir);
  // The existence test, the creation and the rename all go through this one descriptor, so they
  // act on the same directory even if the parent path is changed meanwhile.
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    return Unexpected(Errorf("Cannot test stowaway directory existence: %w", util::NewPathError("open", parent, errno)));
  }
  util::DirFd parentFd(pfd);
  struct stat st {};
  // Not following links makes even a dangling link count as existing. Only ENOENT lets the
  // conversion go on.
  if (::fstatat(pfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Unexpected(Errorf("The stowaway directory %s already exists", lockDir));
  } else if (errno != ENOENT) {
    return Unexpected(Errorf("Cannot test stowaway directory existence: %w", util::NewPathError("lstat", lockDir, errno)));
  }

  auto lock = BuildStowawayLock(m);
  if (!lock) return Unexpected(Errorf("Cannot transform manifest into stowaway.lock: %w", lock.error()));
  const auto descriptions = BuildPackageDescriptions(m);

  debugf(debug, "Creating working directory in %s", parent);
  std::string name;
  // Only a name already taken leads to another try, up to 100 of them; other errors end the
  // conversion at once. Mode 0700 keeps other users out while the content is incomplete.
  for (int attempt = 0; attempt < 100 && name.empty(); attempt++) {
    std::string candidate = "stowaway.working." + std::to_string(util::RandInt(0, 1'000'000'000));
    if (::mkdirat(pfd, candidate.c_str(), 0700) == 0) {
      name = candidate;
    } else if (errno != EEXIST) {
      return Unexpected(Errorf("Cannot create working directory: %w",
                               util::NewPathError("mkdir", util::JoinPath(parent, candidate), errno)));
    }
  }
  if (name.empty()) {
    return Unexpected(Errorf("Cannot create working directory: %w",
                             util::NewPathError("mkdir", util::JoinPath(parent, "stowaway.working.*"), EEXIST)));
  }
  const std::string working = util::JoinPath(parent, name);
  bool published = false;
  // Removes the working directory on every return before publication. It refers to published
  // instead of copying it, so it sees the value at scope exit, and it is declared after the
  // variables it refers to, so they outlive it. A destructor cannot return a status, so a failed
  // removal is only logged.
  struct cleanup {
    const zqlog::DebugLogger* debug;
    int pfd;
    const std::string& name;
    const std::string& working;
    const bool& published;
    ~cleanup() {
      if (published) return;
      if (auto st = util::RemoveAllAt(pfd, name, working); !st) {
        debugf(debug, "Warning: Cannot remove working directory: %s: %s", working, st.error().Message());
      }
    }
  } removeWorking{debug, pfd, name, working, published};

  // Everything below is reached through the directory as created, so a
  // link swapped in under its name redirects nothing.
  HY_TRY_ASSIGN(util::DirFd wfd, openDirAt(pfd, name, working));
  debugf(debug, "Using working directory: %s", working);
  const std::string descDir = util::JoinPath(working, "desc");
  debugf(debug, "Creating directory: %s", descDir);
  if (::mkdirat(wfd.get(), "desc", 0700) != 0) {
    return Unexpected(Errorf("Cannot create description directory: %w", util::NewPathError("mkdir", descDir, errno)));
  }
  auto dfd = openDirAt(wfd.get(), "desc", descDir);
  if (!dfd) return Unexpected(Errorf("Cannot create description directory: %w", dfd.error()));
  const std::string lockFile = util::JoinPath(working, "stowaway.lock");
  debugf(debug, "Writing lock file: %s", lockFile);
  if (auto st2 = writeAt(wfd.get(), "stowaway.lock", FormatParagraphs(*lock), lockFile); !st2) {
    return Unexpected(Errorf("Cannot create stowaway lock file: %w", st2.error()));
  }
  debugf(debug, "Writing package descriptions: %s", descDir);
  if (auto st2 = WritePackageDescriptions(dfd->get(), descDir, descriptions); !st2) {
    return Unexpected(Errorf("Cannot write DESCRIPTION data files to %s: %w", descDir, st2.error()));
  }
  // The callback runs after the last file is written, so it sees the full content and can still
  // stop the publication by returning an error.
  if (callback) {
    if (auto st2 = callback(wfd.get(), working); !st2) {
      return Unexpected(Errorf("Cannot perform post-processing against working directory %s: %w", working, st2.error()));
    }
  }
  // The name still has to be the directory written, or the rename would
  // publish whatever replaced it.
  struct stat held {}, named {};
  // Device and inode together identify a directory. If either lookup fails, the identity cannot be
  // confirmed and the result is the same refusal.
  if (::fstat(wfd.get(), &held) != 0 || ::fstatat(pfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return Unexpected(Errorf("Cannot rename working directory %s to %s: %s", working, lockDir,
                             "the working directory was replaced"));
  }
  debugf(debug, "Renaming working directory: %s => %s", working, lockDir);
  if (::renameat(pfd, name.c_str(), pfd, base.c_str()) != 0) {
    return Unexpected(Errorf("Cannot rename working directory %s to %s: %w", working, lockDir,
                             util::NewPathError("rename", working, errno)));
  }
  // Set only after the rename succeeded; until then the cleanup still has to remove the directory.
  published = true;
  return Ok();
}

}  // namespace halyard::builders::r
