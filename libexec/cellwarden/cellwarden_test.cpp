// The real helper, run as root from a temporary installation root that the
// run-as account can reach, with nobody/nogroup as the account.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <netinet/in.h>
#include <sched.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/providers/pam/testing/pam_fixture.h"
#include "job/local_process.h"
#include "util/exit_status.h"
#include "util/spawn.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"

namespace {

using namespace halyard;
using namespace std::chrono_literals;
using util::testing::ReadFile;
using util::testing::TempDir;
using util::testing::WriteFile;

// A code of -1 means that the helper could not be started.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Returns at end of file, which comes only when every copy of the write end is closed. A process
// that kept one would hold the caller here, so a return also tells that none is left.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The object the helper reads on its standard input. A test fills in the environment, the input
// and the memory limit; a limit of 0 leaves memory unbounded, as MemoryLimitHolds shows with its
// second run.
nlohmann::json profile(nlohmann::json env = nlohmann::json::object(), std::string in = "", double mem = 0) {
  return {{"context", {{"username", ""}, {"project", ""}, {"id", ""}}},
          {"password", ""},
          {"executablePath", ""},
          {"config",
           {{"args", nlohmann::json::array()},
            {"environment", env},
            {"stdInput", in},
            {"stdStreamBehavior", 2},
            {"memoryLimitBytes", mem}}}};
}

// Gives each test an installation of its own with a copy of the helper in ext/, and a run function
// that feeds it a profile and gathers its status and both outputs. Tests that need to watch or
// kill the helper while it runs spawn it themselves.
class Cellwarden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox helper needs root";
    // The helper may refuse before reading its profile.
    ::signal(SIGPIPE, SIG_IGN);
    // The tests run their programs as this account and group, so without them there is nothing to
    // test.
    if (::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr) GTEST_SKIP() << "no nobody account";
    ::chmod(root_.path().c_str(), 0755);
    std::filesystem::create_directories(root_ / "ext");
    std::filesystem::copy_file(HALYARD_CELLWARDEN_BINARY, helper());
    ::chmod(helper().c_str(), 0755);
  }

  std::string helper() const { return root_ / "ext/cellwarden"; }

  // Runs the helper with options, "--" and command; extra become descriptors 3 and up.
  Outcome run(const std::vector<std::string>& options, const std::vector<std::string>& command,
              const std::string& profileText, std::vector<int> extra = {}) {
    util::Command cmd;
    cmd.path = helper();
    cmd.args = {helper()};
    cmd.args.insert(cmd.args.end(), options.begin(), options.end());
    cmd.args.push_back("--");
    cmd.args.insert(cmd.args.end(), command.begin(), command.end());
    // SERVER_SECRET stands for what the server's own environment holds; a test that lists the
    // program's environment would show it if it were passed on.
    cmd.env = {"PATH=/usr/bin:/bin", "SERVER_SECRET=hidden"};
    // Close-on-exec keeps the far ends out of the helper. If it inherited in[1], its input would
    // not reach end of file.
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // The first three become standard input, output and error. This process closes its copies
    // right after the spawn, or the drains below would wait for themselves.
    util::SpawnFiles files{in[0], out[1], err[1], extra};
    auto pid = util::Spawn(cmd, files);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_TRUE(pid.has_value());
    // Written from its own thread, since a profile larger than the pipe's buffer blocks until the
    // helper reads it, and the helper may be blocked on its output meanwhile.
    std::thread writer([&] {
      (void)!::write(in[1], profileText.data(), profileText.size());
      ::close(in[1]);
    });
    Outcome o;
    // Both outputs are read at the same time. Read one after the other, a program filling the
    // second pipe would stall and the first would not end.
    std::thread errReader([&] { o.err = drain(err[0]); });
    o.out = drain(out[0]);
    errReader.join();
    writer.join();
    ::close(out[0]);
    ::close(err[0]);
    if (pid) {
      Status st = util::Wait(*pid);
      // An ended helper gives 0 or the code taken from the wait error; without a process the -1
      // stays.
      o.code = st ? 0 : util::ExitCodeFromError(st).first;
    }
    return o;
  }

  Outcome run(const std::vector<std::string>& options, const std::vector<std::string>& command,
              const nlohmann::json& p = profile(), std::vector<int> extra = {}) {
    return run(options, command, p.dump(), std::move(extra));
  }

  TempDir root_;
};

const std::vector<std::string> kNobody = {"-U", "nobody", "-G", "nogroup"};

// Takes the first list by value, so kNobody itself is not changed by adding options.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Cellwarden, RunsAsTheAccountWithExactlyTheProfilesEnvironmentAndInput) {
  std::string big(300000, 'x');  // beyond a pipe's buffer: no writer is needed
  auto p = profile({{"ZED", "last"}, {"A", "first"}, {"PATH", "/usr/bin:/bin"}}, "line one\n" + big);
  // The profile's keys come out in alphabetical order because the JSON object keeps them sorted,
  // not in the order written above. The exact match also rules out SERVER_SECRET.
  Outcome env = run(kNobody, {"env"}, p);
  EXPECT_EQ(env.code, 0) << env.err;
  EXPECT_EQ(env.out, "A=first\nPATH=/usr/bin:/bin\nZED=last\n");

  // head reads ahead in blocks and then seeks back to the end of its line. The full count of
  // 300000 for wc thus depends on an input that can be rewound; from a pipe, part of it would be
  // lost. id -G must show one group, so no supplementary group of root's is left.
  Outcome o = run(with(kNobody, {"-W", "/tmp"}), {"/bin/sh", "-c", "head -n1; wc -c; id -u; id -g; id -G; pwd"}, p);
  EXPECT_EQ(o.code, 0) << o.err;
  std::string gid = std::to_string(::getgrnam("nogroup")->gr_gid);
  EXPECT_EQ(o.out, "line one\n300000\n" + std::to_string(::getpwnam("nobody")->pw_uid) + "\n" + gid + "\n" + gid +
                       "\n/tmp\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(Cellwarden, MasksHideReadOnlyRefusesWritesAndOthersStayWritable) {
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  WriteFile(d / "secret/key", "server key");
  std::filesystem::create_directories(d / "empty");
  WriteFile(d / "shared/f", "shared");
  std::filesystem::create_directories(d / "ro");
  std::filesystem::create_directories(d / "rw");
  // The account owns the shared folder, so a refused write under ro can only come from the mount
  // being read-only, not from file permissions.
  struct passwd* nobody = ::getpwnam("nobody");
  ::chown((d / "shared").c_str(), nobody->pw_uid, 0);
  ::chown((d / "rw").c_str(), nobody->pw_uid, 0);
  std::string script = "cd " + d.path() +
                       "; echo \"secret:$(ls -A secret)\"; cat ro/f; echo; "
                       "touch ro/new 2>/dev/null && echo ro-writable || echo ro-refused; "
                       "touch rw/new && echo rw-ok";
  // Three mounts: an empty folder over secret, and the shared folder twice, once read-only and
  // once writable.
  Outcome o = run(with(kNobody, {"-M", d / "empty" + ":" + d / "secret:ro", "-M", d / "shared:" + d / "ro:ro", "-M",
                                 d / "shared:" + d / "rw"}),
                  {"/bin/sh", "-c", script});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "secret:\nshared\nro-refused\nrw-ok\n");
  // The mounts lived only in the helper's namespace.
  EXPECT_EQ(ReadFile(d / "secret/key"), "server key");
  // rw and shared are the same folder inside the job, so the file touched in one appears in the
  // other on the host.
  EXPECT_TRUE(std::filesystem::exists(d / "shared/new"));
}

TEST_F(Cellwarden, KeepsDescriptorThreeAndClosesFourAndUp) {
  int sp[2], extra[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
  // sp[1] arrives as descriptor 3 and extra[1] as 4. The listing is of the shell's descriptors
  // through $$, since ls has another one open for the folder it reads.
  Outcome o = run(kNobody, {"/bin/sh", "-c", "echo pid-line >&3; ls /proc/$$/fd"}, profile(), {sp[1], extra[1]});
  ::close(sp[1]);
  ::close(extra[1]);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "0\n1\n2\n3\n");
  EXPECT_EQ(drain(sp[0]), "pid-line\n");
  // Nothing was written, and end of file shows that no process kept the pipe open.
  EXPECT_EQ(drain(extra[0]), "");
  ::close(sp[0]);
  ::close(extra[0]);
}

// A TCP listener on the host's loopback that answers each connection with
// one line; its port.
int lineServer(int& fd) {
  // The descriptor goes out through fd, and the caller closes it. Only binding and listening
  // happen here; accepting and answering are up to the caller.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port was left at 0, so the kernel picks a free one and getsockname tells which. A returned
  // 0 means that binding or listening failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 8) != 0) return 0;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// The kernel completes the connection for a listening socket without anyone accepting it, so this
// tells a listening port from one that is merely bound.
bool connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// With -N the job has a network of its own: its listeners come bound in the
// host's network, not listening, on 4 and up; it reaches the host's loopback
// ports bound before it started; what it serves on its own loopback nothing
// outside reaches, and its account cannot enter its namespace.
TEST_F(Cellwarden, ANetworkOfItsOwnHandsListenersDownReachesTheHostAndCannotBeEntered) {
  if (::access("/usr/bin/pasta", X_OK) != 0) GTEST_SKIP() << "no pasta";
  int host = -1;
  const int hostPort = lineServer(host);
  ASSERT_NE(hostPort, 0);
  std::thread answering([host] {
    // Ends when accept4 fails, which the shutdown of the listener near the end of the test brings
    // about.
    for (int c; (c = ::accept4(host, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
      (void)!::write(c, "from the host\n", 14);
    }
  });
  int spare[2] = {-1, -1};
  // Bound only to learn two free port numbers. They are closed again below so that the helper can
  // bind the same ones.
  const int first = lineServer(spare[0]), second = lineServer(spare[1]);
  ::close(spare[0]);
  ::close(spare[1]);
  TempDir d;
  ::chmod(d.path().c_str(), 0777);
  // The script reports each handed socket's address and SO_ACCEPTCONN, which is 0 while a socket
  // is bound but not listening. It then listens on 4 alone, reads a line from the host's server,
  // opens a server on its own loopback and stays up until the file done appears. It prints at the
  // end, so its output covers the whole run.
  WriteFile(root_ / "job.py", R"(import os, socket, sys, time
out = []
for fd in (4, 5):
    s = socket.socket(fileno=fd)
    out.append("%d %s:%d %d" % (fd, *s.getsockname()[:2], s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)))
    s.detach()
taken = socket.socket(fileno=4)
taken.listen()
with socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=5) as c:
    out.append(c.makefile().readline().strip())
own = socket.create_server(("127.0.0.1", 0))
with open(sys.argv[1] + "/job", "w") as f:
    f.write("%d %d\n" % (os.getpid(), own.getsockname()[1]))
while not os.path.exists(sys.argv[1] + "/done"):
    time.sleep(0.01)
print("\n".join(out))
)");
  ::chmod((root_ / "job.py").c_str(), 0644);
  std::thread probing([&] {
    // Bounded, so that a job which fails before writing its file does not leave this thread
    // polling for good.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(d / "job") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream job(ReadFile(d / "job"));
    int pid = 0, own = 0;
    job >> pid >> own;
    // The socket was bound in the host's network and the job only called listen on it, so
    // connections from the host arrive. The second one is bound as well but nobody listens, hence
    // the refusal.
    EXPECT_TRUE(connects(first)) << "the listener it took";
    EXPECT_FALSE(connects(second)) << "the listener it left alone";
    EXPECT_FALSE(connects(own)) << "its own loopback";
    // As its account: the namespace's file opens, entering it does not.
    const pid_t child = ::fork();
    if (child == 0) {
      const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (::setgid(::getgrnam("nogroup")->gr_gid) != 0 || ::setuid(::getpwnam("nobody")->pw_uid) != 0) ::_exit(2);
      ::_exit(ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "entered the job's network";
    // Releases the job. The checks above are EXPECTs, which carry on after a failure; an ASSERT
    // would return before this line and leave the job waiting.
    WriteFile(d / "done", "");
  });
  const std::string a = "127.0.0.1:" + std::to_string(first), b = "127.0.0.1:" + std::to_string(second);
  // The folder the job tells its state in is handed to it at its own path.
  Outcome o = run(with(kNobody, {"-N", a, "-N", b, "-M", d.path() + ":" + d.path()}),
                  {"/usr/bin/python3", root_ / "job.py", d.path(), std::to_string(hostPort)});
  probing.join();
  ::shutdown(host, SHUT_RDWR);
  // The shutdown above wakes the blocked accept4, so the join can finish. The descriptor is closed
  // only afterwards, while no thread is using it.
  answering.join();
  ::close(host);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "4 " + a + " 0\n5 " + b + " 0\nfrom the host\n") << o.err;
}

TEST_F(Cellwarden, UserNamespaceMapsTheAccountToItself) {
  Outcome o = run(with(kNobody, {"--userns"}), {"/bin/sh", "-c", "cat /proc/self/uid_map /proc/self/gid_map; id -u"});
  EXPECT_EQ(o.code, 0) << o.err;
  std::string uid = std::to_string(::getpwnam("nobody")->pw_uid);
  std::string gid = std::to_string(::getgrnam("nogroup")->gr_gid);
  // The kernel prints three right-aligned fields: 10 columns, then twice a space and 10 more. An
  // id of 65534 gives 5 spaces and the id, 6 spaces and the id, then 10 spaces and the 1 that is
  // the length of the range. The same id on both sides maps the account to itself and nobody else.
  EXPECT_EQ(o.out, std::string(10 - uid.size(), ' ') + uid + std::string(11 - uid.size(), ' ') + uid +
                       "          1\n" + std::string(10 - gid.size(), ' ') + gid + std::string(11 - gid.size(), ' ') +
                       gid + "          1\n" + uid + "\n");
}

TEST_F(Cellwarden, UnprivilegedUsesTheHostsMountNamespace) {
  // The link's text names the namespace, so equal text means the same one.
  auto ours = std::filesystem::read_symlink("/proc/self/ns/mnt").string();
  Outcome o = run(with(kNobody, {"--unprivileged"}), {"/bin/readlink", "/proc/self/ns/mnt"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, ours + "\n");
  Outcome sandboxed = run(kNobody, {"/bin/readlink", "/proc/self/ns/mnt"});
  // The counterpart without the option, which shows that the comparison above can tell the two
  // apart.
  EXPECT_NE(sandboxed.out, ours + "\n");
}

TEST_F(Cellwarden, MemoryLimitHolds) {
  std::vector<std::string> hog = {"/usr/bin/perl", "-e", "my $x = 'a' x 300_000_000; print 'allocated'"};
  // The limit is 64 * 1024 * 1024 = 67108864 bytes, far below the 300 million that perl asks for.
  Outcome limited = run(kNobody, hog, profile({}, "", 64.0 * 1024 * 1024));
  EXPECT_NE(limited.code, 0);
  EXPECT_EQ(limited.out, "");
  // The same program without a limit has to succeed, which pins the failure above on the limit and
  // not on perl or the host.
  Outcome free = run(kNobody, hog);
  EXPECT_EQ(free.code, 0) << free.err;
  EXPECT_EQ(free.out, "allocated");
}

TEST_F(Cellwarden, OwnFailuresExitCodesAndMessages) {
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  WriteFile(d / "noexec", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(d / "dir");
  // The codes follow the shell's habit: 125 for a failure of the helper itself, 126 for a program
  // found but not executable, 127 for one not found, and otherwise the program's own status. In
  // the PATH case the first folder does not exist and the second holds a file without the execute
  // bit; the denial wins over "not found", so 126 is wanted.
  struct Case {
    std::string name;
    std::vector<std::string> options, command;
    std::string profileText;
    int code;
    std::string err;
  } cases[] = {
      {"root", {"-U", "root", "-G", "nogroup"}, {"/bin/true"}, "{}", 125,
       "cellwarden: refusing to run as uid 0 (user \"root\")\n"},
      {"uid 0 by number", {"-U", "0", "-G", "nogroup"}, {"/bin/true"}, "{}", 125,
       "cellwarden: refusing to run as uid 0 (user \"0\")\n"},
      {"PAM session unprivileged", with(kNobody, {"-P", "login", "--unprivileged"}), {"/bin/true"}, "{}", 125,
       "cellwarden: PAM sessions need root (-P login)\n"},
      {"missing source", with(kNobody, {"-M", d / "gone:" + d / "dir"}), {"/bin/true"}, "{}", 125,
       "cellwarden: mount source " + d / "gone" + ": No such file or directory\n"},
      {"missing target", with(kNobody, {"-M", d / "dir:" + d / "gone:ro"}), {"/bin/true"}, "{}", 125,
       "cellwarden: mount target " + d / "gone" + ": No such file or directory\n"},
      {"bad mount mode", with(kNobody, {"-M", d / "dir:" + d / "dir:rw"}), {"/bin/true"}, "{}", 125,
       "cellwarden: invalid mount \"" + d / "dir:" + d / "dir:rw" + "\": want /source:/target or /source:/target:ro\n"},
      {"mounts while unprivileged", with(kNobody, {"--unprivileged", "-M", d / "dir:" + d / "dir"}), {"/bin/true"},
       "{}", 125, "cellwarden: --unprivileged takes no -M mounts\n"},
      {"unknown user", {"-U", "no-such-user-x", "-G", "nogroup"}, {"/bin/true"}, "{}", 125,
       "cellwarden: unknown user \"no-such-user-x\"\n"},
      {"bad profile", kNobody, {"/bin/true"}, "{not json", 125, "cellwarden: cannot read the profile: not a JSON object\n"},
      {"no working directory", with(kNobody, {"-W", d / "gone"}), {"/bin/true"}, "{}", 125,
       "cellwarden: cannot enter working directory " + d / "gone" + ": No such file or directory\n"},
      {"not found on PATH", kNobody, {"no-such-program-x"}, "{}", 127,
       "cellwarden: exec \"no-such-program-x\": executable file not found in PATH\n"},
      {"not found by path", kNobody, {d / "gone"}, "{}", 127,
       "cellwarden: exec \"" + d / "gone" + "\": No such file or directory\n"},
      {"not executable", kNobody, {d / "noexec"}, "{}", 126,
       "cellwarden: exec \"" + d / "noexec" + "\": Permission denied\n"},
      {"not executable on PATH", with(kNobody, {"-M", d.path() + ":" + d.path()}), {"noexec"},
       profile({{"PATH", d / "gone:" + d.path()}}).dump(), 126,
       "cellwarden: exec \"noexec\": Permission denied\n"},
      {"program status", kNobody, {"/bin/sh", "-c", "exit 3"}, "{}", 3, ""},
      {"no temporary space", with(kNobody, {"--tmp-size", "0"}), {"/bin/true"}, "{}", 125,
       "cellwarden: invalid --tmp-size \"0\": want a byte count above 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.options, c.command, c.profileText);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    // Expected of every case, since a refusal belongs on standard error and the one program with a
    // status of its own prints nothing.
    EXPECT_EQ(o.out, "");
  }
}

// Without a temporary folder of its own a job still gets a fresh /tmp, and
// what it is handed under the host's /tmp or /var/tmp (a file bound at its
// own path, the program itself) is the host's file. The temporary space holds what
// --tmp-size says, /dev/shm included, and its filling is told on standard
// error.
TEST_F(Cellwarden, TheTemporarySpaceIsFreshBoundedAndKeepsWhatTheJobIsHanded) {
  // The process id keeps the names apart when two runs share the host's /tmp.
  const std::string tag = std::to_string(::getpid());
  const std::string marker = "/tmp/halyard-host-marker-" + tag, handed = "/tmp/halyard-handed-" + tag,
                    varHanded = "/var/tmp/halyard-handed-" + tag, program = "/tmp/halyard-program-" + tag;
  WriteFile(marker, "host");
  for (const std::string& f : {handed, varHanded}) {
    // Created empty and given to the account, so that the job can write to them once they are
    // bound in.
    WriteFile(f, "");
    ::chown(f.c_str(), ::getpwnam("nobody")->pw_uid, 0);
  }
  WriteFile(program, "#!/bin/sh\necho ran\n", 0755);
  // The first path component below /tmp that leads to the installation. For a root of /tmp/abc
  // this is "abc ", with the space that tr puts in place of the newline.
  const std::string installation =
      std::filesystem::path(root_.path()).lexically_relative("/tmp").begin()->string() + " ";
  // The limit covers the three folders together. The first 700000 bytes fit into 1048576, the
  // second would bring the sum to 1400000 and are refused although they go to /dev/shm. The file
  // in /tmp stays whole: 700000 bytes take 171 blocks of 4096, which du shows as 684 KiB.
  const std::string full = "cellwarden: the job's /tmp is full: /tmp, /var/tmp and /dev/shm hold at most 1048576 "
                           "bytes together for a job (Applications.JobTempSize)\n";
  struct Case {
    std::string name;
    std::vector<std::string> options, command;
    std::string out, err;
  } cases[] = {
      {"a fresh /tmp", kNobody, {"/bin/sh", "-c", "ls -A /tmp | tr '\\n' ' '"}, installation, ""},
      {"a handed file", with(kNobody, {"-M", handed + ":" + handed}),
       {"/bin/sh", "-c", "echo written > " + handed}, "", ""},
      {"a handed file in /var/tmp", with(kNobody, {"-M", varHanded + ":" + varHanded}),
       {"/bin/sh", "-c", "echo written > " + varHanded + "; ls -A /var/tmp"}, "halyard-handed-" + tag + "\n", ""},
      {"the program in /tmp itself", kNobody, {program}, "ran\n", ""},
      {"the bound, told once", with(kNobody, {"--tmp-size", "1048576"}),
       {"/bin/sh", "-c",
        "head -c 700000 /dev/zero > /tmp/a; head -c 700000 /dev/zero > /dev/shm/b 2>/dev/null || echo refused; "
        "du -sk /tmp/a | cut -f1"},
       "refused\n684\n", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.options, c.command);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    // The full comparison also shows that the message about the filled space comes once and in no
    // other case.
    EXPECT_EQ(o.err, c.err);
  }
  // Read on the host after the job's end: the write went through to the file itself and not into
  // the job's temporary space.
  EXPECT_EQ(ReadFile(handed), "written\n");
  EXPECT_EQ(ReadFile(varHanded), "written\n");
  // The host's marker was neither listed by the job nor changed by it.
  EXPECT_EQ(ReadFile(marker), "host");
  for (const std::string& f : {marker, handed, varHanded, program}) std::filesystem::remove(f);
}

// An account other than root with uid 0, added for the test and removed.
TEST_F(Cellwarden, RefusesAnotherNameForUidZero) {
  const std::string alias = "hlxzero";
  if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "no useradd";
  (void)std::system(("/usr/sbin/userdel -f " + alias + " >/dev/null 2>&1").c_str());
  // -o allows a second account with uid 0; -M and -N keep useradd from making a home folder and a
  // group that would have to be removed too.
  ASSERT_EQ(std::system(("/usr/sbin/useradd -o -u 0 -g 0 -M -N -s /usr/sbin/nologin " + alias).c_str()), 0);
  Outcome o = run({"-U", alias, "-G", "nogroup"}, {"/bin/true"});
  // Removed before the result is looked at, so the alias is gone whatever the helper did.
  EXPECT_EQ(std::system(("/usr/sbin/userdel -f " + alias).c_str()), 0);
  EXPECT_EQ(o.code, 125);
  EXPECT_EQ(o.err, "cellwarden: refusing to run as uid 0 (user \"" + alias + "\")\n");
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold a ")", so the last one is searched
  // for. In "12 (a) b) Z 1" the state is two characters after it. A zombie counts as gone: it runs
  // nothing and only waits to be reaped.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The host's processes in the process namespace named by link (the text of
// a /proc/PID/ns/pid link); zombies have left it.
std::vector<pid_t> membersOf(const std::string& link) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process may vanish between the listing and this read. The error_code form then yields an
    // empty path, which matches no link, instead of throwing.
    if (std::filesystem::read_symlink(e.path() / "ns/pid", ec).string() == link && !gone(std::stoi(name)))
      out.push_back(std::stoi(name));
  }
  return out;
}

// The namespace link a program wrote to path, once it did.
std::string awaitLink(const std::string& path) {
  // Up to 500 tries 10 ms apart, about 5 seconds. Such a link reads like "pid:[123]", so the
  // closing "]\n" tells a complete line from one still being written. An empty result means that
  // it did not come in time.
  for (int i = 0; i < 500; ++i) {
    std::string text = ReadFile(path);
    if (text.ends_with("]\n")) return text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// A program with a child in its group and one that left it (setsid): when the
// helper's starter is killed, every process of the job ends.
// The parent of pid, 0 when it has none or is gone.
pid_t parentOf(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string text = stat.str();
  // Searched from the end for the same reason as in gone: the name before it may contain
  // parentheses.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  // After the ")" come the state and then the parent: "7 (sh) S 5 7" gives S and 5.
  rest >> state >> ppid;
  return ppid;
}

// The network helpers (pasta re-executes itself as passt*) three generations
// below starter: its helper, the helper's guard, the helper.
std::vector<pid_t> networkHelpersOf(pid_t starter) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string comm = ReadFile(e.path() / "comm");
    if (!comm.starts_with("pasta") && !comm.starts_with("passt")) continue;
    // Counting generations ties the process to this starter, so network helpers of other jobs on
    // the host are left out.
    if (parentOf(parentOf(parentOf(pid))) == starter) out.push_back(pid);
  }
  return out;
}

TEST_F(Cellwarden, NoDescendantOutlivesItsStarter) {
  // With a network of its own, the network helper outside the namespace too.
  for (const std::string options : {"", " -N 127.0.0.1:0"}) {
    SCOPED_TRACE(options);
    TempDir d;
    ::chmod(d.path().c_str(), 0777);
    const std::string ns = d / "ns";
    // One child stays in the program's group and one leaves it through setsid. The link is written
    // after both have been started, so whoever waits for it finds the job complete.
    const std::string program =
        "sleep 600 & setsid sleep 600 & readlink /proc/self/ns/pid > " + ns + "; wait";
    // A shell stands between the tests and the helper, so that the helper's parent can be killed
    // while the test carries on watching.
    std::string script =
        "printf '{}' | " + helper() + " -U nobody -G nogroup -W " + d.path() + options + " -- /bin/sh -c '" + program + "'";
    util::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"/bin/sh", "-c", script};
    cmd.env = {"PATH=/usr/bin:/bin"};
    auto starter = util::Spawn(cmd, {});
    ASSERT_TRUE(starter.has_value());
    // Kills and reaps the starter if an ASSERT leaves early. Setting pid to 0 after the test's own
    // kill disarms it, so it cannot signal an id that has been reused.
    struct Killer {
      pid_t pid;
      ~Killer() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) (void)util::Wait(pid);
      }
    } killer{*starter};
    const std::string link = awaitLink(ns);
    ASSERT_NE(link, "");
    ASSERT_EQ(membersOf(link).size(), 4u);  // the init, the program, both children
    // Looked up while the starter is alive: once it is dead its children get another parent, and
    // the search by generations would find nothing.
    const std::vector<pid_t> helpers = networkHelpersOf(*starter);
    if (!options.empty() && ::access("/usr/bin/pasta", X_OK) == 0) {
      ASSERT_EQ(helpers.size(), 1u);
    }
    ASSERT_EQ(::kill(*starter, SIGKILL), 0);
    (void)util::Wait(*starter);
    killer.pid = 0;
    // The network helpers live outside the job's process namespace, so membersOf cannot see them
    // and they are followed by id.
    auto alive = [&] {
      std::vector<pid_t> left = membersOf(link);
      for (pid_t h : helpers) {
        if (!gone(h)) left.push_back(h);
      }
      return left;
    };
    std::vector<pid_t> left = alive();
    // The kills reach the processes one after another, so the check is repeated for about 3
    // seconds before what is left counts as a failure.
    for (int i = 0; i < 300 && !left.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      left = alive();
    }
    EXPECT_EQ(left, std::vector<pid_t>{});
  }
}

// The program's end is the end of what it started, and its status is ours:
// a child in its group, and a child that left it (setsid) with a child of its
// own; none is left once the helper has ended.
TEST_F(Cellwarden, WhatTheProgramLeftEndsWithIt) {
  TempDir d;
  ::chmod(d.path().c_str(), 0777);
  const std::string ns = d / "ns";
  // The short sleep gives both children time to start, the nested one included, before the program
  // leaves with 3.
  const std::string program = "sleep 600 & setsid /bin/sh -c 'sleep 600 & wait' & readlink /proc/self/ns/pid > " +
                              ns + "; sleep 0.2; exit 3";
  Outcome o = run(with(kNobody, {"-W", d.path()}), {"/bin/sh", "-c", program});
  EXPECT_EQ(o.code, 3) << o.err;
  const std::string link = awaitLink(ns);
  ASSERT_NE(link, "");
  // Checked without a grace period, unlike after a killed starter: by the time the helper has
  // ended normally, the job's processes must be gone already.
  EXPECT_EQ(membersOf(link), std::vector<pid_t>{});
}

// The System V shared memory segments of the host made by uid.
size_t hostSegmentsOf(uid_t uid) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  // The first row holds the column names.
  std::getline(in, line);
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string skip;
    uid_t owner = 0;
    // Seven columns precede the owner's uid, so it is read as the eighth.
    for (int i = 0; i < 7; ++i) fields >> skip;  // key shmid perms size cpid lpid nattch
    if (fields >> owner && owner == uid) ++n;
  }
  return n;
}

// Two jobs at once on one account: each lists only its own processes and
// cannot signal the other's; killing whatever it can see, supervisor
// included, ends it with nothing left. /tmp (the job's TMPDIR folder too),
// /dev/shm, /var/tmp and System V IPC are its own: it sees nothing of the
// host's or the other job's there, and nothing it made there outlives it.
TEST_F(Cellwarden, JobsCannotSeeSignalOrOutliveOneAnother) {
  TempDir d;
  ::chmod(d.path().c_str(), 0777);
  struct passwd* nobody = ::getpwnam("nobody");
  const std::string marker = "halyard-host-marker-" + std::to_string(::getpid());
  // The same file is placed in all three folders on the host. The job must not see it, and it must
  // still be there unchanged afterwards.
  for (const char* dir : {"/tmp/", "/dev/shm/", "/var/tmp/"}) WriteFile(dir + marker, "host");
  // Taken before either job starts, so segments the account already had do not disturb the
  // comparison at the end.
  const size_t hostSegments = hostSegmentsOf(nobody->pw_uid);
  struct Job {
    std::string folder, mountPoint, ns;
  };
  auto job = [&](const std::string& name) {
    Job j{d / (name + "-tmp"), d / (name + "-mnt"), d / (name + "-ns")};
    std::filesystem::create_directories(j.folder);
    std::filesystem::create_directories(j.mountPoint);
    ::chown(j.folder.c_str(), nobody->pw_uid, 0);
    return j;
  };
  Job other = job("other"), self = job("self");
  // Mounts the job's folder at its mount point, which env below names as TMPDIR, and works in the
  // folder both jobs share so that the test can read the link files.
  auto options = [&](const Job& j) { return with(kNobody, {"-M", j.folder + ":" + j.mountPoint, "-W", d.path()}); };
  auto env = [&](const Job& j) { return profile({{"TMPDIR", j.mountPoint}, {"PATH", "/usr/bin:/bin"}}); };

  // The other job: its files and a segment, then a long sleep (the shell
  // replaced, so that its processes are all there once the link is), in a
  // namespace the test can find.
  std::thread otherRun([&] {
    (void)run(options(other), {"/bin/sh", "-c", "touch /tmp/other-file /dev/shm/other-file /var/tmp/other-file; "
                                                "ipcmk -M 4096 >/dev/null; readlink /proc/self/ns/pid > " +
                                                    other.ns + "; exec sleep 600"},
              env(other));
  });
  // Leaving the test with otherRun still joinable would end the whole program. Killing everything
  // in the other job's namespace lets its run return, so the join works after a failed ASSERT too.
  struct Stopper {
    std::function<void()> f;
    ~Stopper() { f(); }
  } stopOther{[&] {
    if (const std::string link = awaitLink(other.ns); !link.empty()) {
      for (pid_t pid : membersOf(link)) ::kill(pid, SIGKILL);
    }
    otherRun.join();
  }};
  const std::string otherLink = awaitLink(other.ns);
  ASSERT_NE(otherLink, "");
  const std::vector<pid_t> others = membersOf(otherLink);
  ASSERT_EQ(others.size(), 2u);  // its init and the sleep

  // kill -0 sends nothing and only reports whether the target could be signalled. The ids are the
  // host's ids of the other job's processes, and a success prints a word that is searched for
  // below.
  std::string kills;
  for (pid_t pid : others) {
    kills += "kill -0 " + std::to_string(pid) + " 2>/dev/null && echo signalled " + std::to_string(pid) + "; ";
  }
  // Puts a folder's names on one line, so that each listing fills exactly one line of the output.
  auto listed = [](const std::string& dir) { return "ls -A " + dir + " | tr '\\n' ' '; echo; "; };
  // Starts a child that leaves the session and waits until it shows up as python3, so that the
  // list of commands is complete. Then it tries the other job's ids and its own init, leaves a
  // file in each temporary folder and one segment, and prints the listings. It ends by killing
  // init, then all it can reach, then itself, so the job has to come down whichever of these takes
  // effect.
  const std::string script =
      "setsid /usr/bin/python3 -c 'import time; time.sleep(600)' & "
      "readlink /proc/self/ns/pid > " + self.ns + "; until grep -qx python3 /proc/[0-9]*/comm; do sleep 0.01; done; "
      "for p in /proc/[0-9]*; do read c < $p/comm; printf '%s ' $c; done; echo; " + kills +
      "cat /proc/1/environ >/dev/null 2>&1 && echo signalled init-read; "
      "/usr/bin/python3 -c 'import ctypes; l = ctypes.CDLL(None); exit(l.ptrace(16, 1, 0, 0) != 0)' "
      "&& echo signalled init-traced; "
      "touch /tmp/own-file /dev/shm/own-file /var/tmp/own-file; ipcmk -M 4096 >/dev/null; " +
      listed("/tmp") + listed("/dev/shm") + listed("/var/tmp") + listed("\"$TMPDIR\"") +
      "tail -n +2 /proc/sysvipc/shm | wc -l; "
      "kill -9 1; kill -9 -1; kill -9 $$";
  Outcome o = run(options(self), {"/bin/sh", "-c", script}, env(self));
  EXPECT_NE(o.code, 0);
  std::istringstream lines(o.out);
  std::string processes, tmp, shm, varTmp, tmpdir, segments;
  // The lines are taken in the order in which the script prints them.
  for (std::string* line : {&processes, &tmp, &shm, &varTmp, &tmpdir, &segments}) std::getline(lines, *line);
  // Its init, the shell and the child.
  EXPECT_EQ(processes, "cellwarden sh python3 ") << o.out << o.err;
  EXPECT_EQ(o.out.find("signalled"), std::string::npos) << o.out;
  // The working directory and the helper's own installation, carried over
  // from the host's /tmp, and its file: nothing else of the host's.
  std::vector<std::string> want = {std::filesystem::path(d.path()).lexically_relative("/tmp").begin()->string(),
                                   std::filesystem::path(root_.path()).lexically_relative("/tmp").begin()->string(),
                                   "own-file"};
  // The profile sets no locale, so ls sorts by byte value, as std::sort does here.
  std::sort(want.begin(), want.end());
  std::string wanted;
  for (const auto& w : want) wanted += w + " ";
  EXPECT_EQ(tmp, wanted);
  // Matches /tmp although the job's own folder was mounted there: what a program sees through
  // TMPDIR is the same private space.
  EXPECT_EQ(tmpdir, wanted);
  EXPECT_EQ(shm, "own-file ");
  EXPECT_EQ(varTmp, "own-file ");
  // Its own segment alone; the one the other job holds at the same time would make it 2.
  EXPECT_EQ(segments, "1");
  const std::string link = awaitLink(self.ns);
  ASSERT_NE(link, "");
  EXPECT_EQ(membersOf(link), std::vector<pid_t>{});
  // The same ids as before: the kill of everything in reach did not touch the other job.
  EXPECT_EQ(membersOf(otherLink), others);
  stopOther.f();
  // The thread has been joined, so the destructor must find nothing to do; joining a second time
  // would throw.
  stopOther.f = [] {};
  for (const char* dir : {"/tmp/", "/dev/shm/", "/var/tmp/"}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(std::filesystem::exists(dir + std::string("own-file")));
    EXPECT_FALSE(std::filesystem::exists(dir + std::string("other-file")));
    EXPECT_EQ(ReadFile(dir + marker), "host");
    std::filesystem::remove(dir + marker);
  }
  // Nothing the jobs put into TMPDIR ended up in the folders that were mounted there.
  EXPECT_TRUE(std::filesystem::is_empty(self.folder));
  EXPECT_TRUE(std::filesystem::is_empty(other.folder));
  // The segments of both jobs went away with them, so the count is back where it started.
  EXPECT_EQ(hostSegmentsOf(nobody->pw_uid), hostSegments);
}

// The content id a program in the job's namespace reports on descriptor 3,
// as the in-session helper does for its child, reaches the server as the
// host's id of that child.
TEST_F(Cellwarden, TheServerReadsTheContentIdAsTheHosts) {
  TempDir d;
  ::chmod(d.path().c_str(), 0777);
  // A pair of ends: the helper's end becomes the job's descriptor 3, and the test reads the
  // server's end.
  auto ch = job::NewPidChannel(std::string(32, 'k'), d.path());
  ASSERT_TRUE(ch.has_value()) << ch.error().Message();
  // The shell writes the eight bytes itself: it is the child's parent.
  const std::string program =
      "sleep 600 & p=$!; printf \"\\000\\000\\000\\000\\000\\000"
      "\\\\$(printf %o $((p / 256)))\\\\$(printf %o $((p % 256)))\" >&3; wait";
  // The program above sends the child's id as eight bytes, highest first: six zeros, then p / 256
  // and p % 256 written as octal escapes. An id of 300 becomes 1 and 44, that is \1 and \54. Two
  // bytes are enough for ids below 65536.
  Outcome o;
  // The job runs until its child has ended, so it needs a thread of its own while the test waits
  // for the id.
  std::thread job([&] { o = run(kNobody, {"/bin/sh", "-c", program}, profile(), {ch->helperEnd}); });
  auto pid = job::AwaitContentPid(ch->serverEnd, 10s);
  ::close(ch->helperEnd);
  ::close(ch->serverEnd);
  std::string comm, ns;
  // Looked up before the kill, since the entries in /proc go away with the process. The kill is
  // also what lets the shell's wait return, and with it the job.
  if (pid && *pid > 0) {
    comm = ReadFile("/proc/" + std::to_string(*pid) + "/comm");
    ns = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/ns/pid").string();
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
  // Joined ahead of the ASSERT, which would otherwise leave the function with the thread still
  // running.
  job.join();
  ASSERT_TRUE(pid.has_value()) << pid.error().Message() << o.err;
  EXPECT_EQ(comm, "sleep\n");
  // The process was found under the host's id, yet it lives in another process namespace, so the
  // number the program sent must have been translated.
  EXPECT_NE(ns, std::filesystem::read_symlink("/proc/self/ns/pid").string());
  // A wait without arguments returns 0 even when the child was killed.
  EXPECT_EQ(o.code, 0) << o.err;
}

// A stop signal sent to the helper reaches the program, whose death by it is
// the helper's.
TEST_F(Cellwarden, StopSignalsReachTheProgram) {
  TempDir d;
  ::chmod(d.path().c_str(), 0777);
  const std::string ready = d / "ready";
  util::Command cmd;
  cmd.path = helper();
  // On the first TERM the program leaves a note, restores the default action and sends itself the
  // signal again, so that it dies by the signal instead of exiting normally. The short sleeps
  // matter because a shell runs its trap only between commands.
  cmd.args = {helper(), "-U", "nobody", "-G", "nogroup", "-W", d.path(), "--", "/bin/sh", "-c",
              "trap 'echo term > " + ready + "; trap - TERM; kill -TERM $$' TERM; echo up > " + ready +
                  "; while :; do sleep 0.05; done"};
  cmd.env = {"PATH=/usr/bin:/bin"};
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  (void)!::write(in[1], "{}", 2);
  ::close(in[1]);
  auto pid = util::Spawn(cmd, {in[0], -1, -1, {}});
  ::close(in[0]);
  ASSERT_TRUE(pid.has_value());
  // "up" is written after the trap is set. A signal sent earlier would kill the program without
  // leaving its note.
  for (int i = 0; i < 500 && ReadFile(ready) != "up\n"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ReadFile(ready), "up\n");
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  Status st = util::Wait(*pid);
  ASSERT_FALSE(st);
  // The wait error has to speak of a signal: an ordinary exit status from the helper would hide
  // how the program ended.
  EXPECT_NE(st.error().Message().find("terminated"), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadFile(ready), "term\n");
}

TEST_F(Cellwarden, HoldsAPamSessionAroundTheProgram) {
  using namespace auth::providers::pam::testing;
  HostAccount account("Sess10n-pw");
  ASSERT_TRUE(account.Created());
  const std::string dir = root_.path();
  // Run by pam_exec, it adds one line for each PAM step it is called in, so the file tells which
  // steps took place and in what order.
  WriteFile(dir + "/record.sh", "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER\" >> " + dir + "/record\n");
  ::chmod((dir + "/record.sh").c_str(), 0755);
  // NAMED is also set by the profile and SESSION_ONLY is not, so the two together show which
  // source wins and that the session's variables arrive at all.
  WriteFile(dir + "/session.env", "SESSION_ONLY=from-session\nNAMED=from-session\n");
  WriteFile(dir + "/empty.conf", "");
  const std::string session = "session required pam_env.so conffile=" + dir + "/empty.conf readenv=1 envfile=" +
                              dir + "/session.env user_readenv=0\nsession required pam_exec.so " + dir +
                              "/record.sh\naccount required pam_permit.so\n";
  // Without a password the stack is never asked to authenticate, which
  // would record an "auth" line.
  PamService proven("auth required pam_unix.so\n" + session),
      unproven("auth required pam_exec.so " + dir + "/record.sh\nauth required pam_permit.so\n" + session);
  const std::vector<std::string> as = {"-U", account.Name(), "-G", "nogroup", "-P"};
  // Prints the record from inside the program, while the session is still open.
  const std::vector<std::string> show = {"/bin/sh", "-c", "cat " + dir + "/record; echo \"$SESSION_ONLY $NAMED\"; id -u"};

  struct Case {
    std::string name, service, password;
    int code;
  };
  const std::vector<Case> cases = {
      {"with the login's password", proven.Name(), "Sess10n-pw", 0},
      {"without a password", unproven.Name(), "", 0},
      {"with a wrong password", proven.Name(), "Sess10n-px", 125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, since the script appends and the last case expects no file at all.
    std::filesystem::remove(dir + "/record");
    nlohmann::json p = profile({{"NAMED", "from-profile"}, {"PATH", "/usr/bin:/bin"}});
    p["password"] = c.password;
    Outcome o = run(with(as, {c.service}), show, p);
    EXPECT_EQ(o.code, c.code) << o.err;
    const std::string opened = "open_session " + account.Name() + "\n";
    if (c.code != 0) {
      EXPECT_EQ(o.err, "cellwarden: authentication of " + account.Name() + " with PAM service " + c.service +
                           " failed: Authentication failure\n");
      // No record means that neither the session was opened nor closed after the refused password.
      EXPECT_FALSE(std::filesystem::exists(dir + "/record"));
      continue;
    }
    // The program already finds the open line and no close line. For NAMED the profile's value
    // replaces the session's, while SESSION_ONLY comes through unchanged.
    EXPECT_EQ(o.out, opened + "from-session from-profile\n" + account.Uid() + "\n");
    // The close line is there once the helper has ended, which places it after the program's end.
    EXPECT_EQ(ReadFile(dir + "/record"), opened + "close_session " + account.Name() + "\n");
  }
}

}  // namespace

// A listener of the host's on addr (an IPv4 or IPv6 address in text), its
// port; it answers every connection with "host\n" until closed.
struct HostListener {
  int fd = -1;
  // Stays 0 when the address cannot be bound, for example ::1 on a host without IPv6. No thread is
  // started then, and callers test for it.
  int port = 0;
  std::thread answering;
  explicit HostListener(const std::string& addr) {
    // IPv4 text holds no colon and IPv6 text does, so this picks the family.
    const bool six = addr.find(':') != std::string::npos;
    fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either family's address. Its port stays 0, so the kernel chooses one.
    sockaddr_storage ss{};
    socklen_t n;
    if (six) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
      n = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
      n = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0 || ::listen(fd, 16) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
    port = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Takes the number by value, so the thread does not depend on the object.
    answering = std::thread([fd = fd] {
      for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) (void)!::write(c, "host\n", 5);
    });
  }
  ~HostListener() {
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above makes accept4 fail and so ends the thread. Closing the descriptor first
    // could let it accept on a reused number.
    if (answering.joinable()) answering.join();
    ::close(fd);
  }
};

// This host's first IPv4 address that is not the loopback's; empty when none.
std::string ownAddress() {
  struct ifaddrs* list = nullptr;
  std::string found;
  if (::getifaddrs(&list) != 0) return found;
  for (auto* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null pointer here, so that test must come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Gives the rest of the line after the name and its blanks. For "Uid:\t5\t5\t5\t5" that is all
// four ids, of which a caller using stoul gets the first. Empty when the field or the process is
// missing.
std::string statusField(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

// The job reaches what content of the host reaches (this host's own address,
// a loopback port opened after it started, ::1); its network's helper runs
// as no account, outside the host's user namespace; and the job's account,
// outside the job, can neither read nor trace the job's processes.
TEST_F(Cellwarden, ANetworkedJobReachesWhatHostContentReachesAndTheAccountOutsideCannotTouchIt) {
  if (::access("/usr/bin/pasta", X_OK) != 0) GTEST_SKIP() << "no pasta";
  const std::string own = ownAddress();
  if (own.empty()) GTEST_SKIP() << "no address but the loopback";
  HostListener atOwn(own), atSix("::1");
  // atSix is not required in the same way: with port 0 the script skips that address and the
  // expected text leaves it out.
  ASSERT_NE(atOwn.port, 0);
  TempDir d;
  ::chmod(d.path().c_str(), 0777);
  // The script first notes its privileges and writes its id to tell that it is running, then waits
  // for the file late. It tries each address for up to 5 seconds and reports either the line it
  // received or the last error, so a failure names its cause in the output.
  WriteFile(root_ / "job.py", R"(import os, socket, sys, time
st = dict(l.split(":\t", 1) for l in open("/proc/self/status").read().splitlines() if ":\t" in l)
out = ["NoNewPrivs " + st["NoNewPrivs"], "CapEff " + st["CapEff"]]
with open(sys.argv[1] + "/job", "w") as f:
    f.write("%d\n" % os.getpid())
while not os.path.exists(sys.argv[1] + "/late"):
    time.sleep(0.01)
for name, host, port in (("own", sys.argv[2], sys.argv[3]), ("six", "::1", sys.argv[4]),
                         ("late", "127.0.0.1", open(sys.argv[1] + "/late").read().strip())):
    if port == "0":
        continue
    got = "refused"
    until = time.time() + 5
    while time.time() < until:
        try:
            with socket.create_connection((host, int(port)), timeout=2) as c:
                got = c.makefile().readline().strip()
                break
        except OSError as e:
            got = str(e)
            time.sleep(0.05)
    out.append(name + " " + got)
print("\n".join(out))
)");
  ::chmod((root_ / "job.py").c_str(), 0644);
  // Owned by the test and not by the thread, so the listener stays open until the job has ended.
  std::unique_ptr<HostListener> late;
  std::thread probing([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(d / "job") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // The job's own id is its namespace's: the host's is found by its command.
    pid_t job = 0;
    // The helper was given the script's path among its arguments too, so more than one process can
    // match. A later match replaces an earlier one.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") == std::string::npos &&
          ReadFile(e.path() / "cmdline").find(root_ / "job.py") != std::string::npos)
        job = std::stoi(name);
    }
    ASSERT_GT(job, 0);
    // The network helper: no capability of the host's, as no account.
    const std::vector<pid_t> helpers = networkHelpersOf(parentOf(parentOf(parentOf(job))));
    EXPECT_EQ(helpers.size(), 1u);
    for (pid_t h : helpers) {
      const uid_t uid = static_cast<uid_t>(std::stoul(statusField(h, "Uid")));
      EXPECT_NE(uid, 0u);
      // An id that belongs to no account shares no files or processes with any user of the host.
      EXPECT_EQ(::getpwuid(uid), nullptr) << "pasta runs as an account: " << uid;
      EXPECT_NE(std::filesystem::read_symlink("/proc/" + std::to_string(h) + "/ns/user"),
                std::filesystem::read_symlink("/proc/self/ns/user"))
          << "pasta holds its capabilities in the host's user namespace";
    }
    // As the account, outside the job.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, because after setuid the process could no longer change it. 9 is
      // outside the sums that the probes below can make.
      if (::setgid(::getgrnam("nogroup")->gr_gid) != 0 || ::setuid(::getpwnam("nobody")->pw_uid) != 0) ::_exit(9);
      const std::string base = "/proc/" + std::to_string(job);
      // One bit per probe, so the exit status names those that got through: 5 would be environ and
      // ptrace.
      int reached = 0;
      if (::open((base + "/environ").c_str(), O_RDONLY | O_CLOEXEC) >= 0) reached |= 1;
      if (::open((base + "/root/").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0) reached |= 2;
      if (::ptrace(PTRACE_ATTACH, job, nullptr, nullptr) == 0) reached |= 4;
      ::_exit(reached);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: environ, 2: root, 4: ptrace reached from outside";
    // Opened while the job is already running and waiting, so the job's network cannot have learnt
    // of this port at its start.
    late = std::make_unique<HostListener>("127.0.0.1");
    WriteFile(d / "late", std::to_string(late->port));
  });
  // After the folder come the host's own address with its port, then the port on ::1. The late
  // port travels in a file, as it does not exist yet.
  Outcome o = run(with(kNobody, {"-N", "127.0.0.1:0", "-M", d.path() + ":" + d.path()}),
                  {"/usr/bin/python3", root_ / "job.py", d.path(), own, std::to_string(atOwn.port),
                   std::to_string(atSix.port)});
  probing.join();
  EXPECT_EQ(o.code, 0) << o.err;
  // All zeros in CapEff means no effective capability is left, and NoNewPrivs 1 that running a
  // set-uid program would not win any back.
  std::string want = "NoNewPrivs 1\nCapEff 0000000000000000\nown host\n";
  if (atSix.port != 0) want += "six host\n";
  EXPECT_EQ(o.out, want + "late host\n") << o.err;
}

// Every process of a networked job, whichever of them is killed: once the
// job has ended none is left, and neither is its network.
TEST_F(Cellwarden, NothingOfANetworkedJobOutlivesItWhicheverProcessIsKilled) {
  if (::access("/usr/bin/pasta", X_OK) != 0) GTEST_SKIP() << "no pasta";
  for (const std::string victim : {"guard", "helper", "init", "pasta"}) {
    SCOPED_TRACE(victim);
    TempDir d;
    ::chmod(d.path().c_str(), 0777);
    const std::string ns = d / "ns";
    // exec replaces the shell, so the job's namespace holds one program beside its init.
    const std::string program = "readlink /proc/self/ns/net > " + ns + "; exec sleep 600";
    util::Command cmd;
    cmd.path = helper();
    cmd.args = {helper(), "-U", "nobody", "-G", "nogroup", "-W", d.path(), "-N", "127.0.0.1:0", "--", "/bin/sh", "-c",
                program};
    cmd.env = {"PATH=/usr/bin:/bin"};
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    auto started = util::Spawn(cmd, util::SpawnFiles{in[0], -1, -1, {}});
    ::close(in[0]);
    (void)!::write(in[1], "{}", 2);
    ::close(in[1]);
    ASSERT_TRUE(started.has_value());
    const pid_t helperPid = *started;
    const std::string net = awaitLink(ns);
    ASSERT_NE(net, "");
    // The test is the helper's starter here, so this is its own id. The network helper is then
    // found three generations down, and its parent is the guard.
    const std::vector<pid_t> pastas = networkHelpersOf(parentOf(helperPid));
    ASSERT_EQ(pastas.size(), 1u);
    const pid_t guard = parentOf(pastas[0]);
    pid_t init = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      // The helper has two children, the guard and the job's init; whichever is not the guard is
      // taken as init.
      if (parentOf(p) == helperPid && p != guard) init = p;
    }
    ASSERT_GT(init, 0);
    // Every process in the job's network, and every process of the guard's.
    auto left = [&] {
      // Gathers what still runs of either side: processes in the job's network, the guard and its
      // children, and the pasta process by the id noted before. Zombies do not count.
      std::vector<pid_t> out;
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t p = std::stoi(name);
        std::error_code ec;
        if (gone(p)) continue;
        if (std::filesystem::read_symlink(e.path() / "ns/net", ec).string() == net || p == guard || p == pastas[0] ||
            parentOf(p) == guard)
          out.push_back(p);
      }
      return out;
    };
    const pid_t target = victim == "guard" ? guard : victim == "helper" ? helperPid : victim == "init" ? init : pastas[0];
    ASSERT_EQ(::kill(target, SIGKILL), 0);
    // The end of the job: the helper passes the stop on, or is gone.
    ::kill(helperPid, SIGTERM);
    (void)util::Wait(helperPid);
    std::vector<pid_t> rest = left();
    // Up to 300 rounds of 10 ms, since the remaining processes may need a moment to go after the
    // helper has.
    for (int i = 0; i < 300 && !rest.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      rest = left();
    }
    EXPECT_EQ(rest, std::vector<pid_t>{});
  }
}

// With no default route, the job starts about as fast as with one and
// still reaches the host: the host's loopback and its own address.
TEST_F(Cellwarden, AHostWithoutADefaultRouteStartsNetworkedJobsAtOnce) {
  if (::access("/usr/bin/pasta", X_OK) != 0) GTEST_SKIP() << "no pasta";
  // The script below builds its network with this command.
  if (std::system("command -v ip >/dev/null") != 0) GTEST_SKIP() << "no ip";
  TempDir d;
  ::chmod(d.path().c_str(), 0777);
  // An air-gapped host of our own: an interface with an address, no route
  // beyond it, a server on its loopback and on its address.
  const std::string script = "set -e; ip link set lo up; ip link add cw0 type veth peer name cw1; "
                             "ip addr add 10.231.0.1/24 dev cw0; ip link set cw0 up; ip link set cw1 up; "
                             "/usr/bin/python3 -c 'import socket,sys,os\n"
                             "s=[socket.create_server((a,0)) for a in (\"127.0.0.1\",\"10.231.0.1\")]\n"
                             "print(s[0].getsockname()[1], s[1].getsockname()[1], flush=True)\n"
                             "os.fork() or [[c.accept()[0].sendall(b\"host\\n\") for c in s] for _ in iter(int,1)]' > " +
                             d.path() + "/ports 2>/dev/null; sleep 0.2; start=$(date +%s%N); printf '{}' | " + helper() +
                             " -U nobody -G nogroup -N 127.0.0.1:0 -M " + d.path() + ":" + d.path() +
                             " -- /usr/bin/python3 -c 'import socket,sys\n"
                             "for a,p in zip((\"127.0.0.1\",\"10.231.0.1\"), open(sys.argv[1]).read().split()):\n"
                             "    print(socket.create_connection((a,int(p)),timeout=3).makefile().readline().strip())' " +
                             d.path() + "/ports; echo $(( ($(date +%s%N) - start) / 1000000 ))";
  // The script sets up the interface and the servers, then takes the time on either side of the
  // job alone, so the 0.2 seconds given to the servers do not count.
  util::Command cmd;
  cmd.path = "/usr/bin/unshare";
  // A process namespace of its own ends the servers with the script.
  cmd.args = {"/usr/bin/unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc", "/bin/sh", "-c", script};
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Both outputs share one pipe, so an error message of the script ends up in the text that the
  // failed checks print.
  auto pid = util::Spawn(cmd, util::SpawnFiles{-1, out[1], out[1], {}});
  ::close(out[1]);
  ASSERT_TRUE(pid.has_value());
  // Reads to end of file, so the whole script has finished before its lines are looked at.
  const std::string text = drain(out[0]);
  ::close(out[0]);
  (void)util::Wait(*pid);
  std::istringstream lines(text);
  // The job prints one reply for the loopback and one for the address, in that order, and the
  // script adds the elapsed milliseconds.
  std::string loop, addr, ms;
  std::getline(lines, loop);
  std::getline(lines, addr);
  std::getline(lines, ms);
  EXPECT_EQ(loop, "host") << text;
  EXPECT_EQ(addr, "host") << text;
  // An ASSERT, because stoi throws on empty text.
  ASSERT_FALSE(ms.empty()) << text;
  // The script divides nanoseconds by 1000000, so 1200000000 gives 1200 and passes, while a start
  // that waited two seconds would not.
  EXPECT_LT(std::stoi(ms), 1500) << "the job waited for a route";
}
