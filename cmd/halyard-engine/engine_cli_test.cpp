// The real halyard-engine binary on its command line, run as nobody: the
// engine refuses the administrative account.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing/built_program.h"
#include "util/testing/fs.h"
#include "util/testing/install_root.h"
#include "util/testing/ports.h"
#include "util/testing/shell.h"

namespace halyard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using util::testing::ShellQuote;

// Gives each test its own content, installation root and temporary folder, and two ways to run the
// engine. run waits for the engine to end and returns its output, which suits start-up failures.
// startEngine leaves it serving, and the test must then wait for it, stop it and reap it.
class EngineCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only root can switch to another account. A skip in SetUp also keeps the test body from
    // running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as nobody";
    // nobody must reach the content, which lives in the test's own folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir_ / "api");
    // A comment is enough here, because the start-up tests infer the mode from the directory
    // without sending the API a request.
    std::ofstream(dir_ / "api/Pipewright.R") << "# an API\n";
    std::filesystem::create_directories(dir_ / "py");
    std::ofstream(dir_ / "py/app.py") << "def app(environ, start_response): pass\n";
    std::ofstream(dir_ / "py/manifest.json") << R"({"metadata": {"appmode": "python-api", "entrypoint": "app"}})";
    // An opening brace alone is unfinished JSON, for the test of the manifest parse error.
    std::ofstream(dir_ / "broken.json") << "{";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    util::testing::MakeInstallRoot(root_, HALYARD_SOURCE_ROOT "/share", {HALYARD_LISTEN_PIN});
    std::filesystem::create_directories(tmp_);
    // World-writable with the sticky bit, as /tmp usually is: nobody can create files here but
    // cannot remove those of other users.
    ASSERT_EQ(::chmod(tmp_.c_str(), 01777), 0);
  }

  // The engine's exit status and everything it wrote, from workDir.
  util::testing::ShellResult run(const std::vector<std::string>& args, const std::string& workDir = "/",
                                 const std::string& env = "") {
    // The arguments and paths are quoted, but env goes in as it stands, so it has to be shell
    // words such as NAME=value. The cd comes first and sets the directory that a relative -appdir
    // is resolved against.
    std::string cmd = "cd " + ShellQuote(workDir) + " && env HALYARD=" + ShellQuote(root_) +
                      " TMPDIR=" + ShellQuote(tmp_) + " " + env + " runuser -u nobody -- " +
                      ShellQuote(HALYARD_ENGINE_BINARY);
    for (const std::string& a : args) cmd += " " + ShellQuote(a);
    // Both streams are joined, so a test can look for log lines, fatal errors and usage text in
    // one string. The empty input keeps the engine from waiting on a terminal.
    return util::testing::RunShell(cmd + " 2>&1 </dev/null");
  }

  static std::string listenOn(int port) { return "127.0.0.1:" + std::to_string(port); }

  // The engine serving in the background as nobody, its log in log_.
  pid_t startEngine(const std::vector<std::string>& args) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return -1;
    std::vector<std::string> argv = {HALYARD_ENGINE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    // The pointers lead into the strings of argv, so argv must be complete before this loop and
    // stay unchanged until execv.
    for (std::string& a : argv) cargs.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    cargs.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HALYARD", root_.c_str(), 1);
      ::setenv("TMPDIR", tmp_.c_str(), 1);
      // Opened before the account changes, so the log file is created with root's rights and
      // nobody merely inherits the open stream. The exit codes 126, 125 and 127 tell apart a
      // failed log, a failed account change and a failed start.
      if (std::freopen(log_.c_str(), "w", stderr) == nullptr) ::_exit(126);
      // The group has to change first, because after setuid the process no longer has the right to
      // change it.
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(125);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    return pid;
  }

  static bool waitUntilServing(int port) {
    // A hundred tries with a pause of 100 ms give the engine at least ten seconds to come up.
    for (int i = 0; i < 100; ++i) {
      // The body is thrown away and only the status code is printed, so the comparison sees 200 or
      // something else. While nothing listens yet, curl reports 000 and the loop goes on.
      auto r = util::testing::RunShell("curl -s -o /dev/null -w '%{http_code}' http://" + listenOn(port) + "/__ping__");
      if (r.output == "200") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static void stopEngine(pid_t pid) {
    ::kill(pid, SIGINT);
    // Waiting reaps the child, and it also means the engine has finished writing when a test reads
    // the log afterwards.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  util::testing::TempDir dir_;
  const std::string log_ = dir_ / "engine.log";
  // The installation the engine runs from: the shared files and the R
  // listener pin.
  const std::string root_ = dir_ / "root";
  // The engine's temporary folder, and so its content processes': a killed
  // R leaves its own temporary files behind.
  const std::string tmp_ = dir_ / "tmp";
};

TEST_F(EngineCli, VersionRequestComesBeforeAnythingElse) {
  // The second case puts an undefined flag and a missing configuration file around --version.
  // Either would be an error by itself, so status 0 shows that the request is answered before
  // flags are checked or files read.
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"},
                                        std::vector<std::string>{"-bogus", "--version", "-config", "/nonexistent"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    // The pattern has to match the whole output, so a log line or usage text before or after the
    // three lines fails the test.
    EXPECT_THAT(r.output, ::testing::MatchesRegex("Version: [^\n]+\nBuild: [^\n]+\nEdition: Engine\n"));
  }
}

// Each case ends by itself and needs no stopping. Those with valid content still have no listener,
// so the engine logs its runtimes and content mode and then ends with status 1, which lets the
// table check late start-up steps without serving. Usage errors end with 2 and help with 0.
TEST_F(EngineCli, StartUpFlagsAndTheirFatalTexts) {
  const std::string api = dir_ / "api";
  // The directory py holds a manifest.json, yet "no mode to guess" fails on it: a manifest counts
  // only when -manifest names it. In "last -r wins" the first path does not exist, so reaching
  // "Using R at /usr/bin/R" proves that it was replaced and not tried.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string env;
    int status;
    std::vector<std::string> want, notWant;
  } cases[] = {
      {"no appdir", {}, "", 1,
       {"Error: Unable to validate target content directory '': --appdir is required"}, {}},
      {"unknown flag", {"-bogus"}, "", 2, {"flag provided but not defined: -bogus", "Usage of Orvane Halyard"}, {}},
      {"unknown mode", {"-app-mode", "glossy-thing"}, "", 2, {"Usage of Orvane Halyard"}, {}},
      {"help", {"--help"}, "", 0, {"Usage of Orvane Halyard", "-appdir", "-sched-max-proc"}, {}},
      {"missing R command", {"-appdir", api, "-r", "/nonexistent/R"}, "", 1,
       {"Error: Unable to use R on this system: Could not locate an R installation using '/nonexistent/R'"}, {}},
      {"last -r wins", {"-appdir", api, "--r", "/nonexistent/R", "-r", "/usr/bin/R"}, "", 1,
       {"Using R at /usr/bin/R", "Python support is disabled", "Scrivel support is disabled",
        "Directory '" + api + "' contains 'api' content (inferred).",
        "Error: No server listeners are configured. Configure HTTPS.Listen, HTTP.Listen, HTTPS.UnixDomainSocket, or "
        "HTTP.UnixDomainSocket."},
       {}},
      {"missing Python command", {"-appdir", api, "-python", "python0.0"}, "", 1,
       {"Error: Unable to use Python on this system: Could not locate a Python installation using 'python0.0'"}, {}},
      {"missing directory", {"-appdir", dir_ / "nothing"}, "", 1,
       {"Error: Unable to validate target content directory '" + dir_ / "nothing" + "': Could not find " +
        dir_ / "nothing"}, {}},
      {"a file is no directory to list", {"-appdir", api + "/Pipewright.R"}, "", 1,
       {"Error: Unable to build application specification: open " + api + "/Pipewright.R: not a directory"}, {}},
      {"a forced mode needs no listing", {"-appdir", api + "/Pipewright.R", "-app-mode", "api"}, "", 1,
       {"Directory '" + api + "/Pipewright.R' contains 'api' content (forced).", "No server listeners"}, {}},
      {"manifest over files", {"-appdir", api, "-manifest", dir_ / "py/manifest.json"}, "", 1,
       {"Directory '" + api + "' contains 'python-api' content (manifest)."}, {}},
      {"forced over manifest", {"-appdir", api, "-manifest", dir_ / "py/manifest.json", "--app-mode=python-fastapi"},
       "", 1, {"contains 'python-fastapi' content (forced)."}, {}},
      {"broken manifest", {"-appdir", api, "-manifest", dir_ / "broken.json"}, "", 1,
       {"Error: Unable to parse manifest: Cannot parse manifest"}, {}},
      {"no mode to guess", {"-appdir", dir_ / "py"}, "", 1,
       {"Error: Unable to build application specification: Failed to guess AppMode - unknown application type"}, {}},
      {"launcher refused", {"-appdir", api}, "HALYARD_LAUNCHER_ENABLED=true", 1,
       {"Error: Launcher.Enabled is not supported by the engine runner, which runs content on this host"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, "/", c.env);
    // The output is printed with a wrong status, as it normally holds the reason.
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const std::string& w : c.want) EXPECT_THAT(r.output, HasSubstr(w));
    for (const std::string& w : c.notWant) EXPECT_THAT(r.output, Not(HasSubstr(w)));
  }
}

TEST_F(EngineCli, RelativeDirectoryIsShownAsGivenAndServedAbsolute) {
  // Run from the folder above the content, so "api/" resolves only if the engine uses its working
  // directory. No listener is given, hence the status 1 after the start-up lines.
  auto r = run({"-appdir", "api/", "-r", "/usr/bin/R"}, dir_.path());
  EXPECT_EQ(r.status, 1);
  // This line repeats the argument with its slash, while the next one shows the absolute path
  // without it.
  EXPECT_THAT(r.output, HasSubstr("AppDir specified ('api/'), running in 'single-app-mode'."));
  EXPECT_THAT(r.output, HasSubstr("Directory '" + dir_ / "api" + "' contains 'api' content (inferred)."));
  EXPECT_THAT(r.output, HasSubstr("Starting Orvane Halyard v"));
  EXPECT_THAT(r.output, HasSubstr("[Engine Edition]"));
}

TEST_F(EngineCli, AnInterruptEndsAServingEngineWithStatusZero) {
  const int port = util::testing::FreeLoopbackPort();
  const pid_t pid = startEngine({"-appdir", dir_ / "api", "-r", "/usr/bin/R", "-listen", listenOn(port)});
  // Not an ASSERT, so an engine that never answers is still interrupted and reaped below.
  EXPECT_TRUE(waitUntilServing(port));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the signal would not count as exited, so this shows that the engine
  // handled the interrupt and ended on its own.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The interpreter runs as the engine's own child, and the debug record of
// its input never shows the worker's secret.
TEST_F(EngineCli, ServesAWsgiDirectoryThroughTheNativePythonCreator) {
  // Replaces the stub from SetUp, which returns nothing, with an app that echoes the request path.
  std::ofstream(dir_ / "py/app.py") << "def app(environ, start_response):\n"
                                       "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
                                       "    return [b'wsgi at ' + environ['PATH_INFO'].encode()]\n";
  const int port = util::testing::FreeLoopbackPort();
  // The mode is forced because inference finds none in this directory. The debug log is switched
  // on for the check of the recorded input at the end.
  const pid_t pid = startEngine({"-app-mode", "python-api", "-python", "/usr/bin/python3", "-appdir", dir_ / "py",
                                 "-listen", listenOn(port), "-debug-log", "pyproc"});
  ASSERT_TRUE(waitUntilServing(port));
  auto r = util::testing::RunShell("curl -s -m 60 http://" + listenOn(port) + "/some/path");
  // The path in the answer proves that the request reached the app and was not answered by the
  // engine itself.
  EXPECT_EQ(r.output, "wsgi at /some/path");
  // Lists direct children only, so an interpreter started through an intermediate process would
  // not show up. It has to run before stopEngine, while the interpreter is still alive.
  auto children = util::testing::RunShell("ps -o args= --ppid " + std::to_string(pid));
  EXPECT_THAT(children.output, HasSubstr("/usr/bin/python3 " + root_ + "/python/run_app.py"));
  // The log is read only after the engine has ended, so late lines are not missed.
  stopEngine(pid);
  std::ifstream in(log_);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr("Sending app STDIN"));
  // The recorded input is JSON inside a quoted log field, which is why its quotes carry
  // backslashes. The field is present but empty: the record keeps its shape and only the value is
  // left out.
  EXPECT_THAT(log, HasSubstr(R"(\"SharedSecret\":\"\")"));
}

// An application framework through the same creator: a dash directory with
// the framework's stand-in beside the app, its routes at the root.
TEST_F(EngineCli, ServesADashDirectoryThroughTheNativePythonCreator) {
  const std::filesystem::path dash = dir_ / "dash";
  std::filesystem::create_directories(dash);
  // Placed as a package next to app.py, so the app's import finds it. Without the recursive option
  // only the files directly in the folder are copied, so a subfolder added to the test data would
  // be left behind.
  std::filesystem::copy(HALYARD_SOURCE_ROOT "/python/testdata/dash", dash / "dash");
  std::filesystem::copy_file(HALYARD_SOURCE_ROOT "/python/testdata/apps/dash/app.py", dash / "app.py");
  // The part before the colon names the module and the part after it the object inside, so app.py
  // has to define app.
  std::ofstream(dash / "manifest.json") << R"({"metadata": {"appmode": "python-dash", "entrypoint": "app:app"}})";
  const int port = util::testing::FreeLoopbackPort();
  const pid_t pid =
      startEngine({"-app-mode", "python-dash", "-python", "/usr/bin/python3", "-appdir", dash.string(), "-listen",
                   listenOn(port)});
  ASSERT_TRUE(waitUntilServing(port));
  auto page = util::testing::RunShell("curl -s -m 60 http://" + listenOn(port) + "/");
  EXPECT_THAT(page.output, HasSubstr("<div>dash page</div>"));
  EXPECT_THAT(page.output, HasSubstr(R"("requests_pathname_prefix": "/")"));
  // The -w text adds a blank and the content type after the body, so one comparison covers both.
  auto layout = util::testing::RunShell("curl -s -m 60 -w ' %{content_type}' http://" + listenOn(port) + "/_dash-layout");
  EXPECT_EQ(layout.output, R"({"html": "<div>dash page</div>"} application/json)");
  stopEngine(pid);
  std::ifstream in(log_);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log names the forced mode as the source, although a manifest with the same mode lies in
  // the directory.
  EXPECT_THAT(log, HasSubstr("contains 'python-dash' content (forced)."));
}

// R/run_api.R runs as the engine's own child on a directory whose api.R
// serves a route; its debug record too leaves the secret out.
TEST_F(EngineCli, ServesAnRApiThroughTheNativeRApiCreator) {
  std::filesystem::create_directories(dir_ / "rapi");
  // The text passes through two languages: C++ turns \\\" into \", which R reads as a plain quote
  // inside its own string, so sprintf produces {"sum":42}.
  std::ofstream(dir_ / "rapi/api.R")
      << "api <- list(GET = list(\"/sum\" = function(req) list(status = 200L, headers = list(\"Content-Type\" = "
         "\"application/json\"), body = sprintf(\"{\\\"sum\\\":%d}\", as.integer(req$query$a) + "
         "as.integer(req$query$b)))))\n";
  const int port = util::testing::FreeLoopbackPort();
  const pid_t pid = startEngine({"-app-mode", "api", "-r", "/usr/bin/R", "-appdir", dir_ / "rapi", "-listen",
                                 listenOn(port), "-debug-log", "rproc"});
  ASSERT_TRUE(waitUntilServing(port));
  // The address is in single quotes because the shell would otherwise take the & for the end of
  // the command and lose b=40.
  auto r = util::testing::RunShell("curl -s -m 120 -w ' %{http_code}' 'http://" + listenOn(port) + "/sum?a=2&b=40'");
  // The query values arrive as text and are added as integers, 2 + 40 = 42, so the answer shows
  // that both parameters came through.
  EXPECT_EQ(r.output, "{\"sum\":42} 200");
  auto children = util::testing::RunShell("ps -o args= --ppid " + std::to_string(pid));
  // The script must come from the test's own installation root, which shows that HALYARD was
  // followed and no other installation used.
  EXPECT_THAT(children.output, HasSubstr(root_ + "/R/run_api.R"));
  stopEngine(pid);
  std::ifstream in(log_);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr("Sending app STDIN"));
  EXPECT_THAT(log, HasSubstr(R"(\"SharedSecret\":\"\")"));
}

}  // namespace
}  // namespace halyard
