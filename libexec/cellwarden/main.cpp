// cellwarden: runs one program as an unprivileged account inside a private
// mount namespace whose bind mounts hide the server's data.
//
//   cellwarden -U user -G group [-W dir] [--userns] [--unprivileged]
//              [-M src:dst[:ro]]... [-N host:port]... [-P service] [--tmp-size bytes]
//              -- program args...
//
// The profile (JSON) is read whole from standard input before anything else:
// config.environment is the program's entire environment, config.stdInput its
// standard input and config.memoryLimitBytes, when not 0, a data-memory limit.
// Our own failures print "cellwarden: ..." and exit 125 (126: the program is
// not executable, 127: not found); otherwise the program's status is ours.
//
// With -P a PAM session of the service is opened for the account while we are
// still root (after pam_authenticate with the profile's "password" when there
// is one): we then stay behind as root holding the session, pass the program's
// supervisor the stop signals, and close the session and delete the
// credentials when it ends. The variables the session sets join the program's
// environment unless the profile names them.
//
// Unless --unprivileged, the program runs in a process namespace of its own,
// under a namespace init that we start while we stay behind as root outside
// it: the program sees and can signal only its own processes, cannot kill or
// trace the init (a namespace's init ignores signals it has no handler for,
// and ours is not dumpable), and the init's end, which we wait for, ends
// every process in the namespace. The namespace gets its own /proc and its
// own System V and POSIX IPC; /tmp, /var/tmp and /dev/shm are fresh folders
// of one tmpfs of --tmp-size bytes, gone with the job, /tmp being also the
// job's own temporary folder (the -M mount on the profile's TMPDIR), with
// what the program needs of the host's /tmp (the mounts there, the working
// directory, the program, our installation) carried over at the same paths,
// as what it needs of the host's /var/tmp and /dev/shm is.
// Without -N, the network, /proc/net/unix included, stays the host's.
//
// Each -N host:port gives the job a network of its own, made while we are
// root, so that no account can enter it: a loopback, outbound traffic through
// the user-mode network helper pasta (which also forwards the loopback ports
// bound on the host when the job starts, the server's among them), and the
// job's listening sockets bound here in the host's network before the
// namespace exists (not listening yet), handed down from descriptor 4 on in
// the order given. Whatever the job serves on its own loopback, nothing
// outside reaches.
//
// The program runs as the supervisor's child, leading a process group of its
// own: the supervisor passes it the usual stop signals, and when it ends, or
// our parent dies, whatever it left ends too (the namespace's end; when
// unprivileged, its group and any descendant that left the group, which comes
// back to the supervisor as a subreaper), so that nothing the server started
// outlives the server.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <security/pam_appl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libexec/corvel-pam/conversation.h"

namespace {

constexpr int kExitOwn = 125;
constexpr int kExitNotExecutable = 126;
constexpr int kExitNotFound = 127;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

[[noreturn]] void die(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void die(int code, const char* format, ...) {
  std::string line = "cellwarden: ";
  va_list ap;
  va_start(ap, format);
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  line += buf;
  line += "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(code);
}

[[noreturn]] void dieErrno(const char* what) { die(kExitOwn, "%s: %s", what, std::strerror(errno)); }

struct Mount {
  std::string source, target;
  bool readOnly = false;
};

// What a job's /tmp, /var/tmp and /dev/shm hold together when the server
// names no size.
constexpr uint64_t kDefaultTempSize = 2'000'000'000;

struct Options {
  std::string user, group, workDir = "/", pamService;
  bool userns = false, unprivileged = false;
  uint64_t tempSize = kDefaultTempSize;
  std::vector<Mount> mounts;
  std::vector<std::string> listen;  // -N: a network of the job's own
  std::vector<std::string> command;
};

bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

Mount parseMount(const std::string& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = spec.find(':', start);
    parts.push_back(spec.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  bool ok = parts.size() == 2 || (parts.size() == 3 && parts[2] == "ro");
  if (!ok || parts[0].empty() || parts[1].empty() || parts[0][0] != '/' || parts[1][0] != '/')
    die(kExitOwn, "invalid mount \"%s\": want /source:/target or /source:/target:ro", spec.c_str());
  return Mount{parts[0], parts[1], parts.size() == 3};
}

Options parseArgs(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const char* flag) -> std::string {
    if (i + 1 >= argc) die(kExitOwn, "flag %s needs a value", flag);
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-U") o.user = value("-U");
    else if (a == "-G") o.group = value("-G");
    else if (a == "-W") o.workDir = value("-W");
    else if (a == "-M") o.mounts.push_back(parseMount(value("-M")));
    else if (a == "-P") o.pamService = value("-P");
    else if (a == "-N") o.listen.push_back(value("-N"));
    else if (a == "--userns") o.userns = true;
    else if (a == "--unprivileged") o.unprivileged = true;
    else if (a == "--tmp-size") {
      const std::string size = value("--tmp-size");
      if (!allDigits(size) || size.size() > 18 || std::strtoull(size.c_str(), nullptr, 10) == 0)
        die(kExitOwn, "invalid --tmp-size \"%s\": want a byte count above 0", size.c_str());
      o.tempSize = std::strtoull(size.c_str(), nullptr, 10);
    }
    else die(kExitOwn, "unknown option \"%s\"", argv[i]);
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.user.empty()) die(kExitOwn, "-U is required");
  if (o.group.empty()) die(kExitOwn, "-G is required");
  if (o.command.empty()) die(kExitOwn, "no program given after --");
  // Opening a session for another account needs root; running without the
  // session the caller asked for would be a silent downgrade.
  if (!o.pamService.empty() && (o.unprivileged || ::geteuid() != 0))
    die(kExitOwn, "PAM sessions need root (-P %s)", o.pamService.c_str());
  // A mask that is silently not applied would expose what it hides.
  if (o.unprivileged && !o.mounts.empty()) die(kExitOwn, "--unprivileged takes no -M mounts");
  // Only root makes a network no account can enter.
  if (o.unprivileged && !o.listen.empty()) die(kExitOwn, "--unprivileged takes no -N listeners");
  return o;
}

struct Profile {
  std::map<std::string, std::string> environment;
  std::string stdInput;
  uint64_t memoryLimitBytes = 0;
  std::string password;
};

// Appends what fd holds to out; false on a read error (errno tells).
bool readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

Profile parseProfile(const std::string& text) {
  Profile p;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) die(kExitOwn, "cannot read the profile: not a JSON object");
  if (auto pw = doc.find("password"); pw != doc.end() && !pw->is_null()) {
    if (!pw->is_string()) die(kExitOwn, "cannot read the profile: \"password\" is not text");
    p.password = pw->get<std::string>();
  }
  auto config = doc.find("config");
  if (config == doc.end() || config->is_null()) return p;
  if (!config->is_object()) die(kExitOwn, "cannot read the profile: \"config\" is not an object");
  if (auto env = config->find("environment"); env != config->end() && !env->is_null()) {
    if (!env->is_object()) die(kExitOwn, "cannot read the profile: \"environment\" is not an object");
    for (auto& [name, v] : env->items()) {
      if (!v.is_string()) die(kExitOwn, "cannot read the profile: environment value of %s is not text", name.c_str());
      if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        die(kExitOwn, "cannot read the profile: invalid environment name \"%s\"", name.c_str());
      p.environment[name] = v.get<std::string>();
    }
  }
  if (auto in = config->find("stdInput"); in != config->end() && !in->is_null()) {
    if (!in->is_string()) die(kExitOwn, "cannot read the profile: \"stdInput\" is not text");
    p.stdInput = in->get<std::string>();
  }
  if (auto mem = config->find("memoryLimitBytes"); mem != config->end() && !mem->is_null()) {
    if (!mem->is_number() || mem->get<double>() < 0)
      die(kExitOwn, "cannot read the profile: \"memoryLimitBytes\" is not a byte count");
    p.memoryLimitBytes = static_cast<uint64_t>(mem->get<double>());
  }
  return p;
}

struct Account {
  std::string name;
  uid_t uid;
  gid_t primaryGid;
};

Account lookupUser(const std::string& user) {
  struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr && allDigits(user)) pw = ::getpwuid(static_cast<uid_t>(std::strtoul(user.c_str(), nullptr, 10)));
  if (pw == nullptr) die(kExitOwn, "unknown user \"%s\"", user.c_str());
  return Account{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

gid_t lookupGroup(const std::string& group) {
  struct group* gr = ::getgrnam(group.c_str());
  if (gr == nullptr && allDigits(group)) gr = ::getgrgid(static_cast<gid_t>(std::strtoul(group.c_str(), nullptr, 10)));
  if (gr == nullptr) die(kExitOwn, "unknown group \"%s\"", group.c_str());
  return gr->gr_gid;
}

// The account's groups from the group database plus the -G group.
std::vector<gid_t> accountGroups(const Account& a, gid_t group) {
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(a.name.c_str(), a.primaryGid, groups.data(), &n) < 0) groups.resize(static_cast<size_t>(n));
  groups.resize(static_cast<size_t>(n));
  bool have = false;
  for (gid_t g : groups) have = have || g == group;
  if (!have) groups.push_back(group);
  return groups;
}

void applyMounts(const std::vector<Mount>& mounts) {
  if (::unshare(CLONE_NEWNS) != 0) dieErrno("cannot create a mount namespace");
  // Nothing mounted here may reach the host's namespace, and nothing the host
  // mounts later appears in ours.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) dieErrno("cannot make / private");
  // The host's /proc would list every process of the host.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    dieErrno("cannot mount /proc");
  for (const Mount& m : mounts) {
    struct stat st;
    if (::stat(m.source.c_str(), &st) != 0)
      die(kExitOwn, "mount source %s: %s", m.source.c_str(), std::strerror(errno));
    if (::stat(m.target.c_str(), &st) != 0)
      die(kExitOwn, "mount target %s: %s", m.target.c_str(), std::strerror(errno));
    if (::mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      die(kExitOwn, "cannot mount %s on %s: %s", m.source.c_str(), m.target.c_str(), std::strerror(errno));
    if (!m.readOnly) continue;
    // A bind remount sets every per-mount flag, so the ones the source had
    // (nosuid, nodev, noexec) are carried over rather than dropped.
    struct statvfs vfs;
    if (::statvfs(m.target.c_str(), &vfs) != 0) dieErrno("cannot read mount flags");
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    if (::mount(nullptr, m.target.c_str(), nullptr, flags, nullptr) != 0)
      die(kExitOwn, "cannot make %s read-only: %s", m.target.c_str(), std::strerror(errno));
  }
}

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

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

void writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) die(kExitOwn, "cannot open %s: %s", path, std::strerror(errno));
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    die(kExitOwn, "cannot write %s: %s", path, std::strerror(errno));
  ::close(fd);
}

// A user namespace in which the account is itself and nobody else exists.
void enterUserNamespace(uid_t uid, gid_t gid) {
  // The credential change made us undumpable, which hands our /proc files to
  // root; the maps below are written through them.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0) dieErrno("cannot set dumpable");
  if (::unshare(CLONE_NEWUSER) != 0) dieErrno("cannot create a user namespace");
  writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  writeFile("/proc/self/setgroups", "deny\n");
  writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

// Standard input holding exactly text: an anonymous file, so that no writer
// process is needed and any size fits.
void setStdin(const std::string& text) {
  int fd = static_cast<int>(::syscall(SYS_memfd_create, "stdin", MFD_CLOEXEC));
  if (fd < 0) dieErrno("cannot create the standard input");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      dieErrno("cannot write the standard input");
    }
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) dieErrno("cannot rewind the standard input");
  if (::dup2(fd, 0) < 0) dieErrno("cannot set the standard input");
  ::close(fd);
}

// The program's start, prepared before the process that becomes the program
// exists: that process shares our memory until it has replaced itself, so
// it only makes system calls and leaves its failure here for us to report.
struct Launch {
  std::vector<std::string> argStrings, envStrings, candidates;
  std::vector<char*> argv, envp;
  bool searched = false;  // the candidates come from PATH
  sigset_t mask;          // the program's signal mask
  pid_t supervisor = 0;
  int deathSignal = 0;
  // Set by the program's process when it could not run the program.
  const char* failedStep = nullptr;
  bool execFailed = false;
  int error = 0;
};

// Fills l in place: its argv and envp point into its own strings.
void prepareLaunch(Launch& l, const std::vector<std::string>& command, const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) l.envStrings.push_back(k + "=" + v);
  for (auto& s : l.envStrings) l.envp.push_back(s.data());
  l.envp.push_back(nullptr);
  l.argStrings = command;
  for (auto& s : l.argStrings) l.argv.push_back(s.data());
  l.argv.push_back(nullptr);

  const std::string& program = command[0];
  if (program.find('/') != std::string::npos) {
    l.candidates.push_back(program);
    return;
  }
  l.searched = true;
  auto path = env.find("PATH");
  const std::string dirs = path != env.end() ? path->second : kDefaultPath;
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    l.candidates.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
}

// The program's process: its own group, the parent-death signal the server
// asked for, the signal mask we had, then the program. Runs on a stack of
// its own in our memory, until the exec.
int startProgram(void* arg) {
  Launch& l = *static_cast<Launch*>(arg);
  auto fail = [&](const char* step) {
    l.failedStep = step;
    l.error = errno;
    return kExitOwn;
  };
  if (::setpgid(0, 0) != 0) return fail("cannot make a process group");
  if (::prctl(PR_SET_PDEATHSIG, l.deathSignal) != 0) return fail("cannot set the parent-death signal");
  if (::getppid() != l.supervisor) return kExitOwn;
  ::sigprocmask(SIG_SETMASK, &l.mask, nullptr);
  // Of a PATH search, the first refusal other than "not there" is the one
  // reported.
  int refused = 0;
  for (const std::string& candidate : l.candidates) {
    ::execve(candidate.c_str(), l.argv.data(), l.envp.data());
    if (!l.searched) refused = errno;
    else if (errno != ENOENT && errno != ENOTDIR && refused == 0) refused = errno;
  }
  l.execFailed = true;
  l.error = refused;
  return kExitNotFound;
}

// Reports why the program's process did not run the program, as the
// program's own failure would have been.
[[noreturn]] void dieLaunch(const Launch& l) {
  const char* program = l.argStrings[0].c_str();
  if (!l.execFailed) {
    errno = l.error;
    dieErrno(l.failedStep);
  }
  if (!l.searched) {
    die(l.error == ENOENT || l.error == ENOTDIR ? kExitNotFound : kExitNotExecutable, "exec \"%s\": %s", program,
        std::strerror(l.error));
  }
  if (l.error != 0) die(kExitNotExecutable, "exec \"%s\": %s", program, std::strerror(l.error));
  die(kExitNotFound, "exec \"%s\": executable file not found in PATH", program);
}

// Signals a stopping server sends to a job, passed on to the program. Our own
// parent-death signal is one of them: it is told apart by our parent having
// changed.
constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};
constexpr int kParentDeathSignal = SIGTERM;

// Our children still alive or unreaped. The kernel lists them for our task
// (single-threaded, so the process's own id names it); without that list,
// the parent field of every /proc/PID/stat tells.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  char path[300];  // room for any directory entry name
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(self));
  if (int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::string text;
    const bool read = readAll(fd, text);
    ::close(fd);
    if (read) {
      char* end = nullptr;
      for (const char* p = text.c_str();; p = end) {
        const long pid = std::strtol(p, &end, 10);
        if (end == p) return out;
        out.push_back(static_cast<pid_t>(pid));
      }
    }
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (struct dirent* e = ::readdir(proc)) {
    if (!allDigits(e->d_name)) continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "PID (COMM) STATE PPID ...": the command may hold spaces and ')'.
    const char* close = std::strrchr(buf, ')');
    int ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %*c %d", &ppid) == 1 && ppid == self) {
      out.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    }
  }
  ::closedir(proc);
  return out;
}

// Waits up to 5 ms for a child's end; false when none ended.
bool awaitChildEnd() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const struct timespec wait = {0, 5'000'000};
  return ::sigtimedwait(&chld, nullptr, &wait) == SIGCHLD;
}

// Kills the program's group and every descendant, until we have no child
// left: as a subreaper we get back each descendant whose parent dies, before
// that death is reported, so no child means no descendant. Our children are
// only looked for once the group is gone, or its end stalls, since what most
// programs leave is in their group.
void endTree(pid_t group) {
  for (bool stalled = false;;) {
    const bool groupLeft = ::kill(-group, SIGKILL) == 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return;
    if (!groupLeft || stalled) {
      for (pid_t pid : children()) ::kill(pid, SIGKILL);
    }
    stalled = !awaitChildEnd();
  }
}

// Ends this process as the program ended: its exit code, or its signal.
[[noreturn]] void exitAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

sigset_t handledSignals() {
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&handled, sig);
  return handled;
}

// Closes every descriptor from first up but keep.
void closeFrom(unsigned first, int keep) {
  const unsigned k = keep < 0 ? 0 : static_cast<unsigned>(keep);
  if (keep < 0 || k < first) {
    ::syscall(SYS_close_range, first, ~0u, 0u);
    return;
  }
  if (k > first) ::syscall(SYS_close_range, first, k - 1, 0u);
  ::syscall(SYS_close_range, k + 1, ~0u, 0u);
}

// Starts the program as our child and supervises it until it ends, with the
// stop signals blocked and programMask as the program's mask. As a process
// namespace's init (initLink >= 0) our end ends what the program left, and
// the program's status goes to the root process outside over initLink;
// otherwise we subreap and kill what it left ourselves.
[[noreturn]] void supervise(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
                            pid_t parent, int deathSignal, sigset_t programMask, int initLink) {
  sigset_t handled = handledSignals();
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) dieErrno("cannot block signals");
  if (initLink < 0) {
    // A descendant that leaves the program's group still comes back to us
    // when its parent dies.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) dieErrno("cannot become a subreaper");
    // The credential changes cleared the parent-death signal. Ours is one we
    // handle, so that the program's tree goes before we do; the program gets
    // the one the server asked for.
    if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) dieErrno("cannot set the parent-death signal");
    if (::getppid() != parent) ::_exit(kExitOwn);
  }

  Launch launch;
  prepareLaunch(launch, command, env);
  launch.mask = programMask;
  launch.supervisor = ::getpid();
  launch.deathSignal = deathSignal;
  // Sharing our memory, with us stopped until its exec, the program's process
  // costs no copy of our pages; it has made its group before we go on.
  alignas(64) static char stack[64 * 1024];
  const pid_t program = ::clone(startProgram, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
  if (program < 0) dieErrno("cannot start the program");
  if (launch.failedStep != nullptr || launch.execFailed) {
    ::waitpid(program, nullptr, 0);
    dieLaunch(launch);
  }
  // The program has its own copies; ours would keep its input and the
  // server's pipes open after it ended.
  ::close(0);
  ::close(1);
  closeFrom(3, initLink);

  // The temporary space is looked at once a second, and at the end.
  const struct timespec second = {1, 0};
  for (;;) {
    siginfo_t info;
    const int sig = ::sigtimedwait(&handled, &info, gTempWatch != nullptr ? &second : nullptr);
    if (sig < 0) {
      if (errno == EAGAIN) noticeFullTemp();
      continue;
    }
    if (sig == SIGCHLD) {
      int status = 0;
      for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        if (pid != program) continue;
        if (initLink >= 0) {
          noticeFullTemp();
          // The kernel ends and reaps the rest of the namespace before our
          // end is reported; a signal to ourselves would be ignored.
          (void)!::write(initLink, &status, sizeof status);
          ::_exit(0);
        }
        endTree(program);
        exitAs(status);
      }
      continue;
    }
    if (initLink < 0 && ::getppid() != parent) {
      endTree(program);
      ::_exit(kExitOwn);
    }
    ::kill(program, sig);
  }
}

void wipe(std::string& s) {
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// The PAM library, loaded for -P only: linked in, it and the two libraries
// it needs cost every start more than a third of a bare program's start.
struct PamLibrary {
  decltype(&::pam_start) start;
  decltype(&::pam_authenticate) authenticate;
  decltype(&::pam_setcred) setcred;
  decltype(&::pam_open_session) openSession;
  decltype(&::pam_close_session) closeSession;
  decltype(&::pam_end) end;
  decltype(&::pam_strerror) strerror;
  decltype(&::pam_getenvlist) getenvlist;
};

// F names the function's type only, so nothing here refers to the library.
template <typename F>
F* pamSymbol(void* handle, const char* name) {
  void* f = ::dlsym(handle, name);
  if (f == nullptr) die(kExitOwn, "cannot load the PAM library: %s", ::dlerror());
  return reinterpret_cast<F*>(f);
}

const PamLibrary& pam() {
  static const PamLibrary library = [] {
    // Global, as a linked library is, for modules that use its functions
    // without naming it.
    void* handle = ::dlopen("libpam.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) die(kExitOwn, "cannot load the PAM library: %s", ::dlerror());
    return PamLibrary{pamSymbol<decltype(::pam_start)>(handle, "pam_start"),
                      pamSymbol<decltype(::pam_authenticate)>(handle, "pam_authenticate"),
                      pamSymbol<decltype(::pam_setcred)>(handle, "pam_setcred"),
                      pamSymbol<decltype(::pam_open_session)>(handle, "pam_open_session"),
                      pamSymbol<decltype(::pam_close_session)>(handle, "pam_close_session"),
                      pamSymbol<decltype(::pam_end)>(handle, "pam_end"),
                      pamSymbol<decltype(::pam_strerror)>(handle, "pam_strerror"),
                      pamSymbol<decltype(::pam_getenvlist)>(handle, "pam_getenvlist")};
  }();
  return library;
}

// What the PAM session's conversation answers; it lives as long as we hold
// the session, since closing it may converse too.
halyard::pamconv::Answers sessionAnswers{"", "", 0};

[[noreturn]] void pamDie(pam_handle_t* handle, int rc, const char* step, const Options& o, const Account& a) {
  const std::string reason = pam().strerror(handle, rc);
  pam().end(handle, rc);
  die(kExitOwn, "%s of %s with PAM service %s failed: %s", step, a.name.c_str(), o.pamService.c_str(),
      reason.c_str());
}

// Opens the account's session while we are root, after proving the password
// when the profile has one, and adds the session's variables to env where
// the profile has not named them.
pam_handle_t* openSession(const Options& o, const Account& a, std::string& password,
                          std::map<std::string, std::string>& env) {
  sessionAnswers = {a.name.c_str(), password.c_str(), password.size()};
  pam_conv conv{halyard::pamconv::Converse, &sessionAnswers};
  pam_handle_t* handle = nullptr;
  int rc = pam().start(o.pamService.c_str(), a.name.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS)
    die(kExitOwn, "cannot start PAM service %s: %s", o.pamService.c_str(), pam().strerror(handle, rc));
  if (!password.empty() && (rc = pam().authenticate(handle, 0)) != PAM_SUCCESS)
    pamDie(handle, rc, "authentication", o, a);
  if ((rc = pam().setcred(handle, PAM_ESTABLISH_CRED)) != PAM_SUCCESS) pamDie(handle, rc, "establishing credentials", o, a);
  if ((rc = pam().openSession(handle, 0)) != PAM_SUCCESS) {
    pam().setcred(handle, PAM_DELETE_CRED);
    pamDie(handle, rc, "opening the session", o, a);
  }
  wipe(password);
  sessionAnswers = {a.name.c_str(), "", 0};
  if (char** list = pam().getenvlist(handle)) {
    for (char** e = list; *e != nullptr; ++e) {
      std::string entry = *e;
      ::explicit_bzero(*e, entry.size());
      std::free(*e);
      const size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    std::free(list);
  }
  return handle;
}

void closeSession(pam_handle_t* handle) {
  int rc = pam().closeSession(handle, 0);
  if (rc != PAM_SUCCESS) {
    std::string line = std::string("cellwarden: closing the PAM session failed: ") + pam().strerror(handle, rc) + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  pam().setcred(handle, PAM_DELETE_CRED);
  pam().end(handle, rc);
}

// --- the job's own network (-N) ---------------------------------------------

// host:port as given to -N ("[::1]:80", ":80" for every address), bound in
// the host's network: not listening, so that a connection is refused until
// the job is ready to take it.
int bindListener(const std::string& spec) {
  const size_t colon = spec.rfind(':');
  if (colon == std::string::npos || colon + 1 == spec.size())
    die(kExitOwn, "invalid listener \"%s\": want host:port", spec.c_str());
  std::string host = spec.substr(0, colon);
  const std::string port = spec.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  struct addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    die(kExitOwn, "invalid listener \"%s\": %s", spec.c_str(), ::gai_strerror(rc));
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) dieErrno("cannot make a listener");
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  const int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (bound != 0) die(kExitOwn, "cannot bind %s: %s", spec.c_str(), std::strerror(errno));
  return fd;
}

// In the namespace's init: the listeners on 4, 5, ... in order, every other
// descriptor from 4 on closed but the link, whose new number is returned.
int placeListeners(const std::vector<int>& listeners, int link) {
  const int first = 4, past = first + static_cast<int>(listeners.size());
  // Lifted above the targets first, so that none is overwritten by another.
  const int newLink = ::fcntl(link, F_DUPFD_CLOEXEC, past);
  if (newLink < 0) dieErrno("cannot move the init's link");
  std::vector<int> lifted;
  for (int fd : listeners) {
    lifted.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, past));
    if (lifted.back() < 0) dieErrno("cannot move a listener");
  }
  for (size_t i = 0; i < lifted.size(); ++i) {
    if (::dup2(lifted[i], first + static_cast<int>(i)) < 0) dieErrno("cannot hand a listener down");
  }
  closeFrom(static_cast<unsigned>(past), newLink);
  return newLink;
}

// A new network namespace has its loopback down.
void loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) dieErrno("cannot configure the loopback");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) dieErrno("cannot read the loopback's flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) dieErrno("cannot bring the loopback up");
  ::close(s);
}

// Waits up to two seconds for the network helper's default route, so that
// the program's first connection goes out; without one the job keeps its
// loopback alone.
void awaitRoute() {
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::open("/proc/self/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    const bool read = readAll(fd, text);
    ::close(fd);
    // Destination 00000000 on any interface.
    if (read && text.find("\t00000000\t") != std::string::npos) return;
    const struct timespec ms = {0, 1'000'000};
    ::nanosleep(&ms, nullptr);
  }
  const char line[] = "cellwarden: the job's network has no route outside: only its loopback works\n";
  (void)!::write(2, line, sizeof line - 1);
}

const char* networkHelperPath() {
  for (const char* p : {"/usr/bin/pasta", "/usr/sbin/pasta", "/bin/pasta"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Runs pasta for the network open on ns, until SIGTERM or pasta's end.
[[noreturn]] void runNetworkHelper(const char* pasta, int ns, int ready) {
  const pid_t pid = ::fork();
  if (pid < 0) ::_exit(kExitOwn);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // It refuses to start with SIGPIPE already ignored, as a caller of ours
    // may have left it.
    ::signal(SIGPIPE, SIG_DFL);
    // dup2 onto itself would keep its close-on-exec flag.
    if (ns == 3 ? ::fcntl(ns, F_SETFD, 0) != 0 : ::dup2(ns, 3) < 0) ::_exit(kExitOwn);
    if (ready == 4 ? ::fcntl(ready, F_SETFD, 0) != 0 : ::dup2(ready, 4) < 0) ::_exit(kExitOwn);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0), ::dup2(null, 1);
    closeFrom(5, -1);
    // Its id goes to the pid file once its forwarded ports listen in the
    // namespace, after the route the init waits for: the pipe tells when.
    const char* argv[] = {pasta, "--foreground", "--quiet", "--runas", "0:0", "--config-net",
                          "--tcp-ports", "none", "--udp-ports", "none", "--tcp-ns", "auto", "--udp-ns", "auto",
                          "--pid", "/proc/self/fd/4", "--netns", "/proc/self/fd/3", nullptr};
    char* envp[] = {nullptr};
    ::execve(pasta, const_cast<char**>(argv), envp);
    ::_exit(kExitNotExecutable);
  }
  ::close(ns);
  ::close(ready);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  for (;;) {
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig == SIGCHLD && ::waitpid(pid, nullptr, WNOHANG) != pid) continue;
    if (sig == SIGTERM) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (sig == SIGTERM || sig == SIGCHLD) ::_exit(0);
  }
}

// Starts pasta, as root outside the namespace, for the network of init:
// outbound TCP, UDP and ICMP through the host's sockets, the host's loopback
// ports bound now forwarded from the namespace's loopback, and nothing
// forwarded in. It stays root without capabilities (its own choice, nobody,
// could be the run-as account). It re-executes itself, which clears a
// parent-death signal, so a guard process of ours holds it and ends it when
// we end, however we end. The guard's id; -1 when pasta cannot start.
pid_t startNetworkHelper(pid_t init) {
  const char* pasta = networkHelperPath();
  if (pasta == nullptr) {
    const char line[] = "cellwarden: pasta is not installed: the job's network has only its loopback\n";
    (void)!::write(2, line, sizeof line - 1);
    return -1;
  }
  const std::string nsPath = "/proc/" + std::to_string(init) + "/ns/net";
  // Opened here with our privileges: pasta drops them before it opens a path.
  const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) dieErrno("cannot open the job's network");
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) dieErrno("cannot start pasta");
  const pid_t self = ::getpid();
  const pid_t guard = ::fork();
  if (guard < 0) dieErrno("cannot start pasta");
  if (guard == 0) {
    // The stop signals stay blocked, as they are here: SIGTERM is waited for.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != self) ::_exit(0);
    ::close(ready[0]);
    runNetworkHelper(pasta, ns, ready[1]);
  }
  ::close(ns);
  ::close(ready[1]);
  // Until pasta writes its id, or ends; a job started before its ports are
  // forwarded would find the server's own refused.
  struct pollfd pfd = {ready[0], POLLIN, 0};
  for (int waited = 0; waited < 10000 && ::poll(&pfd, 1, 100) == 0; waited += 100) {
  }
  ::close(ready[0]);
  return guard;
}

// What the namespace's init needs, all looked up before it exists (the
// account database may load libraries).
struct Job {
  const Options& opts;
  Profile& profile;
  uid_t uid;
  gid_t group;
  std::vector<gid_t> groups;
  int deathSignal;
  sigset_t programMask;
  std::vector<int> listeners;  // with -N, bound in the host's network
};

// The namespace's init: its mounts, the account, then the supervisor of the
// program. The root process outside holds the other end of link: its end
// hangs the link up, and the program's status goes back over it.
[[noreturn]] void runInit(Job& j, int link) {
  if (!j.opts.listen.empty()) {
    loopbackUp();
    // The root process outside says whether the network helper runs.
    char helper = 0;
    if (::read(link, &helper, 1) != 1) ::_exit(kExitOwn);
    if (helper == '1') awaitRoute();
    link = placeListeners(j.listeners, link);
  }
  applyMounts(j.opts.mounts);
  privateTemporaryFolders(j.opts.mounts, j.profile.environment, j.opts.workDir, j.opts.command[0], j.opts.tempSize);
  if (j.profile.memoryLimitBytes > 0) {
    struct rlimit lim = {j.profile.memoryLimitBytes, j.profile.memoryLimitBytes};
    if (::setrlimit(RLIMIT_DATA, &lim) != 0) dieErrno("cannot set the memory limit");
  }
  setStdin(j.profile.stdInput);
  if (::setgroups(j.groups.size(), j.groups.data()) != 0) dieErrno("cannot set groups");
  if (::setresgid(j.group, j.group, j.group) != 0) dieErrno("cannot set group");
  if (::setresuid(j.uid, j.uid, j.uid) != 0) dieErrno("cannot set user");
  if (::getuid() != j.uid || ::geteuid() != j.uid) die(kExitOwn, "user change did not hold");
  if (j.opts.userns) enterUserNamespace(j.uid, j.group);
  // The program runs as the same account: undumpable, we cannot be traced
  // by it, nor our memory read.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) dieErrno("cannot set undumpable");
  if (::chdir(j.opts.workDir.c_str()) != 0)
    die(kExitOwn, "cannot enter working directory %s: %s", j.opts.workDir.c_str(), std::strerror(errno));
  if (j.opts.listen.empty()) closeFrom(4, link);
  // Sent from outside the namespace, this one reaches an init.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) dieErrno("cannot set the parent-death signal");
  struct pollfd hup = {link, POLLIN, 0};
  if (::poll(&hup, 1, 0) != 0) ::_exit(kExitOwn);
  supervise(j.opts.command, j.profile.environment, 0, j.deathSignal, j.programMask, link);
}

// Starts the namespace's init and stays root outside it: passes it the stop
// signals, waits for its end (which comes after every process in the
// namespace has ended), closes the PAM session and ends as the program ended.
[[noreturn]] void runIsolated(Job& j, pam_handle_t* session, pid_t parent) {
  sigset_t handled = handledSignals();
  if (::sigprocmask(SIG_BLOCK, &handled, &j.programMask) != 0) dieErrno("cannot block signals");
  // A signal the server asked for on its own end may be one we pass on.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) dieErrno("cannot set the parent-death signal");
  if (::getppid() != parent) ::_exit(kExitOwn);
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) dieErrno("cannot create the init's link");
  // Only the init goes into the new namespaces: the PAM modules' helpers
  // that we start later stay in ours. Its memory is a copy of ours.
  struct Start {
    Job& job;
    int ours, its;
  } start{j, link[0], link[1]};
  auto initMain = [](void* arg) -> int {
    Start& s = *static_cast<Start*>(arg);
    ::close(s.ours);
    runInit(s.job, s.its);
  };
  alignas(64) static char stack[256 * 1024];
  const bool network = !j.opts.listen.empty();
  const pid_t init = ::clone(initMain, stack + sizeof stack,
                             CLONE_NEWPID | CLONE_NEWIPC | (network ? CLONE_NEWNET : 0) | SIGCHLD, &start);
  if (init < 0) dieErrno("cannot start the namespace's init");
  ::close(link[1]);
  for (int fd : j.listeners) ::close(fd);
  pid_t helper = network ? startNetworkHelper(init) : -1;
  if (network && ::write(link[0], helper > 0 ? "1" : "0", 1) != 1) dieErrno("cannot tell the init");
  // The init has its own copies; ours would keep the program's input and
  // the server's descriptors open past its end.
  ::close(0);
  ::close(1);
  closeFrom(3, link[0]);
  int initStatus = 0;
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&handled, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) {
      ::kill(init, sig);
      continue;
    }
    // Reaped here, its id is never signalled once another process may hold it.
    if (helper > 0 && ::waitpid(helper, nullptr, WNOHANG) == helper) helper = -1;
    if (::waitpid(init, &initStatus, WNOHANG) == init) break;
  }
  if (helper > 0 && ::kill(helper, SIGTERM) == 0) ::waitpid(helper, nullptr, 0);
  int status = initStatus;
  int reported = 0;
  if (WIFEXITED(initStatus) && WEXITSTATUS(initStatus) == 0 &&
      ::read(link[0], &reported, sizeof reported) == static_cast<ssize_t>(sizeof reported)) {
    status = reported;
  }
  if (session != nullptr) closeSession(session);
  exitAs(status);
}

}  // namespace

int main(int argc, char** argv) {
  pid_t parent = ::getppid();
  int deathSignal = 0;
  if (::prctl(PR_GET_PDEATHSIG, &deathSignal) != 0 || deathSignal == 0) deathSignal = SIGKILL;

  Options opts = parseArgs(argc, argv);
  std::string profileText;
  if (!readAll(0, profileText)) dieErrno("cannot read the profile");
  Profile profile = parseProfile(profileText);
  wipe(profileText);

  Account account = lookupUser(opts.user);
  // Any name for uid 0 is root.
  if (account.uid == 0) die(kExitOwn, "refusing to run as uid 0 (user \"%s\")", opts.user.c_str());
  gid_t group = lookupGroup(opts.group);

  bool root = ::geteuid() == 0;
  if (!root && !(opts.unprivileged && account.uid == ::getuid()))
    die(kExitOwn, "must run as root to run as \"%s\"", opts.user.c_str());

  pam_handle_t* session = nullptr;
  if (!opts.pamService.empty()) session = openSession(opts, account, profile.password, profile.environment);
  wipe(profile.password);

  if (!opts.unprivileged) {
    Job job{opts, profile, account.uid, group, accountGroups(account, group), deathSignal, {}, {}};
    for (const std::string& spec : opts.listen) job.listeners.push_back(bindListener(spec));
    runIsolated(job, session, parent);
  }

  if (profile.memoryLimitBytes > 0) {
    struct rlimit lim = {profile.memoryLimitBytes, profile.memoryLimitBytes};
    if (::setrlimit(RLIMIT_DATA, &lim) != 0) dieErrno("cannot set the memory limit");
  }
  setStdin(profile.stdInput);

  if (root) {
    std::vector<gid_t> groups = accountGroups(account, group);
    if (::setgroups(groups.size(), groups.data()) != 0) dieErrno("cannot set groups");
    if (::setresgid(group, group, group) != 0) dieErrno("cannot set group");
    if (::setresuid(account.uid, account.uid, account.uid) != 0) dieErrno("cannot set user");
    if (::getuid() != account.uid || ::geteuid() != account.uid) die(kExitOwn, "user change did not hold");
  }
  if (opts.userns) enterUserNamespace(account.uid, group);

  if (::chdir(opts.workDir.c_str()) != 0)
    die(kExitOwn, "cannot enter working directory %s: %s", opts.workDir.c_str(), std::strerror(errno));
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) dieErrno("cannot close descriptors");

  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  supervise(opts.command, profile.environment, parent, deathSignal, mask, -1);
}
