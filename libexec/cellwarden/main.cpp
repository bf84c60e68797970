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
// every process in the namespace. The namespace gets its own /proc, its own
// System V and POSIX IPC (and /dev/mqueue where the host mounts one), and
// fresh /tmp, /var/tmp and /dev/shm (temp_space.cpp). Its processes run in a
// user namespace that root owns, in which the account and its groups are
// themselves: the account's processes outside the job cannot trace them,
// read their memory or environment, or enter their root. They hold no
// capability and gain none (no-new-privileges). Without -N, the network,
// /proc/net/unix included, stays the host's.
//
// Each -N host:port gives the job a network of its own (network.cpp): its
// listening sockets are bound here in the host's network before the job
// starts (not listening yet) and handed down from descriptor 4 on in the
// order given; what the job serves on its own loopback, nothing outside
// reaches. The network is owned by a user namespace of its own whose only
// account is a uid of no one's, under a guard process that ends everything
// of it when it ends: pasta carries traffic to other hosts and to this
// host's own addresses, and the guard forwards the job's loopback TCP ports
// to the host's (those opened later within a second).
//
// The program runs as the supervisor's child, leading a process group of its
// own: the supervisor passes it the usual stop signals, and when it ends, or
// our parent dies, whatever it left ends too (the namespace's end; when
// unprivileged, its group and any descendant that left the group, which comes
// back to the supervisor as a subreaper), so that nothing the server started

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "libexec/cellwarden/common.h"
#include "libexec/cellwarden/identity.h"
#include "libexec/cellwarden/mounts.h"
#include "libexec/cellwarden/network.h"
#include "libexec/cellwarden/pam_session.h"
#include "libexec/cellwarden/supervise.h"
#include "libexec/cellwarden/temp_space.h"

namespace cellwarden {
namespace {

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
  int network = -1;            // with -N, the job's network namespace
};

// The namespace's init, started as root: the job's network, its mounts, a
// user namespace that root owns (so that the account's processes outside
// the job cannot trace or read any process in it), the account without any
// capability, then the supervisor of the program. The root process outside
// holds the other end of link: its end hangs the link up, and the program's
// status goes back over it.
[[noreturn]] void runInit(Job& j, int link) {
  if (!j.opts.listen.empty()) {
    if (j.network >= 0 && ::setns(j.network, CLONE_NEWNET) != 0) dieErrno("cannot enter the job's network");
    // Without one made for it, a network of its own has only its loopback,
    // which is down until brought up.
    if (j.network < 0) {
      if (::unshare(CLONE_NEWNET) != 0) dieErrno("cannot make the job's network");
      loopbackUp();
    }
    link = placeListeners(j.listeners, link);
  }
  applyMounts(j.opts.mounts);
  privateTemporaryFolders(j.opts.mounts, j.profile.environment, j.opts.workDir, j.opts.command[0], j.opts.tempSize);
  freshMessageQueues();
  if (j.profile.memoryLimitBytes > 0) {
    struct rlimit lim = {j.profile.memoryLimitBytes, j.profile.memoryLimitBytes};
    if (::setrlimit(RLIMIT_DATA, &lim) != 0) dieErrno("cannot set the memory limit");
  }
  setStdin(j.profile.stdInput);
  const bool ownUserNamespace = enterJobUserNamespace(link);
  if (!ownUserNamespace) {
    const char line[] = "cellwarden: user namespaces are off on this host: processes of the account outside "
                        "the job can trace this one\n";
    (void)!::write(2, line, sizeof line - 1);
  }
  becomeAccount(j.uid, j.group, j.groups);
  if (ownUserNamespace) dropCapabilities();
  noNewPrivileges();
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

// Starts the job's network and the namespace's init and stays root outside
// them: passes the init the stop signals, waits for its end (which comes
// after every process in the namespace has ended), ends the network, closes
// the PAM session and ends as the program ended.
[[noreturn]] void runIsolated(Job& j, pam_handle* session, pid_t parent) {
  sigset_t handled = handledSignals();
  if (::sigprocmask(SIG_BLOCK, &handled, &j.programMask) != 0) dieErrno("cannot block signals");
  // A signal the server asked for on its own end may be one we pass on.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) dieErrno("cannot set the parent-death signal");
  if (::getppid() != parent) ::_exit(kExitOwn);
  JobNetwork network;
  if (!j.opts.listen.empty()) network = startJobNetwork();
  j.network = network.ns;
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
  const pid_t init = ::clone(initMain, stack + sizeof stack, CLONE_NEWPID | CLONE_NEWIPC | SIGCHLD, &start);
  if (init < 0) dieErrno("cannot start the namespace's init");
  ::close(link[1]);
  for (int fd : j.listeners) ::close(fd);
  if (network.ns >= 0) ::close(network.ns);
  mapJobUserNamespace(link[0], init, j.uid, j.groups);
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
    // Reaped here, its id is never signalled once another process may hold
    // it. The job goes on without the network's guard, with its loopback.
    if (network.guard > 0 && ::waitpid(network.guard, nullptr, WNOHANG) == network.guard) network.guard = -1;
    if (::waitpid(init, &initStatus, WNOHANG) == init) break;
  }
  if (network.guard > 0 && ::kill(network.guard, SIGKILL) == 0) ::waitpid(network.guard, nullptr, 0);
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
}  // namespace cellwarden

int main(int argc, char** argv) {
  using namespace cellwarden;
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

  pam_handle* session = nullptr;
  if (!opts.pamService.empty()) session = openSession(opts.pamService, account.name, profile.password, profile.environment);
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

  if (root) becomeAccount(account.uid, group, accountGroups(account, group));
  if (opts.userns) enterUserNamespace(account.uid, group);
  noNewPrivileges();

  if (::chdir(opts.workDir.c_str()) != 0)
    die(kExitOwn, "cannot enter working directory %s: %s", opts.workDir.c_str(), std::strerror(errno));
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) dieErrno("cannot close descriptors");

  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  supervise(opts.command, profile.environment, parent, deathSignal, mask, -1);
}

