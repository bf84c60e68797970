// Hostile content and hostile pages against the real server's proxy: one
// ASGI item answers every case (heads over the limits, line breaks in a
// header, websockets, fields the server sets too), reached through
// /content/<guid>/.
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// Answers by path; echoes websocket messages.
const std::string kApp = kAsgiLifespan + R"(    if scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        while True:
            m = await receive()
            if m["type"] == "websocket.disconnect":
                return
            await send({"type": "websocket.send", "text": "echo:" + m.get("text", "")})
    headers = {
        "/big": [(b"x-big", b"a" * 70000)],
        "/crlf": [(b"x-a", b"1\r\nx-injected: 1")],
        "/framed": [(b"x-frame-options", b"ALLOWALL"), (b"set-cookie", b"app=2"), (b"content-type", b"text/plain")],
    }.get(scope["path"], [(b"content-type", b"text/plain")])
    await send({"type": "http.response.start", "status": 200, "headers": headers})
    await send({"type": "http.response.body", "body": b"hello from content"})
)";

// One websocket opening per argument (extra headers as JSON): the status,
// then the echo when it opened.
constexpr const char* kClient = R"(import asyncio, json, sys, websockets

async def one(url, headers):
    try:
        async with websockets.connect(url, extra_headers=headers, open_timeout=10) as ws:
            await ws.send("hi")
            print("101", await asyncio.wait_for(ws.recv(), 10))
    except websockets.exceptions.InvalidStatusCode as e:
        print(e.status_code)

for arg in sys.argv[2:]:
    asyncio.run(one(sys.argv[1], json.loads(arg)))
)";

// Whether the process still runs, without reaping it (Wait does that).
bool running(const ServerProcess& p) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

class HostileProxy : public ResolvedServer {
 protected:
  std::string archive() { return AsgiBundle(root_, "hostile", kApp); }

  // The access log once want matches in it times; lines are written in
  // batches, each within a second.
  std::string accessLog(const std::regex& want, long times) {
    std::string text;
    for (int i = 0; i < 30; i++) {
      std::ifstream in(root_ / "access.log");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (std::distance(std::sregex_iterator(text.begin(), text.end(), want), std::sregex_iterator()) >= times) break;
      std::this_thread::sleep_for(100ms);
    }
    return text;
  }
};

TEST_F(HostileProxy, HostileContentAndForeignPagesAreRefusedAndTheServerKeepsAnswering) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"hostile","access_type":"logged_in"})", archive());
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last << p.Output();
  const std::string content = s->base + "/content/" + d.guid + "/";

  struct Case {
    std::string path;
    std::string status;  // the reply's status line
    std::string logged;  // a line of the service log naming the item, when any
  };
  const std::vector<Case> cases = {
      {"ok", "HTTP/1.1 200 OK", ""},
      {"big", "HTTP/1.1 502 Bad Gateway", "upstream sent too big header"},
      {"crlf", "HTTP/1.1 500 Internal Server Error", ""},
      {"ok", "HTTP/1.1 200 OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string reply = capture("curl -s -i" + s->byKey + content + c.path);
    EXPECT_TRUE(reply.starts_with(c.status + "\r\n")) << reply;
    EXPECT_EQ(reply.find("x-injected"), std::string::npos) << reply;
    ASSERT_TRUE(running(p)) << "the server ended\n" << p.Output();
    if (!c.logged.empty()) {
      EXPECT_TRUE(p.WaitFor(std::regex(c.logged + "[^\n]*content_guid=" + d.guid))) << p.Output();
    }
  }
  // The proxied 200s are logged with their status and body length.
  const std::regex okLine("\"GET /content/" + d.guid + "/ok HTTP/1.1\" 200 18");
  const std::string logged = accessLog(okLine, 2);
  EXPECT_EQ(std::distance(std::sregex_iterator(logged.begin(), logged.end(), okLine), std::sregex_iterator()), 2)
      << logged;
  EXPECT_TRUE(std::regex_search(logged, std::regex("\"GET /content/" + d.guid + "/big HTTP/1.1\" 502 0"))) << logged;

  // Websockets: a page elsewhere cannot use the viewer's cookie; the
  // server's own pages and API keys can.
  std::ifstream jar(s->viewerJar);
  const std::string cookies((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
  std::smatch session;
  ASSERT_TRUE(std::regex_search(cookies, session, std::regex("\\sdockhand\\s+([^\\s]+)"))) << cookies;
  const std::string cookie = "\"Cookie\": \"dockhand=" + session[1].str() + "\"";
  const std::string key = "\"Authorization\": \"Key " + s->key + "\"";
  const std::string own = "\"Origin\": \"" + s->base + "\"";
  const std::string foreign = "\"Origin\": \"http://evil.example\"";
  std::ofstream(root_ / "ws_client.py") << kClient;
  const std::string ws = "ws://" + s->base.substr(s->base.find("://") + 3) + "/content/" + d.guid + "/ws";
  const std::string opened =
      capture("/usr/bin/python3 " + (root_ / "ws_client.py").string() + " " + ws + " '{" + cookie + ", " + foreign +
              "}' '{" + cookie + ", " + own + "}' '{" + cookie + "}' '{" + key + ", " + foreign + "}' 2>&1");
  EXPECT_EQ(opened, "403\n101 echo:hi\n101 echo:hi\n101 echo:hi\n") << p.Output();
  ASSERT_TRUE(running(p)) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// The server's own fields reach a proxied answer: the content frame
// options in place of the content's, the content's cookie beside them.
TEST_F(HostileProxy, AProxiedAnswerCarriesTheServersFrameOptions) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Server]\nFrameOptionsContent = SAMEORIGIN\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"framed","access_type":"logged_in"})", archive());
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last << p.Output();
  const std::string reply = capture("curl -s -i" + s->byKey + s->base + "/content/" + d.guid + "/framed");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Frame-Options"), head.rfind("X-Frame-Options")) << head;
  EXPECT_NE(head.find("\r\nSet-Cookie: app=2\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_EQ(bodyOf(reply), "hello from content");
}

}  // namespace
}  // namespace hyit
