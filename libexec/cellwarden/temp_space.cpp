#include "libexec/cellwarden/temp_space.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libexec/cellwarden/common.h"

namespace cellwarden {
namespace {

bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}
std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
// The target of the mount on TMPDIR, the job's own temporary folder; empty
// when there is none.
std::string tempFolder(const std::vector<Mount>& mounts, const std::map<std::string, std::string>& env) {
  auto tmpdir = env.find("TMPDIR");
  if (tmpdir == env.end()) return "";
  const std::string want = withoutTrailingSlashes(tmpdir->second);
  std::string found;
  for (const Mount& m : mounts) {
    if (withoutTrailingSlashes(m.target) == want) found = want;
  }
  return found;
}
// The folders a job gets fresh: what it leaves there must not reach the
// host or another job.
constexpr const char* kPrivateFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};
// What the program needs of the host's files: our mounts, its working
// directory, the program (its directory, or the file alone where it lies in
// one of the private folders itself) and our installation.
std::vector<std::string> neededPaths(const std::vector<Mount>& mounts, const std::string& workDir,
                                     const std::string& program) {
  std::vector<std::string> needed;
  for (const Mount& m : mounts) needed.push_back(withoutTrailingSlashes(m.target));
  needed.push_back(withoutTrailingSlashes(workDir));
  if (program.starts_with('/')) {
    const std::string dir = program.substr(0, program.rfind('/'));
    const bool top = std::any_of(std::begin(kPrivateFolders), std::end(kPrivateFolders),
                                 [&](const char* f) { return dir == f; });
    needed.push_back(top ? program : dir);
  }
  // The installation we belong to (ext/cellwarden), whose helpers and
  // scripts the program runs.
  char exe[4096];
  if (const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) {
    std::string root(exe, static_cast<size_t>(n));
    for (int up = 0; up < 2 && root.rfind('/') != std::string::npos; ++up) root.resize(root.rfind('/'));
    if (!root.empty()) needed.push_back(root);
  }
  return needed;
}
// What lies under one private folder as the host has it, to be carried
// over into the fresh one at the same paths: only the outermost of nested
// paths (a recursive bind carries the rest), each with a descriptor opened
// before the folder is covered. A missing path (a working directory or a
// program that is not there) is left out and reported when it is used.
struct Carried {
  std::string base;
  std::vector<std::string> paths;
  std::vector<int> fds;
};
Carried carriedOver(const std::vector<std::string>& needed, const std::string& base) {
  std::vector<std::string> keep;
  for (const std::string& p : needed) {
    if (under(p, base)) keep.push_back(p);
  }
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  Carried c{base, {}, {}};
  for (const std::string& p : keep) {
    auto covers = [&](const std::string& o) { return under(p, o); };
    if (std::any_of(c.paths.begin(), c.paths.end(), covers)) continue;
    const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) die(kExitOwn, "cannot open %s: %s", p.c_str(), std::strerror(errno));
    if (fd < 0) continue;
    c.paths.push_back(p);
    c.fds.push_back(fd);
  }
  return c;
}
// Binds what c's descriptors name at its paths in the fresh folder, on
// stubs made there.
void bindCarriedOver(const Carried& c) {
  for (size_t i = 0; i < c.paths.size(); ++i) {
    const std::string& p = c.paths[i];
    // The folder is fresh and no program of the job has run yet: nothing in
    // it can redirect these.
    for (size_t slash = p.find('/', c.base.size() + 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      if (::mkdir(p.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
        die(kExitOwn, "cannot make %s: %s", p.substr(0, slash).c_str(), std::strerror(errno));
    }
    struct stat st;
    if (::fstat(c.fds[i], &st) != 0) dieErrno("cannot read a mount target");
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
        die(kExitOwn, "cannot make %s: %s", p.c_str(), std::strerror(errno));
    } else {
      int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (f < 0) die(kExitOwn, "cannot make %s: %s", p.c_str(), std::strerror(errno));
      ::close(f);
    }
    if (::mount(fdPath(c.fds[i]).c_str(), p.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      die(kExitOwn, "cannot mount %s in the private %s: %s", p.c_str(), c.base.c_str(), std::strerror(errno));
    ::close(c.fds[i]);
  }
}
// Where the job's temporary space was mounted (for the full-space notice),
// and its size.
const char* gTempWatch = nullptr;
uint64_t gTempSize = 0;

}  // namespace

// The job's own /tmp, /var/tmp and /dev/shm: three folders of one fresh
// tmpfs of size bytes, gone with the namespace, so that nothing one job
// leaves there reaches the host or another job and the three together hold
// at most size. A mount on /tmp itself stays the job's /tmp. The job's
// temporary folder (the mount on TMPDIR) becomes the same folder as /tmp,
// and what the program needs of the host's three folders is carried over.
void privateTemporaryFolders(const std::vector<Mount>& mounts, const std::map<std::string, std::string>& env,
                             const std::string& workDir, const std::string& program, uint64_t size) {
  bool tmpMounted = false;
  for (const Mount& m : mounts) tmpMounted = tmpMounted || withoutTrailingSlashes(m.target) == "/tmp";
  const std::vector<std::string> needed = neededPaths(mounts, workDir, program);
  std::vector<Carried> carried;
  for (const char* folder : kPrivateFolders) {
    if (tmpMounted && std::string_view(folder) == "/tmp") continue;
    carried.push_back(carriedOver(needed, folder));
  }
  int mountedTmp = -1;
  if (tmpMounted && (mountedTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) dieErrno("cannot open /tmp");
  const std::string data = "size=" + std::to_string(size) + ",mode=1777";
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
    dieErrno("cannot mount the private /tmp");
  const mode_t umask = ::umask(0);
  for (const char* dir : {"/tmp/tmp", "/tmp/var-tmp", "/tmp/shm"}) {
    if (::mkdir(dir, 01777) != 0) die(kExitOwn, "cannot make %s: %s", dir, std::strerror(errno));
  }
  ::umask(umask);
  // A host without one of them gets none.
  const bool varTmp = ::mount("/tmp/var-tmp", "/var/tmp", nullptr, MS_BIND, nullptr) == 0;
  if (!varTmp && errno != ENOENT) dieErrno("cannot mount the private /var/tmp");
  if (::mount("/tmp/shm", "/dev/shm", nullptr, MS_BIND, nullptr) != 0 && errno != ENOENT)
    dieErrno("cannot mount the private /dev/shm");
  if (mountedTmp >= 0) {
    if (::mount(fdPath(mountedTmp).c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0)
      dieErrno("cannot mount /tmp again");
    ::close(mountedTmp);
    gTempWatch = varTmp ? "/var/tmp" : nullptr;
  } else {
    if (::mount("/tmp/tmp", "/tmp", nullptr, MS_BIND, nullptr) != 0) dieErrno("cannot mount the private /tmp");
    gTempWatch = "/tmp";
  }
  gTempSize = size;
  // The stubs must be passable by the account whatever the server's umask.
  const mode_t stubs = ::umask(022);
  for (const Carried& c : carried) bindCarriedOver(c);
  ::umask(stubs);
  if (const std::string folder = tempFolder(mounts, env); !folder.empty() && folder != "/tmp" && !tmpMounted) {
    if (::mount("/tmp", folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
      die(kExitOwn, "cannot mount /tmp on %s: %s", folder.c_str(), std::strerror(errno));
  }
}
// Says once in the job's log that its temporary space is full, since the
// program's own "no space" error does not tell where the bound comes from.
void noticeFullTemp() {
  static bool told = false;
  struct statfs fs;
  if (told || gTempWatch == nullptr || ::statfs(gTempWatch, &fs) != 0 || fs.f_bavail > 0) return;
  told = true;
  char line[512];
  const int n = std::snprintf(line, sizeof line,
                              "cellwarden: the job's /tmp is full: /tmp, /var/tmp and /dev/shm hold at most %llu "
                              "bytes together for a job (Applications.JobTempSize)\n",
                              static_cast<unsigned long long>(gTempSize));
  if (n > 0) (void)!::write(2, line, static_cast<size_t>(std::min<int>(n, sizeof line - 1)));
}

bool TempWatched() { return gTempWatch != nullptr; }

}  // namespace cellwarden
