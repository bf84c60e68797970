// The managed launcher on the real server: its files byte for byte with
// owners and modes, start-up tasks and a content job run through our real
// launcher, and stand-in launchers that exit, answer late, answer 503 or
// stop answering, each ending the server as its fault says.
#include <sys/stat.h>

#include <functional>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/backend.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using halyard::store::testing::Backend;
using halyard::util::testing::ShellQuote;

// Gives an empty string for a file that can't be opened, which callers rely on: a process that
// vanishes while /proc is being read simply matches nothing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Mode and owner are compared as one value, and the stream operator lets a failed expectation
// print both, with the mode in octal, such as "644 root:root".
struct Stat {
  unsigned mode;
  std::string owner;
  friend bool operator==(const Stat&, const Stat&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Stat& s) {
    return os << std::oct << s.mode << std::dec << " " << s.owner;
  }
};
// Uses lstat, so a symbolic link is described itself and not its target. The mask drops the file
// type bits: 0100644 becomes 0644. A missing path gives a value that equals none of the expected
// ones, so the comparison fails with "missing" in its message.
Stat statOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {0, "missing"};
  const std::string owner = capture("stat -c %U:%G " + ShellQuote(p.string()));
  return {static_cast<unsigned>(st.st_mode & 07777), owner.substr(0, owner.find('\n'))};
}

// The running launcher among the server's children, or 0.
pid_t launcherPid(pid_t server) {
  // The kernel lists children per thread, under the thread that created them, so every thread of
  // the server is searched. The iterator throws if the server has no /proc entry any more, so call
  // this before waiting for the server's end.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server) + "/task")) {
    std::istringstream children(readFile(task.path() / "children"));
    for (pid_t child; children >> child;) {
      if (readFile("/proc/" + std::to_string(child) + "/cmdline").find("kelbrook-launcher") != std::string::npos) {
        return child;
      }
    }
  }
  return 0;
}

// Signal 0 delivers nothing and only tests that the process exists. The guard matters because
// kill(0, 0) addresses the caller's own process group and would succeed, making launcherPid's "not
// found" look alive. A zombie still counts as alive here.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A stand-in for the launcher program: a shell script that runs the real
// launcher (dying with the script) and misbehaves around it.
std::string wrapper(const std::string& body) {
  // The body can use "$real", which is looked up beside the script itself, so it works wherever
  // the install root lies.
  return "#!/bin/sh\nreal=\"$(dirname \"$0\")/real-kelbrook-launcher\"\n" + body;
}

// Ties one install root, one configuration directory and one port together for a test. The usual
// order is installRoot, launcherConfig, then start; the launcher files appear under configDir once
// the server has run.
class ManagedLauncher : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked again here.
    if (IsSkipped() || HasFatalFailure()) return;
    // Chosen once per test: tests that loop over cases start server after server on the same port,
    // so one launcher must be gone before the next can listen.
    port_ = halyard::util::testing::FreeLoopbackPort();
  }

  // With no program given the real launcher is installed; otherwise the text passed in takes its
  // place.
  fs::path installRoot(const std::string& program = "") { return LauncherInstallRoot(root_ / "install", program); }

  fs::path configDir() const { return root_ / "etc" / "launcher"; }

  // The extra text follows directly on the [Launcher] keys. It may therefore begin with more
  // launcher keys and open other sections after them, but a launcher key placed behind a new
  // section header would land in the wrong section.
  std::string launcherConfig(const std::string& extra = "") {
    return writeConfig(kPublishingConfig + "[Launcher]\nEnabled = true\nLocal = true\nConfigDir = " +
                       configDir().string() + "\nScratchPath = " + (root_ / "scratch").string() +
                       "\nPort = " + std::to_string(port_) + "\nUser = " + runAs_ + "\nGroup = " + runAs_ + "\n" +
                       extra);
  }

  // The HALYARD variable points the server at the install root under test. The environment is
  // taken by value, so adding to it leaves the caller's list alone.
  std::unique_ptr<ServerProcess> start(const std::string& config, const fs::path& root,
                                       std::vector<std::string> env = {}) {
    env.push_back("HALYARD=" + root.string());
    return std::make_unique<ServerProcess>(std::vector<std::string>{"--config", config}, env, HALYARD_BINARY);
  }

  std::string hostName() const {
    // One byte less than the buffer is offered, so the zeroed last byte ends the string even if a
    // long name is cut without a terminator.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
  }

  int port_ = 0;
};

// Fits only configurations that leave the health monitor on; with MonitorInterval = 0 the third
// line is not logged and waiting for this list would fail.
const std::vector<std::string> kStartedInOrder = {"Waiting until launcher is started...", "Launcher started.",
                                                  "Starting health monitor for launcher...",
                                                  "Running startup tasks using local launcher.", "Startup complete"};

// Each case starts from an empty configuration directory, compares the generated files as whole
// texts, so that an extra, missing or moved line fails, and then checks owners, certificates and
// shutdown.
TEST_F(ManagedLauncher, RealLauncherRunsTheStartupTasksFromExactFilesOwnedAsTheyMustBe) {
  struct Case {
    std::string name, settings;
    bool secured;
    // An empty heartbeatLine means the line is absent, which differs from an explicit 0s, written
    // as 0. A setting of 1500ms must come out as 2 whole seconds, not be cut to 1. The service's
    // DEBUG level reaches the launcher's log only when the launcher debug region is on as well;
    // otherwise it stays at info.
    std::string heartbeatLine, logging;
  } cases[] = {
      {"secured, defaults", "", true, "", "\n[*]\nlog-level=info\nlogger-type=stderr\nlog-message-format=pretty\n"},
      {"unsecured, heartbeat 0, DEBUG with the launcher region",
       "SecureLauncher = false\nHeartbeatInterval = 0s\n[Logging]\nServiceLogLevel = DEBUG\n[Debug]\nLog = launcher\n",
       false, "heartbeat-interval-seconds=0\n",
       "\n[*]\nlog-level=debug\nlogger-type=stderr\nlog-message-format=pretty\n"},
      {"secured, heartbeat 1.5 s, DEBUG without the launcher region",
       "HeartbeatInterval = 1500ms\n[Logging]\nServiceLogLevel = DEBUG\nServiceLogFormat = JSON\n", true,
       "heartbeat-interval-seconds=2\n", "\n[*]\nlog-level=info\nlogger-type=stderr\nlog-message-format=json\n"},
  };
  const fs::path root = installRoot();
  const fs::path dir = configDir();
  // Owner and group of what the launcher's account must read privately. The configuration uses the
  // same name for User and Group, so the account needs a group of its own name.
  const std::string secret = runAs_ + ":" + runAs_;
  // Carried from one secured case to the next, to show that a start with no files left makes a new
  // certificate authority.
  std::string lastAuthority;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the unsecured second case would find the key files of the secured first one and
    // fail its checks that they don't exist.
    fs::remove_all(root_ / "etc");
    auto p = start(launcherConfig(c.settings), root);
    ASSERT_TRUE(p->WaitForInOrder(kStartedInOrder, 60s)) << p->Output();

    const std::string d = dir.string() + "/";
    std::string tls, cookie;
    // Unsecured, both strings stay empty and their lines drop out of the expected texts. The
    // cookie line is shared by launcher.conf and launcher.local.conf.
    if (c.secured) {
      tls = "enable-ssl=1\ncertificate-file=" + d + "kelbrook-halyard-launcher.cert\ncertificate-key-file=" + d +
            "kelbrook-halyard-launcher.key\n";
      cookie = "secure-cookie-key-file=" + d + "secure-cookie-key\n";
    }
    EXPECT_EQ(readFile(dir / "launcher.conf"),
              "\n[server]\naddress=0.0.0.0\nport=" + std::to_string(port_) + "\nserver-user=" + runAs_ +
                  "\nadmin-group=" + runAs_ + "\nscratch-path=" + (root_ / "scratch").string() + "\n" + tls + cookie +
                  "unprivileged=1\nauthorization-enabled=" + (c.secured ? "1" : "0") + "\n" + c.heartbeatLine +
                  "\n[cluster]\nname=Local\ntype=local\nexe=" + root.string() +
                  "/ext/kelbrook-local-launcher\nconfig-file=" + d + "launcher.local.conf\n");
    // The local cluster gets its own scratch directory, named after the cluster, below the one
    // configured for the launcher.
    EXPECT_EQ(readFile(dir / "launcher.local.conf"), "\ncellwarden-path=" + root.string() +
                                                         "/ext/cellwarden\nscratch-path=" +
                                                         (root_ / "scratch" / "Local").string() + "\n" + cookie);
    EXPECT_EQ(readFile(dir / "logging.conf"), c.logging);
    // These hold no secrets: root owns them and the launcher's account can read them but not write
    // to them.
    for (const char* name : {"launcher.conf", "launcher.local.conf", "logging.conf", "launcher-signing.pub"}) {
      EXPECT_EQ(statOf(dir / name), (Stat{0644, "root:root"})) << name;
    }
    EXPECT_EQ(statOf(dir), (Stat{0750, secret}));
    // The parent was removed as well, so start-up has to create it with the same owner and mode as
    // the directory inside it.
    EXPECT_EQ(statOf(root_ / "etc"), (Stat{0750, secret}));
    if (c.secured) {
      for (const char* name : {"kelbrook-halyard-launcher.key", "kelbrook-halyard-launcher.cert",
                               "kelbrook-halyard-launcher.ca", "secure-cookie-key"}) {
        EXPECT_EQ(statOf(dir / name), (Stat{0600, secret})) << name;
      }
      // Checks the chain, the server purpose and the host name together. Error output is folded
      // in, so a failed verification shows its reason in the comparison.
      const std::string verified =
          capture("openssl verify -purpose sslserver -verify_hostname " + hostName() + " -CAfile " +
                  (dir / "kelbrook-halyard-launcher.ca").string() + " " +
                  (dir / "kelbrook-halyard-launcher.cert").string() + " 2>&1");
      EXPECT_EQ(verified, (dir / "kelbrook-halyard-launcher.cert").string() + ": OK\n");
      const std::string authority = readFile(dir / "kelbrook-halyard-launcher.ca");
      EXPECT_NE(authority, lastAuthority);
      lastAuthority = authority;
    } else {
      EXPECT_FALSE(fs::exists(dir / "secure-cookie-key"));
      EXPECT_FALSE(fs::exists(dir / "kelbrook-halyard-launcher.key"));
    }

    // Shutdown kills the launcher and says nothing of an unexpected exit.
    const pid_t launcher = launcherPid(p->Pid());
    EXPECT_TRUE(alive(launcher));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
    EXPECT_EQ(p->Output().find("exited unexpectedly"), std::string::npos) << p->Output();
    // Allows up to 50 x 20 ms, one second: the server may be gone a moment before its killed
    // launcher has been reaped, and until then the launcher still counts as alive.
    for (int i = 0; i < 50 && alive(launcher); i++) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(launcher));
  }
}

// What a stand-in launcher does and what the server must then say.
struct FaultCase {
  std::string name;
  // The whole text of the program installed as the launcher, its interpreter line included.
  std::string program;
  std::string settings;
  // Log lines expected in this order, though others may come between them.
  std::vector<std::string> said;
  // Not empty: start-up ends with status 1 and this fatal line.
  std::string fatal;
  // Whether the server ends by itself.
  bool ends;
};

// Three cases let start-up finish and then make the launcher exit on cue; the last never gets past
// the health check. An unexpected exit leads to an orderly shutdown with status 0, a failed
// start-up to status 1.
TEST_F(ManagedLauncher, StandInLaunchersEndTheServerAsTheirFaultSays) {
  // The real launcher, dying with the script, until the server has passed
  // its start-up tasks and the test lets it go.
  const fs::path release = root_ / "release-launcher";
  // The script polls for the release file every 0.05 s, then kills the real launcher and reaps it
  // before going on to the exit command that each case appends. The parent-death signal keeps the
  // real launcher from outliving the script if the server kills the script first.
  const std::string run = "setpriv --pdeathsig KILL \"$real\" \"$1\" & pid=$!\nwhile [ ! -e '" + release.string() +
                          "' ]; do sleep 0.05; done\nkill $pid\nwait $pid\n";
  // Plain http, because the loop below turns SecureLauncher off for all cases.
  const std::string unhealthy = "request (GET http://" + hostName() + ":" + std::to_string(port_) +
                                "/v1/status) - failed with status=503";
  const FaultCase cases[] = {
      {"exits 3", wrapper(run + "exit 3\n"), "",
       {"Launcher started.", "Startup complete",
        "Launcher has exited unexpectedly (error=exit status 3). Initiating server process shutdown!"},
       "", true},
      {"exits 0", wrapper(run + "exit 0\n"), "",
       {"Startup complete", "Launcher has exited unexpectedly (error=None). Initiating server process shutdown!"},
       "", true},
      {"exits 3, not fatal", wrapper(run + "exit 3\n"), "UnexpectedExitIsFatal = false\n",
       {"Startup complete",
        "Launcher has exited unexpectedly but unexpectedExitIsFatal=false (error=exit status 3). Skipping server "
        "process shutdown..."},
       "", false},
      {"answers 503", "#!/usr/bin/python3\n"
                      "import http.server, sys\n"
                      "port = int([l[5:] for l in open(sys.argv[1]) if l.startswith('port=')][0])\n"
                      "class H(http.server.BaseHTTPRequestHandler):\n"
                      "    def do_GET(self):\n"
                      "        self.send_response(503)\n"
                      "        self.send_header('Content-Length', '0')\n"
                      "        self.end_headers()\n"
                      "http.server.ThreadingHTTPServer(('0.0.0.0', port), H).serve_forever()\n",
       // With retries the client's first back-off (1 s) outlasts the check's
       // second, and the check ends with the deadline instead.
       "StartupTimeout = 2s\nRetryEnabled = false\n", {"Waiting until launcher is started..."},
       "Error: Unable to wait for launcher to come up: timeout waiting for the launcher to start: last error: " +
           unhealthy,
       true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    // A release file left from the case before would let the next launcher exit at once, in the
    // middle of the start-up tasks.
    fs::remove(release);
    auto p = start(launcherConfig("SecureLauncher = false\n" + c.settings), installRoot(c.program));
    if (c.fatal.empty()) {
      // The release file may be created only after this line has been logged, or the exit would be
      // met by start-up instead of by the running server.
      ASSERT_TRUE(p->WaitForInOrder({"Startup complete"}, 60s)) << p->Output();
      std::ofstream(release).close();
    }
    ASSERT_TRUE(p->WaitForInOrder(c.said, 60s)) << p->Output();
    if (!c.fatal.empty()) {
      EXPECT_EQ(p->Wait(), 1) << p->Output();
      EXPECT_NE(p->Output().find("level=fatal msg=\"" + c.fatal + "\""), std::string::npos) << p->Output();
      continue;
    }
    if (c.ends) {
      EXPECT_EQ(p->Wait(), 0) << p->Output();
    } else {
      // A second in which a wrong shutdown or restart could show itself before the next two
      // checks.
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(alive(p->Pid()));
      EXPECT_EQ(launcherPid(p->Pid()), 0) << "restarted";
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(), 0) << p->Output();
    }
    // Never restarted.
    const std::string out = p->Output();
    // First and last occurrence coincide, so the line was logged no more than once.
    EXPECT_EQ(out.find("Starting the launcher..."), out.rfind("Starting the launcher...")) << out;
  }
}

TEST_F(ManagedLauncher, ALateLauncherIsWaitedForWithoutTheServersOwnVariables) {
  // Three seconds late, then the real launcher, which keeps descriptor 3.
  const std::string program = wrapper("env > \"$(dirname \"$0\")/seen-env\"\nsleep 3\nexec \"$real\" \"$1\"\n");
  const fs::path root = installRoot(program);
  // The mark carries the HALYARD_ prefix that the launcher must not see. The HALYARD variable
  // added by start has no underscore, so the search below doesn't trip over it.
  auto p = start(launcherConfig("MonitorInterval = 0\n"), root, {"HALYARD_LAUNCHER_TEST_MARK=kept-back"});
  ASSERT_TRUE(p->WaitFor(std::regex("Waiting until launcher is started\\.\\.\\."), 30s)) << p->Output();
  const auto waiting = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->WaitFor(std::regex("Launcher started\\."), 30s)) << p->Output();
  const auto waited = std::chrono::steady_clock::now() - waiting;
  // The script sleeps 3 s, but the clock starts when the test notices the waiting line, which may
  // be a little late; hence 2.5 s as the lower bound. The upper one leaves room for the real
  // launcher to come up.
  EXPECT_GT(waited, 2500ms);
  EXPECT_LT(waited, 6s);
  ASSERT_TRUE(p->WaitForInOrder({"Launcher started.", "Launcher.MonitorInterval=0. Launcher health checks are disabled.",
                                 "Startup complete"}))
      << p->Output();
  EXPECT_EQ(p->Output().find("Starting health monitor for launcher..."), std::string::npos);
  // The added line break lets the first variable match as "\nNAME=" too, and keeps a longer name
  // that merely ends in PATH from matching. If the file were missing, the HALYARD_ check would
  // pass on empty text, but the PATH check would fail.
  const std::string env = "\n" + readFile(root / "ext" / "seen-env");
  EXPECT_EQ(env.find("HALYARD_"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
  EXPECT_NE(env.find("\nZQ_LOG_CONF_FILE=" + (configDir() / "logging.conf").string() + "\n"), std::string::npos)
      << env;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

// A stopped process keeps its pid and its listening socket but answers nothing. No exit is
// reported, so the health check, here every second, has to notice.
TEST_F(ManagedLauncher, ALauncherThatStopsAnsweringShutsTheServerDownAtTheNextCheck) {
  auto p = start(launcherConfig("SecureLauncher = false\nMonitorInterval = 1s\n"), installRoot());
  ASSERT_TRUE(p->WaitForInOrder(kStartedInOrder, 60s)) << p->Output();
  const pid_t launcher = launcherPid(p->Pid());
  ASSERT_TRUE(alive(launcher));
  ::kill(launcher, SIGSTOP);
  EXPECT_EQ(p->Wait(20s), 0) << p->Output();
  ::kill(launcher, SIGCONT);
  // The server has ended and its output is complete, so no waiting time is needed. The expected
  // text stops before the cause of the failed request; the end of the message is checked
  // separately.
  EXPECT_TRUE(p->WaitForInOrder({"Launcher is unhealthy: unable to send request to http://" + hostName() + ":" +
                                 std::to_string(port_) + "/v1/status: "},
                                0ms))
      << p->Output();
  EXPECT_NE(p->Output().find(". Initiating server process shutdown!"), std::string::npos);
}

// SIGKILL leaves the server no chance to clean up, so the launcher's death can't come from the
// server's own shutdown steps.
TEST_F(ManagedLauncher, TheUnprivilegedLauncherDiesWithAKilledServer) {
  auto p = start(launcherConfig(), installRoot());
  ASSERT_TRUE(p->WaitForInOrder(kStartedInOrder, 60s)) << p->Output();
  const pid_t launcher = launcherPid(p->Pid());
  ASSERT_TRUE(alive(launcher));
  p->Signal(SIGKILL);
  // Death by a signal is reported as a shell does it: 128 + 9 = 137.
  EXPECT_EQ(p->Wait(), 128 + SIGKILL);
  // Reaped by whoever inherits it; a zombie is dead too.
  bool gone = false;
  // Tries for up to 100 x 20 ms, two seconds. An empty status means the /proc entry is gone.
  for (int i = 0; i < 100 && !gone; i++) {
    const std::string status = readFile("/proc/" + std::to_string(launcher) + "/status");
    gone = status.empty() || status.find("State:\tZ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << readFile("/proc/" + std::to_string(launcher) + "/status");
  // After a failure, keeps the launcher from outliving the test and holding its port.
  if (!gone) ::kill(launcher, SIGKILL);
}

// The victim file stands for one the server must not touch through a planted link. The links are a
// single hop to an existing file, so "too many levels of symbolic links" is the error of an open
// that refuses to follow a link, not of a loop.
TEST_F(ManagedLauncher, HostileOrMissingPiecesFailStartUpNamingThem) {
  const fs::path victim = root_ / "shadow";
  struct Case {
    std::string name;
    // Runs after the old configuration directory is removed and before the server starts, so that
    // the server finds the planted link already there.
    std::function<void()> prepare;
    std::string settings;
    // Overrides the file's setting. Written out unchanged, the value with the line break would put
    // "authorization-enabled=0" on a launcher.conf line of its own.
    std::vector<std::string> env;
    std::string fatal;
    bool realLauncher = true;
  } cases[] = {
      {"planted cookie-key link",
       [&] {
         // This case keeps the secured default, since an unsecured launcher gets no cookie key and
         // the link would go unnoticed.
         fs::create_directories(configDir());
         fs::create_symlink(victim, configDir() / "secure-cookie-key");
       },
       "", {},
       "Error: failed to initialize launcher configuration: unable to generate launcher configuration files: cannot "
       "open " + (configDir() / "secure-cookie-key").string() + " for reading: open " +
           (configDir() / "secure-cookie-key").string() + ": too many levels of symbolic links"},
      {"planted launcher.conf link",
       [&] {
         fs::create_directories(configDir());
         fs::create_symlink(victim, configDir() / "launcher.conf");
       },
       "SecureLauncher = false\n", {},
       "Error: failed to initialize launcher configuration: unable to generate launcher configuration files: open " +
           (configDir() / "launcher.conf").string() + ": too many levels of symbolic links"},
      {"a value with a line break", [] {}, "", {"HALYARD_LAUNCHER_SCRATCHPATH=/tmp/s\nauthorization-enabled=0"},
       "Error: failed to initialize launcher configuration: Launcher.ScratchPath must not hold a line break or NUL "
       "character"},
      {"the program missing", [] {}, "", {},
       "Error: failed to initialize launcher configuration: unable to start the launcher because the launcher binary "
       "could not be found: stat " + (root_ / "install" / "ext" / "kelbrook-launcher").string() +
           ": no such file or directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc");
    // Content and mode are set afresh for each case, so a change found below belongs to the case
    // just run.
    std::ofstream(victim, std::ios::trunc) << "root:$y$secret:";
    fs::permissions(victim, fs::perms(0640));
    c.prepare();
    const fs::path root = installRoot();
    if (!c.realLauncher) fs::remove(root / "ext" / "kelbrook-launcher");
    auto p = start(launcherConfig(c.settings), root, c.env);
    EXPECT_EQ(p->Wait(), 1) << p->Output();
    // The line escapes what the message quotes.
    EXPECT_NE(p->Output().find("level=fatal msg=\"" + c.fatal + "\""), std::string::npos) << p->Output();
    // Failing with the right message isn't enough: the link's target must have kept its content,
    // mode and owner.
    EXPECT_EQ(readFile(victim), "root:$y$secret:");
    EXPECT_EQ(statOf(victim), (Stat{0640, "root:root"}));
  }
}

// A content job started by a request runs through the launcher, which the
// job row names; killing the launcher ends the server. Both databases hold
// the job rows.
class ManagedLauncherContent : public ManagedLauncher, public ::testing::WithParamInterface<Backend> {};

// The lifespan branch acknowledges start-up and stays in its loop until shutdown; any other scope
// gets the fixed reply whose body the test looks for.
constexpr const char* kApp = R"(async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            m = await receive()
            if m["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif m["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"through the launcher"})
)";

// Deploys the app, fetches it once so that a job starts, finds that job's row, and then kills the
// launcher under the running server.
TEST_P(ManagedLauncherContent, AnASGIAppAnswersThroughTheLauncherAndTheLaunchersDeathEndsTheServer) {
  std::string database;
  // For SQLite the text stays empty and the configuration names no database; Postgres gets a fresh
  // one, or the case is skipped if there is none.
  if (GetParam() == Backend::Postgres) {
    const std::string url = halyard::store::testing::FreshPostgresURL();
    if (url.empty()) GTEST_SKIP() << "no PostgreSQL";
    database = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url + "\n";
  }
  const fs::path bundle = root_ / "api";
  fs::create_directories(bundle);
  // The manifest names the version of the interpreter at hand. The empty end argument keeps a line
  // break out of the JSON string, where it would be invalid.
  const std::string version =
      capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
  std::ofstream(bundle / "manifest.json")
      << R"({"version":1,"metadata":{"appmode":"python-fastapi","entrypoint":"app:app"},"python":{"version":")"
      << version << R"(","package_manager":{"name":"pip","package_file":"requirements.txt"}}})";
  std::ofstream(bundle / "app.py") << kApp;
  // Left empty, as the app needs no packages, but it must exist: the manifest names it and tar
  // would fail without it.
  std::ofstream(bundle / "requirements.txt");
  const std::string archive = (root_ / "api.tar.gz").string();
  ASSERT_EQ(run("tar czf " + archive + " -C " + bundle.string() + " manifest.json app.py requirements.txt"), 0);

  // The client's back-off still runs after the launcher's death, in steps
  // of a fraction of a second rather than the default seconds.
  auto p2 = start(launcherConfig("RetryMinWait = 200ms\nRetryMaxWait = 1s\n" + database), installRoot());
  auto s = SetUpPublishing(*p2, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"via-launcher","access_type":"acl"})", archive);
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last << p2->Output();
  const std::string reply = capture("curl -s -i" + s->byKey + s->base + "/content/" + d.guid + "/");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply << p2->Output();
  EXPECT_EQ(bodyOf(reply), "through the launcher");

  // With exceptions off, a reply that isn't JSON becomes a discarded value, which fails the array
  // check below instead of throwing. A bare array and an object with "results" are both accepted.
  auto jobs = nlohmann::json::parse(capture("curl -s" + s->byKey + s->base + "/__api__/v1/content/" + d.guid + "/jobs"),
                                    nullptr, false);
  if (jobs.is_object() && jobs.contains("results")) jobs = jobs["results"];
  ASSERT_TRUE(jobs.is_array()) << jobs.dump();
  int viaLauncher = 0;
  for (const auto& job : jobs) {
    // Jobs with other tags are passed over; exactly one must have run the app, and its row must
    // hold a launcher id.
    if (job.value("tag", "") != "run_fastapi_app") continue;
    EXPECT_TRUE(job["remote_id"].is_string() && !job["remote_id"].get<std::string>().empty()) << job.dump();
    viaLauncher++;
  }
  EXPECT_EQ(viaLauncher, 1) << jobs.dump();

  const pid_t launcher = launcherPid(p2->Pid());
  ASSERT_TRUE(alive(launcher));
  ::kill(launcher, SIGKILL);
  // Stopping the app's worker asks the dead launcher, whose client retries
  // with back-off before the shutdown goes on.
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(p2->Wait(90s), 0) << p2->Output();
  // Printed for information; the only limit on the time is the 90 s wait above.
  std::cout << "[ figures  ] shutdown after the launcher's death: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms\n";
  EXPECT_NE(p2->Output().find(
                "Launcher has exited unexpectedly (error=signal: killed). Initiating server process shutdown!"),
            std::string::npos)
      << p2->Output();
}

INSTANTIATE_TEST_SUITE_P(Backends, ManagedLauncherContent, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         halyard::store::testing::BackendName);

}  // namespace
}  // namespace hyit
