// Python content on the real server: an ASGI bundle deployed with an API
// key, started by its first request, reached over HTTP and a websocket
// through /content/<guid>/, and stopped once idle.

#include <algorithm>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

// Answers HTTP with what it was sent and echoes websocket messages.
const std::string kApp = "import json\n\n\n" + kAsgiLifespan + R"(    if scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        while True:
            m = await receive()
            if m["type"] == "websocket.disconnect":
                return
            if m.get("text") is not None:
                await send({"type": "websocket.send", "text": "echo:" + m["text"]})
            else:
                await send({"type": "websocket.send", "bytes": m["bytes"][::-1]})
    headers = [[k.decode("latin-1"), v.decode("latin-1")] for k, v in scope["headers"]]
    body = json.dumps({"path": scope["path"], "root_path": scope["root_path"], "headers": headers}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})
)";

// A websocket round trip with the viewer's session cookie: a text and a
// binary message, then a close from the client.
constexpr const char* kClient = R"(import asyncio, sys, websockets

async def main(url, cookie):
    async with websockets.connect(url, extra_headers=[("Cookie", cookie)]) as ws:
        await ws.send("hello")
        print(await ws.recv())
        await ws.send(b"\x01\x02\x03")
        print((await ws.recv()).hex())

asyncio.run(main(sys.argv[1], sys.argv[2]))
)";

// The values the app saw under name (header names arrive in lower case).
std::vector<std::string> seen(const nlohmann::json& body, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& pair : body["headers"]) {
    if (pair[0] == name) out.push_back(pair[1]);
  }
  return out;
}

class PythonContent : public ResolvedServer {
 protected:
  std::string archive() { return AsgiBundle(root_, "api", kApp); }

  // Makes an item open to signed-in users, uploads and deploys the bundle,
  // and follows the task to its end; the item's GUID.
  std::string deploy(const Publishing& s, const std::string& bundleArchive) {
    const auto d = s.Deploy(R"({"name":"echo","access_type":"logged_in","idle_timeout":2})", bundleArchive);
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last;
    return d.guid;
  }

  // The item's application jobs as the API lists them.
  std::vector<nlohmann::json> appJobs(const Publishing& s, const std::string& guid) {
    auto listed = nlohmann::json::parse(capture("curl -s" + s.byKey + s.base + "/__api__/v1/content/" + guid + "/jobs"),
                                        nullptr, false);
    if (listed.is_object() && listed.contains("results")) listed = listed["results"];
    std::vector<nlohmann::json> out;
    if (!listed.is_array()) {
      ADD_FAILURE() << "job list: " << listed.dump();
      return out;
    }
    for (const auto& job : listed) {
      if (job.value("tag", "") == "run_fastapi_app") out.push_back(job);
    }
    return out;
  }

  static int running(const std::vector<nlohmann::json>& jobs) {
    return static_cast<int>(std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j["end_time"].is_null(); }));
  }

  // Waits up to limit for every application job to end; the jobs then.
  std::vector<nlohmann::json> untilNoneRuns(const Publishing& s, const std::string& guid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto jobs = appJobs(s, guid);
    while (running(jobs) > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      jobs = appJobs(s, guid);
    }
    return jobs;
  }
};

TEST_F(PythonContent, AnASGIBundleStartsOnItsFirstRequestServesHTTPAndWebsocketsAndStopsWhenIdle) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string guid = deploy(*s, archive());
  ASSERT_FALSE(guid.empty());
  // Deploying starts nothing (no minimum of processes); a worker preloaded
  // anyway would retire once idle.
  const auto before = untilNoneRuns(*s, guid, 15s);
  ASSERT_EQ(running(before), 0) << p.Output();
  const std::string content = s->base + "/content/" + guid + "/";
  EXPECT_TRUE(capture("curl -s -i " + content).starts_with("HTTP/1.1 401 "));

  std::ifstream jar(s->viewerJar);
  const std::string cookies((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
  std::smatch session;
  ASSERT_TRUE(std::regex_search(cookies, session, std::regex("\\sdockhand\\s+([^\\s]+)"))) << cookies;
  const std::string hostPort = s->base.substr(s->base.find("://") + 3);
  // The viewer's first request, an upload with a trailer, starts the app:
  // its run on the pool reads the head again, which holds no trailer field.
  std::ofstream(root_ / "trailed.http", std::ios::binary)
      << "POST /content/" + guid + "/headers HTTP/1.1\r\nHost: " + hostPort + "\r\nCookie: dockhand=" +
             session[1].str() +
             "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer-Mark: 1\r\n\r\n";
  const std::string trailed = capture(
      "/usr/bin/python3 -c 'import socket, sys\n"
      "s = socket.create_connection((\"127.0.0.1\", int(sys.argv[1])))\n"
      "s.sendall(open(sys.argv[2], \"rb\").read())\n"
      "out = b\"\"\n"
      "while True:\n"
      "    d = s.recv(65536)\n"
      "    if not d: break\n"
      "    out += d\n"
      "sys.stdout.write(out.decode())' " +
      s->base.substr(s->base.rfind(':') + 1) + " " + (root_ / "trailed.http").string());
  ASSERT_TRUE(trailed.starts_with("HTTP/1.1 200 OK\r\n")) << trailed;
  const auto trailedSeen = nlohmann::json::parse(bodyOf(trailed), nullptr, false);
  EXPECT_EQ(seen(trailedSeen, "x-trailer-mark"), std::vector<std::string>{}) << trailed;
  EXPECT_EQ(seen(trailedSeen, "transfer-encoding"), std::vector<std::string>{"chunked"}) << trailed;
  // Every header a browser could forge is replaced by the server's.
  const std::string reply = capture(
      "curl -s -i -b " + s->viewerJar + " -H 'HALYARD-SHARED-SECRET: forged' -H 'Pipewright-Shared-Secret: forged'"
      " -H 'Kelbrook-Halyard-Credentials: {\"user\":\"boss\",\"groups\":[]}' -H 'Brisca-Server-Credentials: boss'"
      " -H 'Orvane-Halyard-User-Session-Token: forged' -H 'X-Forwarded-For: 10.1.2.3'"
      " -H 'X-Forwarded-Host: evil.example' -H 'X-Forwarded-Proto: https' -H 'X-Forwarded-Port: 8443' '" +
      content + "headers?q=1'");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply << p.Output();
  const auto seenBy = nlohmann::json::parse(bodyOf(reply));
  EXPECT_EQ(seenBy["path"], "/headers");
  EXPECT_EQ(seenBy["root_path"], "/content/" + guid);
  for (const std::string forged : {"halyard-shared-secret", "pipewright-shared-secret", "brisca-server-credentials"}) {
    EXPECT_EQ(seen(seenBy, forged), std::vector<std::string>{}) << forged << "\n" << seenBy.dump();
  }
  // OAuth integrations are on by default: the viewer's token is the server's.
  const auto tokens = seen(seenBy, "orvane-halyard-user-session-token");
  ASSERT_EQ(tokens.size(), 1u) << seenBy.dump();
  EXPECT_TRUE(std::regex_match(tokens[0], std::regex("ey[A-Za-z0-9_-]+\\.ey[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+"))) << tokens[0];
  EXPECT_EQ(seen(seenBy, "kelbrook-halyard-credentials"), std::vector<std::string>{R"({"user":"vic","groups":[]})"})
      << seenBy.dump();
  EXPECT_EQ(seen(seenBy, "x-forwarded-for"), std::vector<std::string>{"10.1.2.3, 127.0.0.1"}) << seenBy.dump();
  // The host and scheme the server saw, not the client's own.
  EXPECT_EQ(seen(seenBy, "x-forwarded-host"), std::vector<std::string>{hostPort}) << seenBy.dump();
  EXPECT_EQ(seen(seenBy, "x-forwarded-proto"), std::vector<std::string>{"http"}) << seenBy.dump();
  EXPECT_EQ(seen(seenBy, "x-forwarded-port"), std::vector<std::string>{}) << seenBy.dump();
  const auto started = appJobs(*s, guid);
  EXPECT_EQ(started.size(), before.size() + 1);
  EXPECT_EQ(running(started), 1);

  // The websocket goes through the same prefix with the session cookie.
  std::ofstream(root_ / "ws_client.py") << kClient;
  const std::string ws = "ws://127.0.0.1:" + s->base.substr(s->base.rfind(':') + 1) + "/content/" + guid + "/ws";
  const std::string echoed = capture("/usr/bin/python3 " + (root_ / "ws_client.py").string() + " " + ws +
                                     " 'dockhand=" + session[1].str() + "' 2>&1");
  EXPECT_EQ(echoed, "echo:hello\n030201\n") << p.Output();
  const auto lastRequest = std::chrono::steady_clock::now();

  // Idle for the time-out, the job ends.
  const auto after = untilNoneRuns(*s, guid, 20s);
  const auto idle = std::chrono::steady_clock::now() - lastRequest;
  EXPECT_EQ(running(after), 0) << p.Output();
  EXPECT_GE(idle, 2s);
  EXPECT_LT(idle, 8s);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit

namespace hyit {
namespace {

// With session TLS the server reaches the app through the session helper's
// port proxy, over TLS with the session's certificate.
TEST_F(PythonContent, WithSessionTLSTheAppIsReachedThroughTheHelpersTLSProxy) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Applications]\nContentSessionTLS = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s) << p.Output();
  const std::string guid = deploy(*s, archive());
  ASSERT_FALSE(guid.empty());
  const std::string content = s->base + "/content/" + guid + "/";
  const std::string reply = capture("curl -s -i -b " + s->viewerJar + " '" + content + "headers'");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply << p.Output();
  const auto seenBy = nlohmann::json::parse(bodyOf(reply));
  EXPECT_EQ(seen(seenBy, "x-forwarded-proto"), std::vector<std::string>{"http"}) << seenBy.dump();

  std::ifstream jar(s->viewerJar);
  const std::string cookies((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
  std::smatch session;
  ASSERT_TRUE(std::regex_search(cookies, session, std::regex("\\sdockhand\\s+([^\\s]+)"))) << cookies;
  std::ofstream(root_ / "ws_client.py") << kClient;
  const std::string ws = "ws://127.0.0.1:" + s->base.substr(s->base.rfind(':') + 1) + "/content/" + guid + "/ws";
  EXPECT_EQ(capture("/usr/bin/python3 " + (root_ / "ws_client.py").string() + " " + ws + " 'dockhand=" +
                    session[1].str() + "' 2>&1"),
            "echo:hello\n030201\n")
      << p.Output();
  // The helper's log names the proxy it started in front of the app.
  const std::string proxyLine = capture("grep -rh 'Content proxy started on' " + (root_ / "data").string() + " | head -1");
  EXPECT_NE(proxyLine.find(" forwarding to "), std::string::npos) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
