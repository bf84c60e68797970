/*
 * Checks the JSON splitter against readers that cut the text at awkward places, and the client
 * against a real server on a Unix socket. The first test needs no network: pieces plays the
 * stream. The second starts a small Python server, reads a response's first bytes and then cancels
 * the context while a further read is blocked.
 */
#include "httpclient/httpclient.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "util/fmt.h"

namespace halyard::httpclient {
namespace {

using namespace std::chrono_literals;

// Hands out a text in pieces of a few bytes.
class pieces final : public io::Reader {
 public:
  // step must be above 0: a read of no bytes without an error would make JSONStream ask again
  // forever.
  pieces(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  io::IOResult Read(std::span<char> out) override {
    if (off_ >= text_.size()) return {0, io::ErrEOF};
    const size_t n = std::min({out.size(), step_, text_.size() - off_});
    std::memcpy(out.data(), text_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  std::string text_;
  size_t step_;
  size_t off_ = 0;
};

TEST(JSONStream, SplitsConcatenatedValuesWhateverTheReads) {
  struct Case {
    std::string input;
    std::vector<std::string> values;
    std::string end;
  } cases[] = {
      {R"({"a":1}{"b":"}{"} [1,[2]] 3 true "s\"")", {R"({"a":1})", R"({"b":"}{"})", "[1,[2]]", "3", "true", R"("s\"")"},
       "EOF"},
      {"\n\t {\"a\":\"x\\\\\"}\n", {R"({"a":"x\\"})"}, "EOF"},
      {"", {}, "EOF"},
      {R"({"a":1}{"b":)", {R"({"a":1})"}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // A step of 1 splits every token and escape, 3 cuts at shifting places, and 1000 hands over
    // each whole input at once.
    for (size_t step : {1, 3, 1000}) {
      SCOPED_TRACE(c.input + " by " + std::to_string(step));
      pieces r(c.input, step);
      JSONStream s(r);
      std::vector<std::string> got;
      Result<std::string> v;
      while ((v = s.Next())) got.push_back(*v);
      EXPECT_EQ(got, c.values);
      // v still holds the error that ended the loop, which tells a clean end from one inside a
      // value.
      EXPECT_EQ(v.error().Message(), c.end);
    }
  }
}

TEST(Client, UnixSocketTargetAndContextEndingABodyRead) {
  // The process id keeps test processes running side by side out of each other's directory.
  const std::string dir = std::filesystem::temp_directory_path() / ("httpclient-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string sock = dir + "/s.sock";
  // Answers one head, then trickles a body that never ends.
  const std::string script = Sprintf(
      "import os, socketserver, time\n"
      "class H(socketserver.StreamRequestHandler):\n"
      "  def handle(self):\n"
      "    while self.rfile.readline() not in (b'\\r\\n', b''): pass\n"
      "    self.wfile.write(b'HTTP/1.1 200 OK\\r\\nX-Seen: yes\\r\\n\\r\\nfirst')\n"
      "    self.wfile.flush(); time.sleep(30)\n"
      "s = socketserver.ThreadingUnixStreamServer(%q, H)\n"
      "print(os.getpid(), flush=True)\n"
      "s.serve_forever()\n",
      sock);
  std::FILE* script_file = std::fopen((dir + "/server.py").c_str(), "w");
  std::fputs(script.c_str(), script_file);
  std::fclose(script_file);
  // exec replaces the shell, so the child that popen started is Python itself.
  std::FILE* p = ::popen(("exec /usr/bin/python3 " + dir + "/server.py").c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  // The server prints its id only after it has bound the socket, so this read also makes sure that
  // Do can connect.
  ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  Request req;
  // The host is not looked up, as the connection goes to the socket.
  req.URL = "http://launcher/v1/status";
  req.UnixSocket = sock;
  req.Ctx = ctx;
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Status, 200);
  EXPECT_EQ((*r)->Headers.Get("X-Seen"), "yes");
  char buf[16];
  io::IOResult first = (*r)->Body().Read(buf);
  EXPECT_EQ(std::string(buf, first.n), "first");
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  }).detach();
  const auto t0 = std::chrono::steady_clock::now();
  // The server now sleeps for 30 seconds, so a return within 2 can only come from the cancel after
  // 200 ms.
  io::IOResult blocked = (*r)->Body().Read(buf);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(blocked.err);
  EXPECT_TRUE(errors::Is(*blocked.err, ErrCanceled)) << blocked.err->Message();
  (*r)->Close();
  ::kill(pid, SIGKILL);
  ::pclose(p);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halyard::httpclient
