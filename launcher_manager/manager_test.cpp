/*
 * Drives the launcher manager against a small Python program put where Setup looks for the
 * launcher. The fixture builds a temporary installation and a configuration with a free port;
 * writeStandIn then decides whether that program exits at once or serves health checks. What the
 * program was given is read back from files it leaves beside itself, and what the manager reported
 * from a logger writing to memory. The fixture hands files to another account, so without root its
 * tests are skipped.
 */
#include "launcher_manager/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "launcher/client.h"
#include "launcher/context.h"
#include "launcher/signature.h"
#include "launcher_manager/config_dir.h"
#include "util/fmt.h"
#include "util/hostname.h"
#include "util/ownership.h"
#include "util/testing/ports.h"
#include "util/testing/shell.h"
#include "zqlog/test_support.h"

namespace halyard::launcher_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How a stand-in launcher behaves: it writes its arguments, environment
// and descriptor 3 beside itself, prints a line on each stream, then exits
// with exitCode, or after delay answers every GET with status on the
// port of its launcher.conf.
struct StandIn {
  // Unset means the program stays up and serves; the script then receives Python's None.
  std::optional<int> exitCode;
  int status = 200;
  double delaySeconds = 0;
};

// The %q places turn the paths into quoted literals that Python reads as well. The remaining
// arguments go in the order of the script: exit code, delay, then status. The port is cut from the
// configuration line, so "port=8080" gives 8080 after its first five characters.
void writeStandIn(const std::string& path, const StandIn& s) {
  const std::string dir = fs::path(path).parent_path().string();
  // The unnamed stream closes at the end of this statement, so the script is completely written
  // before it is made executable and run.
  std::ofstream(path) << Sprintf(R"(#!/usr/bin/python3
import http.server, os, sys, time
open(%q, "w").write("\n".join(sys.argv[1:]))
open(%q, "w").write("\n".join(k + "=" + v for k, v in os.environ.items()))
try:
    open(%q, "wb").write(os.read(3, 100))
except OSError:
    pass
print("hello out", flush=True)
print("hello err", file=sys.stderr, flush=True)
exit_code = %s
if exit_code is not None:
    sys.exit(exit_code)
time.sleep(%v)
port = int([l[5:] for l in open(sys.argv[1]).read().splitlines() if l.startswith("port=")][0])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(%d)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("0.0.0.0", port), H).serve_forever()
)",
                                 dir + "/args", dir + "/env", dir + "/fd3",
                                 s.exitCode ? std::to_string(*s.exitCode) : std::string("None"), s.delaySeconds,
                                 s.status);
  ::chmod(path.c_str(), 0755);
}

class LauncherManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "gives files to another account: needs root";
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "lm-manager-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Set only once the directory exists. A skipped or failed set-up leaves it empty, and TearDown
    // then removes nothing.
    dir_ = tmpl;
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/ext");
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    cfg_ = *cfg;
    config::LauncherConfig& l = cfg_->Launcher;
    l.Enabled = true;
    l.Local = true;
    l.User = "nobody";
    l.Group = "nogroup";
    // Its parent etc does not exist either, so Setup has two levels to create.
    l.ConfigDir = dir_ + "/etc/launcher";
    l.ScratchPath = dir_ + "/scratch";
    l.SecureLauncher = false;
    l.Port = util::testing::FreeLoopbackPort();
    logger_ = zqlog::testing::NewTestLogger(out_);
    manager_ = std::make_unique<LauncherManager>(logger_, l.ConfigDir, root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string program() const { return root_ + "/ext/kelbrook-launcher"; }
  std::string url() const { return Sprintf("http://127.0.0.1:%d", cfg_->Launcher.Port); }
  // Signs with the same key file that the tests hand to Setup; whichever comes first creates it.
  // Null when the client cannot be made.
  std::shared_ptr<launcher::Client> client() const {
    auto pem = launcher::LoadOrCreateSigningKey(dir_ + "/signing.key");
    auto c = launcher::NewClient(nullptr, nullptr, "nobody", "", "", {}, *pem);
    return c ? *c : nullptr;
  }

  std::string dir_, root_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<zqlog::testing::MemoryWriter> out_ = std::make_shared<zqlog::testing::MemoryWriter>();
  std::shared_ptr<zqlog::Logger> logger_;
  std::unique_ptr<LauncherManager> manager_;
};

TEST_F(LauncherManagerTest, SetupMakesTheDirectoryWritesTheFilesAndSaysWhereTheLauncherListens) {
  writeStandIn(program(), {});
  // Turned on here alone, which is what makes the URL https and brings the CA and cookie key paths
  // into the answer.
  cfg_->Launcher.SecureLauncher = true;
  auto info = manager_->Setup(*cfg_, dir_ + "/signing.key");
  ASSERT_TRUE(info) << info.error().Message();
  const std::string configDir = cfg_->Launcher.ConfigDir;
  EXPECT_EQ(info->LauncherServerURL, Sprintf("https://%s:%d", *util::Hostname(), cfg_->Launcher.Port));
  EXPECT_EQ(info->LauncherCAFile, configDir + "/kelbrook-halyard-launcher.ca");
  EXPECT_EQ(info->SecureCookieKeyFile, configDir + "/secure-cookie-key");

  const auto nobody = *GetUsernameIds("nobody");
  // Both levels were missing, so both must carry the mode and the owner, not just the last one.
  for (const std::string& d : {dir_ + "/etc", configDir}) {
    SCOPED_TRACE(d);
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so an added setgid
    // bit would be noticed too.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(*util::GetGroupnameId("nogroup")));
  }
  const std::string pub = configDir + "/launcher-signing.pub";
  auto key = launcher::ParseRSAPrivateKey(readFile(dir_ + "/signing.key"));
  ASSERT_TRUE(key);
  // Derived afresh from the private key on disk, which ties the published half to the file Setup
  // was told to use.
  EXPECT_EQ(readFile(pub), *launcher::PublicKeyPEM(**key));
  struct stat st{};
  ASSERT_EQ(::stat(pub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (std::string_view name : {"launcher.conf", "launcher.local.conf", "logging.conf", "kelbrook-halyard-launcher.key",
                                "secure-cookie-key"}) {
    EXPECT_TRUE(fs::exists(configDir + "/" + std::string(name))) << name;
  }

  // An existing directory is left as it is.
  ASSERT_EQ(::chmod(configDir.c_str(), 0755), 0);
  // The 0755 set just above differs from the mode Setup gives to new directories, so its survival
  // shows that the second call changed nothing there.
  ASSERT_TRUE(manager_->Setup(*cfg_, dir_ + "/signing.key"));
  ASSERT_EQ(::stat(configDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LauncherManagerTest, SetupWithoutTheProgramFailsAfterWritingTheFiles) {
  auto info = manager_->Setup(*cfg_, dir_ + "/signing.key");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(),
            "unable to start the launcher because the launcher binary could not be found: stat " + program() +
                ": no such file or directory");
  // The program is looked for last, so the configuration is already in place when its absence is
  // reported.
  EXPECT_TRUE(fs::exists(cfg_->Launcher.ConfigDir + "/launcher.conf"));
}

TEST_F(LauncherManagerTest, SetupRefusesASettingWithALineBreakBeforeWritingAnything) {
  writeStandIn(program(), {});
  // In a file of one setting per line, the part after the break would stand as a setting of its
  // own.
  cfg_->Launcher.ScratchPath = "/tmp/scratch\nauthorization-enabled=0";
  auto info = manager_->Setup(*cfg_, dir_ + "/signing.key");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "Launcher.ScratchPath must not hold a line break or NUL character");
  // Not even the directory is there, which shows that the check comes before any writing.
  EXPECT_FALSE(fs::exists(cfg_->Launcher.ConfigDir));
}

TEST_F(LauncherManagerTest, AnUnexpectedEndIsLoggedAndShutsTheServerDownWhenFatal) {
  struct Case {
    std::string name;
    int exitCode;
    bool fatal;
    std::string want;
  } cases[] = {
      {"exit 3, fatal", 3, true,
       "Launcher has exited unexpectedly (error=exit status 3). Initiating server process shutdown!"},
      {"exit 0, fatal", 0, true, "Launcher has exited unexpectedly (error=None). Initiating server process shutdown!"},
      {"exit 3, not fatal", 3, false,
       "Launcher has exited unexpectedly but unexpectedExitIsFatal=false (error=exit status 3). Skipping server "
       "process shutdown..."},
  };
  ::setenv("HALYARD_LAUNCHER_TEST_SECRET", "kept", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a matching line cannot come from the one before.
    out_->Reset();
    writeStandIn(program(), {.exitCode = c.exitCode, .status = 200, .delaySeconds = 0});
    ASSERT_TRUE(manager_->Setup(*cfg_, dir_ + "/signing.key"));
    auto [ctx, cancelCtx] = WithCancel(Context::Background());
    std::atomic<int> cancels{0};
    manager_->Start(ctx, [&] { cancels++; }, logger_, c.fatal, std::string(32, 'k'));
    cancelCtx();
    EXPECT_EQ(cancels, c.fatal ? 1 : 0);
    const std::string log = out_->Text();
    EXPECT_NE(log.find("msg=\"Starting the launcher...\""), std::string::npos) << log;
    // The log quotes its message, so the wanted text goes through %q to match the quotes and
    // escapes.
    EXPECT_NE(log.find(Sprintf("msg=%q", c.want)), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"hello out\" stream=stdout subprocess=kelbrook-launcher"), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"hello err\" stream=stderr subprocess=kelbrook-launcher"), std::string::npos) << log;
  }
  ::unsetenv("HALYARD_LAUNCHER_TEST_SECRET");
  // One argument, the launcher's environment without HALYARD_ names, and
  // the key on descriptor 3.
  EXPECT_EQ(readFile(root_ + "/ext/args"), cfg_->Launcher.ConfigDir + "/launcher.conf");
  // With a newline added on both sides, the first and last entries can also be matched as whole
  // lines.
  const std::string env = "\n" + readFile(root_ + "/ext/env") + "\n";
  EXPECT_EQ(env.find("HALYARD_LAUNCHER_TEST_SECRET"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPATH=" + std::string(std::getenv("PATH")) + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nZQ_LOG_CONF_FILE=" + cfg_->Launcher.ConfigDir + "/logging.conf\n"), std::string::npos) << env;
  EXPECT_EQ(readFile(root_ + "/ext/fd3"), std::string(32, 'k'));
}

TEST_F(LauncherManagerTest, ShutdownKillsTheLauncherWithoutTheUnexpectedExitLine) {
  writeStandIn(program(), {});
  ASSERT_TRUE(manager_->Setup(*cfg_, dir_ + "/signing.key"));
  auto [ctx, cancelCtx] = WithCancel(Context::Background());
  std::atomic<int> cancels{0};
  // Start blocks until the launcher ends, so it needs a thread of its own here.
  std::thread run([&] { manager_->Start(ctx, [&] { cancels++; }, logger_, true, std::string(32, 'k')); });
  auto c = client();
  launcher::Config lc;
  lc.URL = url();
  // Waits for a real answer first, so that the cancel below meets a launcher that is up and not
  // one still starting.
  ASSERT_TRUE(WaitUntilStarted(Context::Background(), lc, *c, Duration(10s), Duration(100ms)));
  const auto start = std::chrono::steady_clock::now();
  cancelCtx();
  run.join();
  // Leaves ample room over the 200 ms after which an output pump notices that it should stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(out_->Text().find("exited unexpectedly"), std::string::npos) << out_->Text();
  // With the launcher killed, nothing answers on its port any more.
  EXPECT_FALSE(LauncherHealthCheck(Context::Background(), lc, *c));
}

// The stand-in run directly, as the server's launcher would be.
class Served {
 public:
  // execl returns only on failure, and the child then leaves by _exit so that it does not run on
  // as a second copy of the tests.
  Served(const std::string& program, const std::string& conf) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), conf.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // Waiting after the kill reaps the child and makes sure that the port is free before the next
  // block starts another one.
  ~Served() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

TEST_F(LauncherManagerTest, HealthChecksTellAnswersFailuresAndALateStart) {
  auto c = client();
  ASSERT_TRUE(c);
  launcher::Config lc;
  lc.URL = url();
  const std::string address = url() + "/v1/status";
  const std::string conf = dir_ + "/launcher.conf";
  std::ofstream(conf) << Sprintf("\n[server]\nport=%d\n", cfg_->Launcher.Port);

  Status none = LauncherHealthCheck(Context::Background(), lc, *c);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("unable to send request to " + address + ": ")) << none.error().Message();
  {
    auto [done, cancel] = WithCancel(Context::Background());
    cancel();
    // The context has already ended, so the result is Ok without a launcher and long before the 30
    // seconds are up.
    EXPECT_TRUE(WaitUntilStarted(done, lc, *c, Duration(30s), Duration(1s)));
  }
  {
    writeStandIn(program(), {.exitCode = std::nullopt, .status = 503, .delaySeconds = 0});
    Served s(program(), conf);
    // Until it listens the checks fail to connect; then with its status.
    for (int i = 0; i < 100 && LauncherHealthCheck(Context::Background(), lc, *c).error().Message().starts_with(
                                   "unable to send");
         i++) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string want = "request (GET " + address + ") - failed with status=503";
    Status answered = LauncherHealthCheck(Context::Background(), lc, *c);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().Message(), want);
    // The timeout is no multiple of the interval, so this also covers the shortened last pause.
    Status timedOut = WaitUntilStarted(Context::Background(), lc, *c, Duration(1500ms), Duration(1s));
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().Message(), "timeout waiting for the launcher to start: last error: " + want);

    zqlog::testing::DefaultLoggerCapture log;
    std::atomic<int> cancels{0};
    // The first check already fails, so Monitor returns without waiting out an interval and
    // cancels exactly once.
    Status monitored = Monitor(Context::Background(), [&] { cancels++; }, lc, *c, Duration(1s));
    ASSERT_FALSE(monitored);
    EXPECT_EQ(monitored.error().Message(), "launcher health check failed: " + want);
    EXPECT_EQ(cancels, 1);
    EXPECT_NE(log.Text().find("Launcher is unhealthy: " + want + ". Initiating server process shutdown!"),
              std::string::npos)
        << log.Text();
  }
  {
    writeStandIn(program(), {.exitCode = std::nullopt, .status = 200, .delaySeconds = 3});
    Served s(program(), conf);
    const auto start = std::chrono::steady_clock::now();
    Status st = WaitUntilStarted(Context::Background(), lc, *c, Duration(30s), Duration(1s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(st) << st.error().Message();
    // Below the 3 seconds of delay because the clock starts after the fork. The upper bound allows
    // for Python's start and one more interval.
    EXPECT_GT(took, 2500ms);
    EXPECT_LT(took, 5s);

    // Healthy: the monitor keeps checking until the server ends it.
    auto [ctx, cancelCtx] = WithCancel(Context::Background());
    std::atomic<int> cancels{0};
    std::thread m([&] { EXPECT_TRUE(Monitor(ctx, [&] { cancels++; }, lc, *c, Duration(200ms))); });
    // Long enough for several checks at 200 ms apart, so a healthy answer is seen to keep the loop
    // going.
    std::this_thread::sleep_for(700ms);
    cancelCtx();
    m.join();
    EXPECT_EQ(cancels, 0);
  }
}

}  // namespace
}  // namespace halyard::launcher_manager
