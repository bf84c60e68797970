/*
 * Checks DialWebSocket end to end against a scripted Python server that each test starts as its
 * own child process. The helper learns the server's port from the child's standard output and
 * builds loopback requests, whose path picks the scenario. The expected bodies and replies must
 * agree with that script, and the reads must follow the order in which it sends.
 */
#include "httpclient/websocket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/io.h"

namespace halyard::httpclient {
namespace {

// testdata/ws_peer.py as a child, ended when its standard input closes.
class peer {
 public:
  // Blocks until the child prints its first line or closes its output. "PORT 8123" gives port
  // 8123; a line without that prefix leaves port_ at 0.
  peer() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the script, while the dup2 copies on 0 and
    // 1 survive. A write end inherited by the child would keep its own input from ending.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string script = std::string(HALYARD_TESTDATA) + "/ws_peer.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~peer() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Request request(const std::string& path) const {
    Request req;
    req.URL = "http://127.0.0.1:" + std::to_string(port_) + path;
    return req;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST(WebSocket, FramesMessagesAsTheProtocolSays) {
  peer p;
  auto ws = DialWebSocket(p.request("/script"), {"first.example", "second.example"});
  ASSERT_TRUE(ws) << ws.error().Message();
  // The server picks the second offer, so merely returning the first one offered would fail here.
  EXPECT_EQ((*ws)->Subprotocol(), "second.example");
  // The ping is answered unasked; three fragments come as one message.
  auto joined = (*ws)->ReadMessage();
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_TRUE(joined->Binary);
  EXPECT_EQ(joined->Data, "\x01hello world");
  auto big = (*ws)->ReadMessage();
  ASSERT_TRUE(big) << big.error().Message();
  // 70000 is past 65535, the most a 16-bit frame length can hold, so a single frame of this size
  // needs the 64-bit form.
  EXPECT_EQ(big->Data, std::string(70000, 'x'));
  ASSERT_TRUE((*ws)->WriteMessage("abc"));
  auto echo = (*ws)->ReadMessage();
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->Data, "pong-ok masked cba");
  // The peer's close is answered, and nothing is read after it.
  auto end = (*ws)->ReadMessage();
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), io::ErrEOF));
  EXPECT_FALSE((*ws)->WriteMessage("late"));
}

TEST(WebSocket, RefusedAndForgedUpgradesFail) {
  peer p;
  auto refused = DialWebSocket(p.request("/refuse"), {"v"});
  ASSERT_FALSE(refused);
  const auto* r = errors::As<UpgradeRefused>(refused.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Status(), 403);
  EXPECT_EQ(r->Body(), R"({"kind":"Status","message":"no"})");

  auto forged = DialWebSocket(p.request("/badkey"), {"v"});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Message(), "websocket: bad handshake");

  Request none;
  none.URL = "ftp://127.0.0.1/";
  auto scheme = DialWebSocket(none, {});
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(errors::Is(scheme.error(), ErrPermanent));
}

}  // namespace
}  // namespace halyard::httpclient
