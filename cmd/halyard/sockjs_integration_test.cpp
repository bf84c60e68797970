// SockJS on the real server: an R application's page session reaches its
// worker's /websocket/ through /content/<guid>/__sockjs__/ over the
// websocket transport, with the multiplex and reconnect framing, and the
// session's requests are held to their first token.
#include <nlohmann/json.hpp>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// Echoes each websocket message.
constexpr const char* kApp = R"(app <- list(
  http = function(req) list(status = 200L, headers = list("Content-Type" = "text/plain"), body = "page"),
  websocket = function(text) paste0("echo:", text))
)";

// A raw SockJS client over the websocket transport: prints each frame the
// server sends, one per line, after sending argv[2:] as one array each
// once the open frame came; stops at a close frame or after the last reply
// it waits for (a frame holding "echo:").
constexpr const char* kClient = R"(import asyncio, json, sys, websockets

async def main(url, sends):
    async with websockets.connect(url) as ws:
        opened = False
        pending = 0
        while True:
            frame = await asyncio.wait_for(ws.recv(), 20)
            print(frame, flush=True)
            if frame.startswith("c"):
                return
            if frame == "o" and not opened:
                opened = True
                for s in sends:
                    await ws.send(json.dumps([s]))
                    if "|m|" in s:
                        pending += 1
            if "echo:" in frame:
                pending -= frame.count("echo:")
                if pending <= 0:
                    return

try:
    asyncio.run(main(sys.argv[1], sys.argv[2:]))
except Exception as e:
    print(type(e).__name__, e)
)";

class SockJSContent : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists("/usr/bin/R")) << "R is required";
    rVersion_ = capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))'");
  }

  void startServer(const std::string& extra = "") {
    const std::string runtimes = "[R]\nEnabled = true\nExecutable = /usr/bin/R\n";
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--config", writeConfig(kPublishingConfig + runtimes + extra)});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
  }

  // Deploys the echo app open to signed-in users; its GUID.
  std::string deployApp(const std::string& extra = "") {
    const fs::path dir = root_ / "rapp";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << R"({"version":1,"platform":")" + rVersion_ +
                                                R"(","metadata":{"appmode":"brisca","entrypoint":"app.R"},"packages":{}})";
    std::ofstream(dir / "app.R") << kApp;
    const std::string archive = (root_ / "rapp.tar.gz").string();
    EXPECT_EQ(run("tar czf " + archive + " -C " + dir.string() + " manifest.json app.R"), 0);
    auto d = pub_->Deploy(R"({"name":"rapp","access_type":"logged_in")" + extra + "}", archive);
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server_->Output();
    return d.guid;
  }

  // A token standing for the holder of jar, from the item's page.
  std::string token(const std::string& guid, const std::string& jar) {
    return capture("curl -s -b " + jar + " " + pub_->base + "/content/" + guid + "/__token__");
  }

  // The SockJS path of one session below the item.
  std::string sockjsPath(const std::string& guid, const std::string& tok, const std::string& robust,
                         const std::string& session) const {
    return "/content/" + guid + "/__sockjs__/t=" + tok + "/w=any/s=0/" + robust + "/000/" + session;
  }

  // What the raw client saw over the websocket transport of path.
  std::string exchange(const std::string& path, const std::vector<std::string>& sends) {
    std::ofstream(root_ / "sockjs_client.py") << kClient;
    std::string cmd = "/usr/bin/python3 " + (root_ / "sockjs_client.py").string() + " 'ws" + pub_->base.substr(4) +
                      path + "/websocket'";
    for (const std::string& s : sends) cmd += " '" + s + "'";
    return capture(cmd + " 2>&1");
  }

  bool alive() const {
    int status = 0;
    return ::waitpid(server_->Pid(), &status, WNOHANG) == 0;
  }

  std::string rVersion_;
  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
};

TEST_F(SockJSContent, AWebsocketSessionEchoesThroughTheWorkerAndLaterRequestsKeepItsToken) {
  startServer();
  const std::string guid = deployApp();
  ASSERT_FALSE(guid.empty());
  // The page starts the worker.
  ASSERT_TRUE(capture("curl -s -i -b " + pub_->viewerJar + " " + pub_->base + "/content/" + guid + "/")
                  .starts_with("HTTP/1.1 200 "));
  const std::string tok = token(guid, pub_->viewerJar);
  ASSERT_FALSE(tok.empty());

  // The information request needs no session and carries no frame options.
  const std::string info =
      capture("curl -s -i " + pub_->base + "/content/" + guid + "/__sockjs__/t=" + tok + "/w=any/s=0/n=R1/info");
  EXPECT_TRUE(info.starts_with("HTTP/1.1 200 ")) << info << server_->Output();
  EXPECT_NE(info.find("\"websocket\":true"), std::string::npos) << info;
  EXPECT_EQ(info.find("X-Frame-Options"), std::string::npos) << info;

  // Channel 0 opens and echoes; the reconnect layer numbers what it sends.
  const std::string path = sockjsPath(guid, tok, "n=R1", "sess1");
  const std::string seen = exchange(path, {"0#0|o|", "1#0|m|hello"});
  EXPECT_TRUE(seen.starts_with("o\n")) << seen << server_->Output();
  EXPECT_TRUE(std::regex_search(seen, std::regex(R"(a\["[0-9A-F]+#0\|m\|echo:hello"\])"))) << seen << server_->Output();

  // Another viewer's token for the same session is refused while the
  // session's entry lives.
  const std::string other = token(guid, pub_->adminJar);
  ASSERT_FALSE(other.empty());
  const std::string refused = capture("curl -s -i " + pub_->base + sockjsPath(guid, other, "n=R1", "sess1") + "/xhr");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

TEST_F(SockJSContent, ABrokenTokenClosesTheSessionAndAnIdleOneClosesWith4506) {
  startServer();
  const std::string guid = deployApp(R"(,"connection_timeout":2)");
  ASSERT_FALSE(guid.empty());
  ASSERT_TRUE(capture("curl -s -i -b " + pub_->viewerJar + " " + pub_->base + "/content/" + guid + "/")
                  .starts_with("HTTP/1.1 200 "));

  const std::string broken = exchange(sockjsPath(guid, "nosuchtoken", "n=R2", "sess2"), {});
  EXPECT_TRUE(std::regex_search(broken, std::regex("\nc\\[4[0-9]{3},"))) << broken << server_->Output();

  const std::string tok = token(guid, pub_->viewerJar);
  const auto start = std::chrono::steady_clock::now();
  const std::string idle = exchange(sockjsPath(guid, tok, "n=R3", "sess3"), {"0#0|o|"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(idle.find("c[4506,\"Maximum idle time reached\"]"), std::string::npos) << idle << server_->Output();
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

}  // namespace
}  // namespace hyit
