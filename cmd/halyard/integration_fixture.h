// What the real-binary tests share: the server process, a temporary root
// with a run-as account, curl helpers, and a server set up for publishing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/built_program.h"
#include "util/testing/shell.h"

extern char** environ;

namespace halyard::store::testing {
enum class Backend;
}

namespace hyit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the build tree's shared files run from a temporary installation
// root (set up once per test process, before main).
extern const bool kInstallRoot;

class ServerProcess {
 public:
  // binary empty: the server of the build tree. An installed binary runs
  // without the HALYARD variable, as from its installation root.
  explicit ServerProcess(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
                         const std::string& binary = "") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env;
    // extraEnv replaces what the test process has under the same name; an
    // entry that is a name alone ("TMPDIR") leaves the variable out.
    auto overridden = [&](std::string_view entry) {
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view name = entry.substr(0, eq + 1);
      return std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
        return x.starts_with(name) || (x.find('=') == std::string::npos && x == name.substr(0, eq));
      });
    };
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("KELBROOK_HALYARD_") || entry.starts_with("HALYARD_")) continue;
      if (!binary.empty() && entry.starts_with("HALYARD=")) continue;
      if (overridden(entry)) continue;
      env.emplace_back(entry);
    }
    std::erase_if(extraEnv, [](const std::string& x) { return x.find('=') == std::string::npos; });
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), binary.empty() ? std::string(HALYARD_BINARY) : binary);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    {
      std::lock_guard lock(liveMu());
      live().insert(this);
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }

  ~ServerProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Whether the output came to match re before the timeout.
  bool WaitFor(const std::regex& re, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::regex_search(out_, re); });
  }

  // Whether the texts came to appear in this order (std::regex recurses per
  // character, so long outputs are searched as plain text).
  bool WaitForInOrder(const std::vector<std::string>& texts, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t at = 0;
      for (const std::string& t : texts) {
        at = out_.find(t, at);
        if (at == std::string::npos) return false;
        at += t.size();
      }
      return true;
    });
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // The exit status, or 128 + the signal that ended the process.
  int Wait(std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    reader_.join();
    {
      std::lock_guard lock(liveMu());
      live().erase(this);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Kills every server still running, as their destructors would: a test's
  // root is removed only once no server writes in it, and fixtures that hold
  // their server end it after their TearDown.
  static void StopAll() {
    std::vector<ServerProcess*> running;
    {
      std::lock_guard lock(liveMu());
      running.assign(live().begin(), live().end());
    }
    for (ServerProcess* p : running) {
      p->Signal(SIGKILL);
      p->Wait();
    }
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  static std::mutex& liveMu() {
    static std::mutex mu;
    return mu;
  }
  static std::set<ServerProcess*>& live() {
    static std::set<ServerProcess*> servers;
    return servers;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};


inline int run(const std::string& command) { return std::system(command.c_str()); }

inline const std::regex kReachedTheEnd("Startup complete");

// A temporary root holding the data, temporary and mount directories, and
// an account for content to run as, made once per test process.
class ResolvedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    runAs_ = "hyit" + std::to_string(::getpid());
    // An account or group of this name can only be left by a killed test
    // process that had this pid: it is no one's now.
    run("userdel " + runAs_ + "b >/dev/null 2>&1; userdel " + runAs_ + " >/dev/null 2>&1; groupdel " + runAs_ +
        " >/dev/null 2>&1");
    accountMade_ = halyard::util::testing::RunAccountTool("useradd -M -r -s /usr/sbin/nologin " + runAs_);
  }
  static void TearDownTestSuite() {
    if (!runAs_.empty()) run("userdel " + runAs_ + " 2>/dev/null");
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts and give directories away";
    // A failure, not a skip: a test runner counts skipped tests as passed.
    ASSERT_TRUE(accountMade_) << "cannot create the account " << runAs_;
    std::string tmpl = (fs::temp_directory_path() / "halyard-it-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The run-as account runs the directory checks' programs in here.
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    if (root_.empty()) return;
    ServerProcess::StopAll();
    // A child of the server may still be removing its own workspace in
    // here: a pass that finds an entry gone under it is made again.
    std::error_code ec;
    for (int pass = 0; pass < 5; ++pass) {
      fs::remove_all(root_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "cannot remove " << root_ << ": " << ec.message();
  }

  // The base configuration and extra text (later lines win). Passwords and
  // API keys hash at bcrypt's lowest cost: at the default's 64 times the
  // work the hashes were two fifths of a typical case's CPU, and every
  // request with a key waits one hash's time. The cases that judge what hashing
  // costs the server set kDefaultHashCosts again.
  std::string writeConfig(const std::string& extra = "", const std::string& name = "halyard.gcfg") {
    const fs::path path = root_ / name;
    const std::string temp = tempDefaults_ ? "" : "\nTempDir = " + (root_ / "tmp").string();
    std::ofstream(path) << "[Server]\nDataDir = " << (root_ / "data").string() << temp
                        << "\n[Applications]\nRunAs = " << runAs_
                        << "\n[Mount]\nBaseDir = " << (root_ / "mnt").string()
                        << "\n[Logging]\nServiceLog = STDOUT\nAccessLog = " << (root_ / "access.log").string()
                        << "\n[HTTP]\nUnixDomainSocket = " << socketPath()
                        << "\n[Password]\nBcryptCost = 4\n[Authentication]\nAPIKeyBcryptCost = 4\n" << runtimes_ << extra;
    return path.string();
  }

  std::string socketPath() const { return (root_ / "run" / "halyard.sock").string(); }

  // The server's environment: extra, and under tempDefaults_ no TMPDIR.
  std::vector<std::string> serverEnv(std::vector<std::string> extra = {}) const {
    if (tempDefaults_) extra.push_back("TMPDIR");
    return extra;
  }

  // The secret a server under proxy authentication made for the proxy in
  // its data directory; empty before.
  std::string proxySecret() const {
    std::ifstream in(root_ / "data" / "proxy-auth.secret");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  inline static std::string runAs_;
  inline static bool accountMade_ = false;
  fs::path root_;
  // The server's own defaults for its temporary files, as on a default
  // install: no Server.TempDir and (through serverEnv) no TMPDIR, so /tmp,
  // which sandboxed content does not share. The test's own folders
  // (repositories, package indexes) stay outside /tmp, as a host's do.
  bool tempDefaults_ = false;
  // The interpreters of the host; Python.Executable is a list, so a test
  // naming another one replaces this text.
  std::string runtimes_ = "[Python]\nEnabled = true\nExecutable = /usr/bin/python3\n[R]\nEnabled = false\n";
};

// A Python script revoking guessed tokens. argv: base url, client id, token
// suffix, clients, seconds. Each client sends one revocation of a fresh
// guess ending in the suffix at a time on its own connection; the script
// prints the statuses' counts ("200=N 503=M").
inline constexpr std::string_view kGuessingRevoker = R"PY(
import collections, http.client, random, string, sys, threading, time, urllib.parse
host, port = urllib.parse.urlsplit(sys.argv[1]).hostname, urllib.parse.urlsplit(sys.argv[1]).port
client, suffix, clients, seconds = sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
counts = collections.Counter()
lock = threading.Lock()
end = time.time() + seconds
def run():
    conn = http.client.HTTPConnection(host, port, timeout=30)
    while time.time() < end:
        guess = "".join(random.choice(string.ascii_letters) for _ in range(28)) + suffix
        try:
            conn.request("POST", "/oauth/v1/revoke", body="token=" + guess + "&client_id=" + client,
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            status = conn.getresponse()
            status.read()
            code = status.status
        except Exception:
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=30)
            code = "error"
        with lock:
            counts[code] += 1
threads = [threading.Thread(target=run) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join("%s=%d" % (k, v) for k, v in sorted(counts.items(), key=str)))
)PY";

// The process's CPU time so far (user and system), in seconds.
inline double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's closing parenthesis; utime and stime
  // are the 14th and 15th of the line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The command's standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The port of the TCP listener named server once it logged its address.
inline std::string httpPort(ServerProcess& p, const std::string& server = "HTTP") {
  const std::regex started("Starting " + server + " server on 127\\.0\\.0\\.1:([0-9]+)");
  if (!p.WaitFor(started)) return "";
  std::smatch m;
  const std::string out = p.Output();
  return std::regex_search(out, m, started) ? m[1].str() : "";
}

// Status line and the named headers of a curl -i reply, then the body.
inline std::string headAndBody(const std::string& reply, const std::vector<std::string>& headers) {
  std::string kept;
  size_t split = reply.find("\r\n\r\n");
  std::string head = reply.substr(0, split);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? head.size() : eol + 2;
    if (line.starts_with("HTTP/")) kept += line + "\n";
    for (const std::string& h : headers) {
      if (line.starts_with(h + ":")) kept += line + "\n";
    }
  }
  return kept + "\n" + (split == std::string::npos ? "" : reply.substr(split + 4));
}

// Body of a curl -i reply.
inline std::string bodyOf(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// A JSON member's text (quoted or not) found in body, or "".
inline std::string jsonField(const std::string& body, const std::string& name) {
  std::smatch m;
  return std::regex_search(body, m, std::regex("\"" + name + "\":\"?([^\",}]*)")) ? m[1].str() : "";
}

// The mails a maildir (aiosmtpd's Mailbox) holds in new/, waiting up to five
// seconds for count of them.
inline std::vector<std::string> MailsIn(const fs::path& maildir, size_t count) {
  std::vector<std::string> out;
  for (int i = 0; i < 100 && out.size() < count; i++) {
    out.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(maildir / "new", ec)) {
      std::ifstream in(e.path());
      out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    if (out.size() < count) std::this_thread::sleep_for(50ms);
  }
  return out;
}

// aiosmtpd on the port, keeping each mail it receives in the maildir dir
// (which must not exist yet) for MailsIn.
inline ServerProcess MailboxServer(int port, const fs::path& dir) {
  return ServerProcess({"-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port), "-c",
                        "aiosmtpd.handlers.Mailbox", dir.string()},
                       {}, "/usr/bin/python3");
}

// Settings sending the server's mail from halyard@example.com through the
// SMTP server on the port, without TLS.
inline std::string SmtpSettings(int port) {
  return "[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\n[SMTP]\nHost = 127.0.0.1\nPort = " +
         std::to_string(port) + "\nStartTLS = never\n";
}

// curl arguments sending the cookies of jar with its XSRF token, spaces
// around.
inline std::string WithXSRF(const std::string& jar) {
  std::ifstream in(jar);
  const std::string cookies((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch xsrf;
  EXPECT_TRUE(std::regex_search(cookies, xsrf, std::regex("HLX-XSRF\\s+([^\\s]+)"))) << cookies;
  return " -b " + jar + " -H 'X-Hlx-Xsrf: " + xsrf[1].str() + "' ";
}

// The start of an ASGI app that answers the lifespan handshake; the app's
// own steps follow at the function body's indent.
inline const std::string kAsgiLifespan = R"(async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            m = await receive()
            if m["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif m["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
)";

// The manifest of an ASGI app "app:app" for this host's Python, restored
// with pip from requirements.txt.
std::string AsgiManifest();
// The manifest of a notebook (jupyter-static) whose file is entrypoint, for
// this host's Python, restored with pip from requirements.txt.
std::string NotebookManifest(const std::string& entrypoint);
// A gzipped bundle of the app's module app.py with its manifest and an
// empty requirements.txt, made under root/name; the archive's path.
std::string AsgiBundle(const fs::path& root, const std::string& name, const std::string& appSource);

// Settings for a server whose first administrator is made through the API
// and may make confirmed users.
inline const std::string kPublishingConfig =
    "[HTTP]\nListen = 127.0.0.1:0\n[Password]\nSelfRegistration = false\n[Server]\nAllowConfirmedUsers = true\n";

inline const std::string kPassword = "a long and winding road 93";

// The server's own bcrypt costs, for the cases that judge what hashing
// costs it (writeConfig lowers them).
inline const std::string kDefaultHashCosts = "[Password]\nBcryptCost = 10\n[Authentication]\nAPIKeyBcryptCost = 10\n";

// A started server with its first administrator "boss" (an API key and a
// signed-in cookie jar) and a confirmed viewer "vic" signed in.
struct Publishing {
  std::string base;       // http://127.0.0.1:<port>
  std::string adminGuid;
  std::string key;        // the administrator's API key
  std::string byKey;      // curl arguments sending the key, spaces around
  std::string adminJar;   // cookie jars
  std::string viewerJar;
  std::string viewerGuid;

  // curl -s -i with the key and a JSON body.
  std::string PostJSON(const std::string& path, const std::string& body) const;
  // Signs user in with kPassword into jar; the reply.
  std::string Login(const std::string& user, const std::string& jar) const;
  // A confirmed user with the role made by the administrator, signed in into
  // a jar under root, with an API key: the curl arguments sending the key.
  std::string UserWithKey(const fs::path& root, const std::string& name, const std::string& role) const;

  struct Deployed {
    std::string guid;
    std::string output;  // every poll of the task
    std::string last;    // the final poll
  };
  // Makes an item from the creation body, uploads the gzipped archive,
  // deploys it and follows the task to its end.
  Deployed Deploy(const std::string& createBody, const std::string& archive) const;
  // The steps of Deploy: the uploaded archive's bundle id, the deploy's task
  // id, and the task followed to its end (no guid).
  std::string Upload(const std::string& guid, const std::string& archive) const;
  std::string StartDeploy(const std::string& guid, const std::string& bundle) const;
  Deployed Follow(const std::string& task) const;
  // The visits recorded for the item guid, asked again until there are want
  // of them or about five seconds pass.
  int Hits(const std::string& guid, int want) const;
};

// Waits for the server's start, then makes the two users. Records a test
// failure and gives nothing when a step fails.
std::optional<Publishing> SetUpPublishing(ServerProcess& p, const fs::path& root);

// A case's database settings: "" on SQLite, those of a fresh PostgreSQL
// database on PostgreSQL, nothing when no PostgreSQL can be had.
std::optional<std::string> DatabaseSettings(halyard::store::testing::Backend backend);

// A case on the database its parameter names (database_ holds the settings),
// whose server runs with its own defaults for temporary files.
class DefaultsServer : public ResolvedServer, public ::testing::WithParamInterface<halyard::store::testing::Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tempDefaults_ = true;
    const auto database = DatabaseSettings(GetParam());
    if (!database) GTEST_SKIP() << "no PostgreSQL";
    database_ = *database;
  }
  std::string database_;
};

// A gzipped bundle under root of a small ASGI app that answers every request
// with "up" (lifespan events acknowledged); its path.
std::string UpArchive(const fs::path& root);

// An installation root at the given path of the build's shared files and
// helpers (both launcher plug-ins among them), with program (the real
// launcher when empty) as ext/kelbrook-launcher; made afresh.
fs::path LauncherInstallRoot(const fs::path& root, const std::string& program = "");

// Whether the fixed ports that the fake cluster's pods listen on, on this
// host's network, are free, waiting up to 90 seconds: another test's pod
// may hold them for a while, and so may any socket whose local port they
// are (an earlier connection's ephemeral port lingering in TIME-WAIT
// blocks the bind for up to a minute).
bool PodPortsFree();

// The publishing-system driver and our publishing-system command, placed in
// the installation root the servers run from; the command's path.
inline std::string InstallScrivel() {
  const fs::path ext = fs::path(std::getenv("HALYARD")) / "ext";
  for (const char* program : {"halyard-scrivel", "scrivel"}) {
    if (!fs::exists(ext / program)) fs::copy_file(fs::path(HALYARD_BUILD_DIR) / "ext" / program, ext / program);
  }
  return (ext / "scrivel").string();
}

}  // namespace hyit
