#include "session/port_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "session/relay.h"
#include "util/io.h"

namespace halyard::session {
namespace {

using namespace std::chrono_literals;

// A port on loopback that nothing listens on (bound once, then closed).
std::string closedAddress() {
  auto l = Listener::New(nullptr, "127.0.0.1:0");
  EXPECT_TRUE(l);
  return (*l)->Addr();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A content service of the standard library: echoes a request's method,
// body length and forwarding headers, streams /chunked in pieces and
// /big as 5 MB.
const char* kService = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self):
        n = int(self.headers.get("Content-Length") or 0)
        got = self.rfile.read(n) if n else b""
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"one,", b"two,", b"three"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        body = b"x" * (5 << 20) if self.path == "/big" else (
            "%s %d proto=%s host=%s" % (self.command, len(got), self.headers.get("X-Forwarded-Proto"),
                                        self.headers.get("X-Forwarded-Host"))).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = reply
http.server.ThreadingHTTPServer.handle_error = lambda *a: None
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "relay-" + std::to_string(::getpid());
    std::ofstream(dir_ + ".py") << kService;
    content_ = closedAddress();
    const std::string port = content_.substr(content_.rfind(':') + 1);
    service_ = ::fork();
    if (service_ == 0) {
      ::execl("/usr/bin/python3", "python3", (dir_ + ".py").c_str(), port.c_str(), nullptr);
      ::_exit(127);
    }
    SessionLogger quiet(std::make_shared<io::StringWriter>(), false);
    auto checker = NewProxyHealthChecker(quiet, quiet, 1000ms);
    ASSERT_TRUE(PollProxyHealth(Context::Background(), *checker, content_, 50ms, std::chrono::steady_clock::now() + 10s));
    proxy_ = start(content_);
  }
  void TearDown() override {
    ::kill(service_, SIGKILL);
    ::waitpid(service_, nullptr, 0);
    ::unlink((dir_ + ".py").c_str());
    for (auto& [server, thread] : servers_) {
      (void)server->Shutdown(Duration(100ms));
      thread.join();
    }
  }
  // A relaying server in front of target; its address.
  std::string start(const std::string& target) {
    auto l = Listener::New(nullptr, "127.0.0.1:0");
    EXPECT_TRUE(l);
    const std::string addr = (*l)->Addr();
    auto server = std::make_shared<RelayServer>(std::move(*l), target, debug_);
    servers_.emplace_back(server, std::thread([server] { (void)server->Serve(); }));
    return addr;
  }
  SessionLogger debug_{std::make_shared<io::StringWriter>(), false};
  std::string dir_, content_, proxy_;
  pid_t service_ = -1;
  std::vector<std::pair<std::shared_ptr<RelayServer>, std::thread>> servers_;
};

TEST_F(Relay, StreamsBodiesBothWaysOverOneKeptConnection) {
  // Two requests on one connection, the second a 1 MB upload.
  const std::string two = run("head -c 1048576 /dev/zero > " + dir_ + ".up; curl -s -H 'Host: outside' http://" +
                              proxy_ + "/a --next -s --data-binary @" + dir_ + ".up http://" + proxy_ +
                              "/b -w ' %{num_connects}'");
  EXPECT_EQ(two, "GET 0 proto=http host=outsidePOST 1048576 proto=http host=" + proxy_ + " 0");
  EXPECT_EQ(run("curl -s http://" + proxy_ + "/chunked"), "one,two,three");
  EXPECT_EQ(run("curl -s http://" + proxy_ + "/big | wc -c"), "5242880\n");
  // A client waiting for 100 Continue gets it from the service.
  EXPECT_EQ(run("curl -s -H 'Expect: 100-continue' --data-binary @" + dir_ + ".up http://" + proxy_ + "/c"),
            "POST 1048576 proto=http host=" + proxy_);
  ::unlink((dir_ + ".up").c_str());
}

TEST_F(Relay, AnUnreachableServiceIsABadGateway) {
  const std::string dead = start(closedAddress());
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' http://" + dead + "/"), "502");
}

TEST(ProxyHealth, PollsUntilTheDeadlineAndTheSessionEndsThen) {
  auto out = std::make_shared<io::StringWriter>();
  SessionLogger logger(out, true);
  SessionLogger debug(out, false);
  std::atomic<bool> cancelled{false};
  ProxyTask task{closedAddress(), closedAddress(), nullptr, 50ms, 600ms, 200ms};
  const auto began = std::chrono::steady_clock::now();
  Proxy(Context::Background(), logger, debug, [&] { cancelled = true; }, task);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(cancelled);
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  EXPECT_NE(out->out.find("Content service at " + task.contentAddress +
                          " is not available: Proxy health check attempts were not successful before timeout was "
                          "reached."),
            std::string::npos)
      << out->out;
}

}  // namespace
}  // namespace halyard::session
