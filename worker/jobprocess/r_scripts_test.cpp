// The installed content scripts run_app.R and run_api.R under the real R,
// spoken to over loopback as the proxy would: HTTP, websockets and the
// worker's shared secret; and prerender.R, whose page run_app.R serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "util/fmt.h"
#include "util/testing/fs.h"
#include "util/testing/install_root.h"
#include "util/testing/ports.h"
#include "util/testing/raw_client.h"

namespace halyard::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exit status and output of a shell command.
std::pair<int, std::string> sh(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One script serving a bundle made of the given files, stopped at the end.
// The scripts run from an installation root of the source tree's shared
// files and the listener pin; R keeps its temporary files in the test's
// folder, since a killed R leaves them behind.
class RScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/R")) << "R is required";
    util::testing::MakeInstallRoot(root(), std::string(HALYARD_SOURCE_ROOT) + "/share", {HALYARD_LISTEN_PIN});
    fs::create_directories(dir_.path() + "/rtmp");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  fs::path root() const { return dir_.path() + "/root"; }

  // Starts script on the bundle, listening on host and port (0: a free
  // one); whether it listened within ten seconds.
  bool start(const std::string& script, const std::vector<std::pair<std::string, std::string>>& files,
             const std::string& extraInput = "", const std::string& host = "127.0.0.1", int port = 0) {
    const fs::path bundle = dir_.path() + "/bundle";
    fs::create_directories(bundle);
    for (const auto& [name, text] : files) std::ofstream(bundle / name) << text;
    host_ = host;
    port_ = port != 0 ? port : util::testing::FreeLoopbackPort();
    std::ofstream(dir_.path() + "/input.dcf")
        << Sprintf("HalyardDir: %s\nHost: %s\nPort: %d\nSharedSecret: %s\n", root().string(), host_, port_, kSecret)
        << extraInput;
    std::vector<std::string> env = {"TMPDIR=" + dir_.path() + "/rtmp"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string in = dir_.path() + "/input.dcf", out = log().string(), path = (root() / "R" / script).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(bundle.c_str()) != 0 || !std::freopen(in.c_str(), "r", stdin) ||
          !std::freopen(out.c_str(), "w", stdout) || ::dup2(1, 2) < 0) {
        ::_exit(126);
      }
      ::execle("/usr/bin/R", "R", "--no-save", "-s", "-f", path.c_str(), nullptr, envp.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; i++) {
      if (slurp(log()).find("Listening on") != std::string::npos) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path log() const { return dir_.path() + "/out.log"; }
  std::string url(const std::string& path) const { return Sprintf("http://%s:%d%s", host_, port_, path); }

  // curl -s -i with extra arguments.
  std::string curl(const std::string& args) { return sh("curl -s -i --max-time 10 " + args).second; }

  static constexpr const char* kSecret = "a-worker-secret";
  util::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string host_;
  int port_ = 0;
};

// Answers with what it saw; counts its calls so a refused request shows it
// never reached the app.
constexpr const char* kApp = R"(calls <- 0
app <- list(
  http = function(req) {
    calls <<- calls + 1
    if (req$path == "/length") return(list(status = 200L, body = sprintf("%d bytes", nchar(req$body))))
    list(status = if (req$path == "/teapot") 418L else 200L, headers = list("X-Calls" = calls),
         body = sprintf("%s %s q=%s body=%s secret=%s", req$method, req$path,
                        paste(names(req$query), unlist(req$query), sep = "=", collapse = "&"),
                        req$body, !is.null(req$headers[["brisca-shared-secret"]])))
  },
  websocket = function(text) if (text == "quiet") NULL else paste0("echo:", text))
)";

TEST_F(RScript, TheAppServerAnswersOnlyRequestsBearingTheWorkerSecretAndHidesIt) {
  ASSERT_TRUE(start("run_app.R", {{"app.R", kApp}})) << slurp(log());
  const std::string ok = std::string(" -H 'BRISCA-SHARED-SECRET: ") + kSecret + "' ";
  struct Case {
    std::string name, args, wantStart, wantBody;
  } cases[] = {
      {"query and body", ok + "-d 'hello there' '" + url("/a/b?x=1&y=a%20b") + "'", "HTTP/1.1 200 OK\r\n",
       "POST /a/b q=x=1&y=a b body=hello there secret=FALSE"},
      {"status from the app", ok + url("/teapot"), "HTTP/1.1 418 ", "GET /teapot q= body= secret=FALSE"},
      {"chunked body", ok + "-H 'Transfer-Encoding: chunked' --data-binary 'abcdefghij' " + url("/c"),
       "HTTP/1.1 200 OK\r\n", "POST /c q= body=abcdefghij secret=FALSE"},
      {"forged secret", "-H 'BRISCA-SHARED-SECRET: a-worker-secreT' " + url("/a"), "HTTP/1.1 403 Forbidden\r\n",
       "Forbidden"},
      {"secret with a suffix", std::string("-H 'BRISCA-SHARED-SECRET: ") + kSecret + "x' " + url("/a"),
       "HTTP/1.1 403 Forbidden\r\n", "Forbidden"},
      {"no secret", url("/a"), "HTTP/1.1 403 Forbidden\r\n", "Forbidden"},
      {"another mode's header", std::string("-H 'PIPEWRIGHT-SHARED-SECRET: ") + kSecret + "' " + url("/a"),
       "HTTP/1.1 403 Forbidden\r\n", "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = curl(c.args);
    EXPECT_TRUE(reply.starts_with(c.wantStart)) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.wantBody) << reply;
  }
  // Two requests on one kept-alive connection: the app ran for the three
  // accepted requests and this pair only.
  const std::string both = curl("-v" + ok + url("/k1") + " " + url("/k2"));
  EXPECT_NE(both.find("X-Calls: 4\r\n"), std::string::npos) << both;
  EXPECT_NE(both.find("X-Calls: 5\r\n"), std::string::npos) << both;
  // A body of many reads, announced with a wait for 100 Continue, arrives
  // whole; HEAD gets the length without the body.
  std::ofstream(dir_.path() + "/large") << std::string(6 << 20, 'a');
  const std::string large = curl(ok + "-H 'Expect: 100-continue' --data-binary @" + dir_.path() + "/large " + url("/length"));
  EXPECT_TRUE(large.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << large;
  EXPECT_EQ(large.substr(large.rfind("\r\n\r\n") + 4), "6291456 bytes") << large;
  const std::string head = curl("-I" + ok + url("/length"));
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_NE(both.find("Re-using existing connection"), std::string::npos) << both;
}

// A listener of the test's on host:port, closed at the end of the test.
class Listener {
 public:
  Listener(const char* host, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && ::inet_pton(AF_INET, host, &a.sin_addr) == 1 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Base R listens on every address of a port: the app takes its host's
// address alone, so it starts while another loopback address holds the
// port, and other addresses of the port stay closed.
TEST_F(RScript, TheAppListensOnItsHostAloneAndStartsBesideABusyPort) {
  const int port = util::testing::FreeLoopbackPort();
  Listener busy("127.0.0.1", port);
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(start("run_app.R", {{"app.R", kApp}}, "", "127.0.0.3", port)) << slurp(log());
  EXPECT_NE(slurp(log()).find(Sprintf("Listening on http://127.0.0.3:%d\n", port)), std::string::npos);
  const std::string ok = std::string(" -H 'BRISCA-SHARED-SECRET: ") + kSecret + "' ";
  const std::string reply = curl(ok + url("/here"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("GET /here q= body= secret=FALSE")) << reply;
  const auto [refused, why] = sh(Sprintf("curl -s -o /dev/null --max-time 5 http://127.0.0.4:%d/here", port));
  EXPECT_EQ(refused, 7) << "another loopback address of the port answered: " << why;

  // A second app on the same address and port ends before it listens,
  // saying why.
  const pid_t first = pid_;
  fs::remove(log());
  EXPECT_FALSE(start("run_app.R", {{"app.R", kApp}}, "", "127.0.0.3", port));
  EXPECT_NE(slurp(log()).find(Sprintf("cannot listen on 127.0.0.3:%d: bind: Address already in use", port)),
            std::string::npos)
      << slurp(log());
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = first;
  EXPECT_TRUE(curl(ok + url("/still")).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(RScript, MalformedRequestsGetA400AndCloseOnlyTheirConnection) {
  ASSERT_TRUE(start("run_app.R", {{"app.R", kApp}})) << slurp(log());
  const std::string secret = std::string("BRISCA-SHARED-SECRET: ") + kSecret + "\r\n";
  using namespace std::string_literals;
  struct Case {
    std::string name, request;
  } cases[] = {
      {"malformed escape", "GET /%zz HTTP/1.1\r\n" + secret + "\r\n"},
      {"escaped NUL", "GET /a%00 HTTP/1.1\r\n" + secret + "\r\n"},
      {"escape that is not UTF-8", "GET /?q=%ff HTTP/1.1\r\n" + secret + "\r\n"},
      {"NUL in the head", "GET / HTTP/1.1\r\n" + secret + "X: a\0b\r\n\r\n"s},
      {"header without a name", "GET / HTTP/1.1\r\n" + secret + ": x\r\n\r\n"},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n"},
      {"bad chunk size", "POST / HTTP/1.1\r\n" + secret + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"bad length", "POST / HTTP/1.1\r\n" + secret + "Content-Length: -1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::testing::RawClient client(Sprintf("127.0.0.1:%d", port_));
    client.Send(c.request);
    EXPECT_TRUE(client.ClosedWithin(3s));
    EXPECT_EQ(client.Take(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // The app never saw them and the server still answers.
  const std::string after = curl(std::string("-H 'BRISCA-SHARED-SECRET: ") + kSecret + "' " + url("/%C3%A9"));
  EXPECT_NE(after.find("X-Calls: 1\r\n"), std::string::npos) << after;
  EXPECT_TRUE(after.ends_with("GET /\xc3\xa9 q= body= secret=FALSE")) << after;
}

// A websocket client sending the secret and a session id, then text, a
// message with no reply, a long text and a ping.
constexpr const char* kClient = R"(import asyncio, sys, websockets

async def main(url, secret):
    async with websockets.connect(url, extra_headers=[("BRISCA-SHARED-SECRET", secret), ("GUID", "sess-7")],
                                  max_size=None) as ws:
        await ws.send("hello")
        print(await ws.recv())
        await ws.send("quiet")
        await ws.send("x" * 70000)
        print(len(await ws.recv()))
        await (await ws.ping())
        print("pong")

try:
    asyncio.run(main(sys.argv[1], sys.argv[2]))
except Exception as e:
    print(type(e).__name__, e)
)";

TEST_F(RScript, TheAppServerEchoesAWebsocketAndPrintsAFlushLinePerMessage) {
  ASSERT_TRUE(start("run_app.R", {{"app.R", kApp}}, "TraceFlushReact: true\n")) << slurp(log());
  std::ofstream(dir_.path() + "/ws.py") << kClient;
  const std::string ws = Sprintf("ws://127.0.0.1:%d/websocket/", port_);
  EXPECT_EQ(sh("/usr/bin/python3 " + dir_.path() + "/ws.py " + ws + " " + kSecret).second,
            "echo:hello\n70005\npong\n");
  const std::string out = slurp(log());
  size_t lines = 0;
  for (size_t at = out.find("_n_flushReact sess-7 @ "); at != std::string::npos;
       at = out.find("_n_flushReact sess-7 @ ", at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, 3u) << out;
  // The handshake is refused without the secret and off the websocket path.
  const auto forged = sh("/usr/bin/python3 " + dir_.path() + "/ws.py " + ws + " forged").second;
  EXPECT_NE(forged.find("403"), std::string::npos) << forged;
  const auto elsewhere =
      sh("/usr/bin/python3 " + dir_.path() + "/ws.py " + Sprintf("ws://127.0.0.1:%d/other/", port_) + " " + kSecret)
          .second;
  EXPECT_NE(elsewhere.find("404"), std::string::npos) << elsewhere;
}

TEST_F(RScript, TheAPIServerRoutesByMethodAndPathFromItsEntryPoint) {
  const std::string api = R"(api <- list(
  GET = list("/hello" = function(req) list(status = 200L, headers = list("Content-Type" = "application/json"),
                                           body = sprintf("{\"hello\":\"%s\"}", req$query$name))),
  PUT = list("/hello" = function(req) stop("boom")))
)";
  ASSERT_TRUE(start("run_api.R", {{"service.R", api}, {"manifest.json", R"({"metadata":{"appmode":"api",
      "entrypoint":"service.R"}})"}}))
      << slurp(log());
  const std::string ok = std::string(" -H 'PIPEWRIGHT-SHARED-SECRET: ") + kSecret + "' ";
  struct Case {
    std::string name, args, wantStart, wantBody;
  } cases[] = {
      {"route", ok + "'" + url("/hello?name=r") + "'", "HTTP/1.1 200 OK\r\n", R"({"hello":"r"})"},
      {"another method", ok + "-X POST " + url("/hello"), "HTTP/1.1 405 ", "Method Not Allowed"},
      {"head of a route", ok + "-I '" + url("/hello?name=r") + "'", "HTTP/1.1 200 OK\r\n", ""},
      {"failing handler", ok + "-X PUT " + url("/hello"), "HTTP/1.1 500 ", "Internal Server Error"},
      {"unknown path", ok + url("/nope"), "HTTP/1.1 404 ", "Not Found"},
      {"interactive secret", std::string("-H 'BRISCA-SHARED-SECRET: ") + kSecret + "' " + url("/hello"),
       "HTTP/1.1 403 ", "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = curl(c.args);
    EXPECT_TRUE(reply.starts_with(c.wantStart)) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.wantBody) << reply;
  }
  EXPECT_NE(curl(ok + "-X POST " + url("/hello")).find("Allow: GET, PUT\r\n"), std::string::npos);
  EXPECT_NE(slurp(log()).find("Error in request handler: boom"), std::string::npos) << slurp(log());
}

TEST_F(RScript, AnEntryPointOutsideTheBundleOrMissingEndsTheScriptBeforeItListens) {
  struct Case {
    std::string name, manifest, want;
  } cases[] = {
      {"parent", R"({"metadata":{"entrypoint":"../app.R"}})", "entry point ../app.R is outside the bundle"},
      {"absolute", R"({"metadata":{"entrypoint":"/etc/app.R"}})", "entry point /etc/app.R is outside the bundle"},
      {"missing", R"({"metadata":{"entrypoint":"other.R"}})", "entry point other.R not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(start("run_app.R", {{"manifest.json", c.manifest}}));
    EXPECT_NE(slurp(log()).find(c.want), std::string::npos) << slurp(log());
    fs::remove_all(dir_.path() + "/bundle");
  }
}

// An interactive document and its pre-render input, as the server writes
// them.
constexpr const char* kDocManifest = R"({"metadata":{"appmode":"xdm-brisca","primary_xdm":"doc.Xdm"}})";
constexpr const char* kDoc = "---\ntitle: Sums\nruntime: brisca_prerendered\n---\n\nOne and one make `r 1 + 1`.\n";

TEST_F(RScript, AnInteractiveDocumentIsServedFromThePagePrerenderedBesideIt) {
  const fs::path bundle = dir_.path() + "/bundle";
  fs::create_directories(bundle);
  std::ofstream(bundle / "manifest.json") << kDocManifest;
  std::ofstream(bundle / "doc.Xdm") << kDoc;
  std::ofstream(bundle / "style.css") << "p { color: red; }";
  std::ofstream(bundle / ".preflight");
  const std::string rVersion = sh("/usr/bin/Rscript -e 'cat(as.character(getRversion()))'").second;
  const std::string script = std::string(HALYARD_SOURCE_ROOT) + "/share/R/prerender.R";
  auto prerender = [&](const std::string& installed) {
    std::ofstream(dir_.path() + "/prerender.dcf") << Sprintf(
        "HalyardDir: %s/share\nInstalledRVersion: %s\nRPackageManager: none\nXdmFile: doc.Xdm\n", HALYARD_SOURCE_ROOT,
        installed);
    return sh(Sprintf("cd %s && /usr/bin/R --no-save -s -f %s < %s/prerender.dcf", bundle.string(), script,
                      dir_.path()));
  };
  auto [wrong, wrongOut] = prerender("0.0.1");
  EXPECT_EQ(wrong, 14) << wrongOut;
  EXPECT_FALSE(fs::exists(bundle / "doc.html"));
  auto [status, out] = prerender(rVersion);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Output created: ./doc.html"), std::string::npos) << out;
  EXPECT_NE(slurp(bundle / "doc.html").find("One and one make 2."), std::string::npos);

  ASSERT_TRUE(start("run_app.R", {}, "AppMode: xdm-brisca\n")) << slurp(log());
  const std::string ok = std::string(" -H 'BRISCA-SHARED-SECRET: ") + kSecret + "' ";
  struct Case {
    std::string path, wantStart, wantType;
  } cases[] = {
      {"/", "HTTP/1.1 200 OK\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
      {"/style.css", "HTTP/1.1 200 OK\r\n", "Content-Type: text/css\r\n"},
      {"/.preflight", "HTTP/1.1 404 ", ""},
      {"/../bundle/doc.Xdm", "HTTP/1.1 404 ", ""},
      {"/missing.png", "HTTP/1.1 404 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string reply = curl(ok + "--path-as-is '" + url(c.path) + "'");
    EXPECT_EQ(reply.rfind(c.wantStart, 0), 0u) << reply;
    if (!c.wantType.empty()) {
      EXPECT_NE(reply.find(c.wantType), std::string::npos) << reply;
    }
  }
  EXPECT_NE(curl(ok + url("/")).find("One and one make 2."), std::string::npos);
}

TEST_F(RScript, ADocumentWithoutAPrerenderedPageIsRenderedOnceAtStartOutsideTheBundle) {
  ASSERT_TRUE(start("run_app.R", {{"manifest.json", kDocManifest}, {"doc.Xdm", kDoc}}, "AppMode: xdm-brisca\n"))
      << slurp(log());
  const std::string ok = std::string(" -H 'BRISCA-SHARED-SECRET: ") + kSecret + "' ";
  EXPECT_NE(curl(ok + url("/")).find("One and one make 2."), std::string::npos) << slurp(log());
  EXPECT_FALSE(fs::exists(dir_.path() + "/bundle/doc.html"));
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  fs::remove_all(dir_.path() + "/bundle");
  fs::remove(log());

  // A publishing-system document is only ever served pre-rendered.
  EXPECT_FALSE(start("run_app.R", {{"manifest.json", R"({"metadata":{"appmode":"scrivel-brisca","primary_xdm":"doc.kvd"}})"}},
                     "AppMode: scrivel-brisca\n"));
  EXPECT_NE(slurp(log()).find("the document page doc.html has not been rendered"), std::string::npos)
      << slurp(log());
}

}  // namespace
}  // namespace halyard::worker
