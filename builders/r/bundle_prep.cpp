/*
 * Setup is the way in: it settles the stowaway directory, then makes the .here file, then deals
 * with .Rprofile, and stops at the first failure. A stowaway directory that has a lock and no
 * .manstow marker is kept; otherwise it is renamed aside, deleted and generated from the manifest,
 * with convertCallback run on the new tree. The marker which that hook writes is what the next
 * Setup reads to tell a generated lock from a shipped one. What one run leaves for the next is
 * thus held in names inside the bundle: .manstow, stowaway.delete and .Rprofile.orig.
 */
#include "builders/r/bundle_prep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "builders/r/stowaway_lock.h"
#include "config/configuration.h"
#include "util/dir_at.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::builders::r {
namespace {

// Counted in bytes without the line end. A line of exactly this length still passes; one byte more
// makes splitLines give up on the whole text.
constexpr size_t kMaxRprofileLine = 65536;

// Whether name exists beneath dirfd (a link counts as itself).
Result<bool> existsAt(int dirfd, const std::string& name, const std::string& display) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // ENOENT alone counts as absence. Other errors go to the caller, so that an entry which could
  // not be looked at is not taken for a missing one.
  if (errno == ENOENT) return false;
  return Unexpected(util::NewPathError("lstat", display, errno));
}

// A single write may take just part of the data, so the loop drops what was taken and offers the
// rest. An interrupted call is repeated, and empty data succeeds without a write.
Status fdWriteAll(int fd, std::string_view data, const std::string& display) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(util::NewPathError("write", display, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Group read (and search, for directories) and the build owners on the
// directory open as fd and everything below it; links are re-owned
// themselves and never followed.
Status shareTree(int fd, const std::string& display, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(util::NewPathError("stat", display, errno));
  // Bits are added and never taken away: 0700 becomes 0750, while a directory that already has
  // both group bits skips the fchmod.
  const mode_t want = (st.st_mode & 07777) | 0050;
  if (want != (st.st_mode & 07777) && ::fchmod(fd, want) != 0) {
    return Unexpected(util::NewPathError("chmod", display, errno));
  }
  if (::fchown(fd, uid, gid) != 0) return Unexpected(util::NewPathError("chown", display, errno));
  HY_TRY_ASSIGN(auto entries, util::ReadDirAt(fd, display));
  for (const util::EntryAt& e : entries) {
    const std::string path = util::JoinPath(display, e.name);
    if (S_ISLNK(e.st.st_mode)) {
      if (::fchownat(fd, e.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return Unexpected(util::NewPathError("lchown", path, errno));
      }
      continue;
    }
    // The entry may have changed since it was listed. O_NOFOLLOW fails on a link put in its place,
    // and O_DIRECTORY on anything that is no longer a directory. O_NONBLOCK keeps the open from
    // waiting on a FIFO that has no writer, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int flags = S_ISDIR(e.st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int child = ::openat(fd, e.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return Unexpected(util::NewPathError("openat", path, errno));
    // Owns child through the early returns below. The recursion runs while it is held, so open
    // descriptors grow with the depth of the tree.
    util::DirFd held(child);
    if (S_ISDIR(e.st.st_mode)) {
      HY_TRY(shareTree(child, path, uid, gid));
      continue;
    }
    // Read again from the open descriptor, so that the mode being extended belongs to the file
    // actually opened and not to the listed entry. For files only group read is added: 0600
    // becomes 0640.
    struct stat fst {};
    if (::fstat(child, &fst) != 0) return Unexpected(util::NewPathError("stat", path, errno));
    const mode_t fileWant = (fst.st_mode & 07777) | 0040;
    if (fileWant != (fst.st_mode & 07777) && ::fchmod(child, fileWant) != 0) {
      return Unexpected(util::NewPathError("chmod", path, errno));
    }
    if (::fchown(child, uid, gid) != 0) return Unexpected(util::NewPathError("chown", path, errno));
  }
  return Ok();
}

// The lines of text, a carriage return before a newline dropped; false when
// a line is longer than the reader takes.
bool splitLines(std::string_view text, std::vector<std::string>& lines) {
  // For example, "a\r\nb" gives "a" and "b". A final newline adds no empty line after it, and a
  // carriage return at the end of an unterminated last line is kept. When the result is false,
  // lines may already hold the lines before the long one.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxRprofileLine) return false;
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace

Status convertCallback(int workDirFd, const std::string& workDir, const job::mounts::Owners& owners) {
  const std::string marker = util::JoinPath(workDir, ".manstow");
  // Created before shareTree runs, so that the marker gets the same owner and group read as the
  // rest, whatever the umask took from 0666.
  int fd = ::openat(workDirFd, ".manstow", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected(util::NewPathError("open", marker, errno));
  ::close(fd);
  return shareTree(workDirFd, workDir, static_cast<uid_t>(owners.BuildUser.Id),
                   static_cast<gid_t>(owners.SharedGroup.Gid));
}

Status prepareHereFile(int bundleFd, const std::string& bundleDir, const job::mounts::Owners& owners) {
  const std::string here = util::JoinPath(bundleDir, ".here");
  // Unlinking acts on the name itself, so a shipped link goes and its target stays. The O_EXCL
  // below then fails if something takes the name again before the new file is created.
  if (::unlinkat(bundleFd, ".here", 0) != 0 && errno != ENOENT) {
    // A directory planted under the name is not ours to remove.
    return Unexpected(util::NewPathError("remove", here, errno));
  }
  int fd = ::openat(bundleFd, ".here", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Unexpected(util::NewPathError("open", here, errno));
  util::DirFd held(fd);
  // The mode given to openat is cut by the umask, so it is set again on the descriptor.
  if (::fchmod(fd, 0640) != 0) {
    // Saved because the unlinkat that follows may overwrite errno.
    int err = errno;
    ::unlinkat(bundleFd, ".here", 0);
    return Unexpected(util::NewPathError("chmod", here, err));
  }
  if (::fchown(fd, static_cast<uid_t>(owners.BuildUser.Id), static_cast<gid_t>(owners.SharedGroup.Gid)) != 0) {
    return Unexpected(util::NewPathError("chown", here, errno));
  }
  return Ok();
}

Status prepareRprofile(job::jogger::SimpleLogger& lgr, int bundleFd, const std::string& bundleDir) {
  const std::string profile = util::JoinPath(bundleDir, ".Rprofile");
  const std::string orig = util::JoinPath(bundleDir, ".Rprofile.orig");
  // A set-aside file holds the publisher's text from before an earlier rewrite. Moving it back
  // first, over the rewritten file, lets each run start from the upload. This comes before the
  // configuration check, so turning rewriting off also undoes an earlier rewrite.
  HY_TRY_ASSIGN(bool hasOrig, existsAt(bundleFd, ".Rprofile.orig", orig));
  if (hasOrig && ::renameat(bundleFd, ".Rprofile.orig", bundleFd, ".Rprofile") != 0) {
    return Unexpected(util::NewPathError("rename", orig, errno));
  }
  if (!config::Config()->R.RprofileRewriting) return Ok();

  int fd = ::openat(bundleFd, ".Rprofile", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // O_NOFOLLOW reports a link as ELOOP. Like a missing file, that means there is nothing to
  // rewrite, and it is no failure.
  if (fd < 0 && (errno == ENOENT || errno == ELOOP)) return Ok();
  if (fd < 0) return Unexpected(util::NewPathError("open", profile, errno));
  util::DirFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(util::NewPathError("stat", profile, errno));
  if (!S_ISREG(st.st_mode)) return Ok();
  HY_TRY_ASSIGN(std::string text, util::ReadAll(fd, profile));

  // Each activation line is replaced by two: a note saying that it was disabled, and the line
  // itself as a comment.
  static const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kActivations[] = {
      {"source(\"lockbox/activate.R\")",
       {"# lockbox initialization disabled in published application", "# source(\"lockbox/activate.R\")"}},
      {"source(\"stowaway/init.R\")",
       {"# Stowaway initialization disabled in published application", "# source(\"stowaway/init.R\")"}},
  };
  std::vector<std::string> lines;
  // A line the reader cannot take leaves the file as it is.
  if (!splitLines(text, lines)) return Ok();
  std::vector<std::string> out;
  bool modified = false;
  for (const std::string& line : lines) {
    bool replaced = false;
    for (const auto& [activation, replacement] : kActivations) {
      if (line != activation) continue;
      out.emplace_back(replacement.first);
      out.emplace_back(replacement.second);
      replaced = modified = true;
    }
    if (!replaced) out.push_back(line);
  }
  // Without a match the file keeps its bytes, carriage returns included. A rewritten file has
  // plain newlines throughout and always ends in one.
  if (!modified) return Ok();

  lgr.Infof("Rewriting .Rprofile to disable lockbox activation.");
  // Frees the name for the exclusive create below. If a later step fails, the original is still
  // there as .Rprofile.orig, and the next run moves it back.
  if (::renameat(bundleFd, ".Rprofile", bundleFd, ".Rprofile.orig") != 0) {
    return Unexpected(util::NewPathError("rename", profile, errno));
  }
  // Private to its creator until the text is complete; the original's mode and owner, kept in st,
  // are applied last.
  int nfd = ::openat(bundleFd, ".Rprofile", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (nfd < 0) return Unexpected(util::NewPathError("open", profile, errno));
  util::DirFd written(nfd);
  std::string body;
  for (const std::string& line : out) body += line + "\n";
  HY_TRY(fdWriteAll(nfd, body, profile));
  // The set-aside original is the file read above, whatever its name now
  // points to.
  if (::fchmod(nfd, st.st_mode & 07777) != 0) return Unexpected(util::NewPathError("chmod", profile, errno));
  if (::fchown(nfd, st.st_uid, st.st_gid) != 0) return Unexpected(util::NewPathError("chown", profile, errno));
  return Ok();
}

Status BundleHelper::Setup(zqlog::Logger& serviceLgr, const zqlog::DebugLogger* debugLgr,
                           job::jogger::SimpleLogger& lgr, const std::string& bundleDir, const manifest::Manifest& m,
                           const job::mounts::Owners& owners) {
  int bfd = ::open(bundleDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bfd < 0) return Unexpected(util::NewPathError("open", bundleDir, errno));
  util::DirFd bundle(bfd);
  const std::string lockDir = util::JoinPath(bundleDir, "stowaway");
  const std::string staged = util::JoinPath(bundleDir, "stowaway.delete");

  // Left when an earlier run renamed the directory but did not finish deleting it. It has to go
  // first, because the rename further down cannot replace a directory that has contents.
  HY_TRY_ASSIGN(bool hasStaged, existsAt(bfd, "stowaway.delete", staged));
  if (hasStaged) {
    lgr.Infof("Removing prior manifest.json to stowaway staged removal.");
    if (auto st = util::RemoveAllAt(bfd, "stowaway.delete", staged); !st) {
      serviceLgr.Errorf("Failed to remove stowaway staged removal directory: %s", st.error().Message());
      return st;
    }
  }
  HY_TRY_ASSIGN(bool hasLockDir, existsAt(bfd, "stowaway", lockDir));
  bool regenerate = false;
  if (hasLockDir) {
    // Looked at beneath the directory itself, so a link named stowaway is
    // not looked through.
    auto dir = util::OpenDirBeneath(bundleDir, "stowaway");
    // The name exists but does not open as a directory of its own, so it is replaced like a stale
    // one.
    if (!dir) {
      regenerate = true;
    } else {
      HY_TRY_ASSIGN(bool marker, existsAt(dir->get(), ".manstow", util::JoinPath(lockDir, ".manstow")));
      HY_TRY_ASSIGN(bool lockFile, existsAt(dir->get(), "stowaway.lock", util::JoinPath(lockDir, "stowaway.lock")));
      // The marker means that the lock came from an earlier conversion and is made again from the
      // manifest. Without a lock file, as when only a library was shipped, there is nothing worth
      // keeping.
      regenerate = marker || !lockFile;
    }
  }
  if (regenerate) {
    lgr.Infof("Removing prior manifest.json to stowaway transformation.");
    // Renaming before deleting means that an interrupted removal never leaves a half-emptied
    // directory under the name stowaway; the remains are cleared by the check at the top of the
    // next run.
    if (::renameat(bfd, "stowaway", bfd, "stowaway.delete") != 0) {
      auto err = util::NewPathError("rename", lockDir, errno);
      serviceLgr.Errorf("Failed to stage stowaway directory for removal: %s", err.Message());
      return Unexpected(err);
    }
    if (auto st = util::RemoveAllAt(bfd, "stowaway.delete", staged); !st) {
      serviceLgr.Errorf("Failed to remove stowaway directory that had been staged for removal: %s",
                        st.error().Message());
      return st;
    }
    // Sends control to the conversion branch below, as if the bundle had brought no stowaway
    // directory.
    hasLockDir = false;
  }
  if (hasLockDir) {
    auto dir = util::OpenDirBeneath(bundleDir, "stowaway");
    if (!dir) return Unexpected(dir.error());
    // A shipped directory loses its library and nothing else; its lock stays as the publisher
    // wrote it.
    if (auto st = util::RemoveAllAt(dir->get(), "lib", util::JoinPath(lockDir, "lib")); !st) {
      serviceLgr.Errorf("Failed to remove stowaway lib directory: %s", st.error().Message());
      return st;
    }
  } else {
    lgr.Infof("Performing manifest.json to stowaway transformation.");
    // The hook is handed a descriptor and a path, so the lambda adds the owners that
    // convertCallback needs.
    auto st = QualifiedManifestToStowaway(debugLgr, m, lockDir, [&owners](int fd, const std::string& workDir) {
      return convertCallback(fd, workDir, owners);
    });
    if (!st) {
      lgr.Errorf("Cannot create stowaway data from manifest.json: %s", st.error().Message());
      return Unexpected(Errorf("Cannot create stowaway data from manifest.json: %s", st.error().Message()));
    }
  }
  if (auto st = prepareHereFile(bfd, bundleDir, owners); !st) {
    serviceLgr.Errorf("Failed to create .here file: %s", st.error().Message());
    return st;
  }
  // An error from this last step is returned without being logged here, unlike those of the steps
  // before it.
  return prepareRprofile(lgr, bfd, bundleDir);
}

}  // namespace halyard::builders::r
