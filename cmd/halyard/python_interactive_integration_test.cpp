// Interactive Python content on the real server: a python-brisca bundle,
// whose framework (a stand-in here) comes with the bundle, deploys, serves
// its page through /content/<guid>/ and echoes over SockJS through the
// server to its worker's /websocket/, over the websocket transport and over
// xhr-streaming.
#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

constexpr const char* kApp = R"(import brisca

app = brisca.App("<p>python page</p>", lambda text: "echo:" + text)
)";

// A raw SockJS client (argv: transport, server port, session path,
// messages): prints each frame the server sends, one per line, sends each
// message as one array once the open frame came, and stops at a close frame
// or once every "|m|" message came back echoed. xhr-streaming reads one
// answer line by line and sends through xhr_send.
constexpr const char* kClient = R"(import asyncio, http.client, json, sys, websockets

transport, port, path, sends = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
want = sum(1 for s in sends if "|m|" in s)
echoes = 0

# Takes one frame; true when the client is done.
def take(frame):
    global echoes
    print(frame, flush=True)
    echoes += frame.count("echo:")
    return frame.startswith("c") or echoes >= want

async def over_websocket():
    async with websockets.connect("ws://127.0.0.1:%d%s/websocket" % (port, path)) as ws:
        while True:
            frame = await asyncio.wait_for(ws.recv(), 20)
            if frame == "o":
                for s in sends:
                    await ws.send(json.dumps([s]))
            if take(frame):
                return

def over_xhr_streaming():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request("POST", path + "/xhr_streaming")
    r = c.getresponse()
    while True:
        raw = r.readline()
        if not raw:
            print("stream ended")
            return
        frame = raw.decode().rstrip("\n")
        if frame.startswith("hhhh"):
            continue
        if frame == "o":
            for s in sends:
                c2 = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                c2.request("POST", path + "/xhr_send", body=json.dumps([s]).encode())
                print("send", c2.getresponse().status, flush=True)
                c2.close()
        if take(frame):
            return

try:
    if transport == "websocket":
        asyncio.run(over_websocket())
    else:
        over_xhr_streaming()
except Exception as e:
    print(type(e).__name__, e)
)";

class PythonInteractiveContent : public ResolvedServer {
 protected:
  // The gzipped bundle: the app, the framework stand-in beside it, a
  // manifest for this host's Python and empty requirements.
  std::string archive() {
    const fs::path dir = root_ / "pyapp";
    fs::create_directories(dir);
    fs::copy(fs::path(HALYARD_SOURCE_ROOT) / "python/testdata/brisca", dir / "brisca");
    const std::string version =
        capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
    std::ofstream(dir / "manifest.json")
        << R"({"version":1,"metadata":{"appmode":"python-brisca","entrypoint":"app:app"},"python":{"version":")" +
               version + R"(","package_manager":{"name":"pip","package_file":"requirements.txt"}}})";
    std::ofstream(dir / "app.py") << kApp;
    std::ofstream(dir / "requirements.txt");
    const std::string out = (root_ / "pyapp.tar.gz").string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() +
                  " manifest.json app.py requirements.txt brisca/__init__.py"),
              0);
    return out;
  }

  // What the raw client saw over transport on the session path.
  std::string exchange(const Publishing& s, const std::string& transport, const std::string& path,
                       const std::vector<std::string>& sends) {
    std::ofstream(root_ / "sockjs_client.py") << kClient;
    std::string cmd = "/usr/bin/python3 " + (root_ / "sockjs_client.py").string() + " " + transport + " " +
                      s.base.substr(s.base.rfind(':') + 1) + " '" + path + "'";
    for (const std::string& m : sends) cmd += " '" + m + "'";
    return capture(cmd + " 2>&1");
  }
};

TEST_F(PythonInteractiveContent, ABriscaBundleDeploysServesItsPageAndEchoesOverSockJSTransports) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"pyecho","access_type":"logged_in"})", archive());
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p.Output();

  // The page comes from the framework's app, which starts the mode's job.
  const std::string content = s->base + "/content/" + d.guid + "/";
  const std::string page = capture("curl -s -i -b " + s->viewerJar + " " + content);
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page << p.Output();
  EXPECT_EQ(bodyOf(page), "<p>python page</p>");
  const std::string jobs = capture("curl -s" + s->byKey + s->base + "/__api__/v1/content/" + d.guid + "/jobs");
  EXPECT_NE(jobs.find("\"tag\":\"run_pybrisca_app\""), std::string::npos) << jobs;

  const std::string tok = capture("curl -s -b " + s->viewerJar + " " + content + "__token__");
  ASSERT_FALSE(tok.empty());
  const struct {
    const char* transport;
    const char* session;
  } cases[] = {{"websocket", "n=PY1/000/ws1"}, {"xhr_streaming", "n=PY2/000/xs1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    const std::string path = "/content/" + d.guid + "/__sockjs__/t=" + tok + "/w=any/s=0/" + c.session;
    const std::string message = std::string("1#0|m|over ") + c.transport;
    const std::string seen = exchange(*s, c.transport, path, {"0#0|o|", message});
    // The channel's first message names the viewer; the worker's echo
    // comes back numbered by the reconnect layer.
    EXPECT_NE(seen.find(R"({\"custom\": {\"credentials\":{\"user\":\"vic\")"), std::string::npos)
        << seen << p.Output();
    EXPECT_TRUE(std::regex_search(seen, std::regex(std::string(R"(a\[.*"[0-9A-F]+#0\|m\|echo:over )") +
                                                   c.transport + R"("(\]|,))")))
        << seen << p.Output();
  }

  int status = 0;
  ASSERT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the server exited\n" << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
