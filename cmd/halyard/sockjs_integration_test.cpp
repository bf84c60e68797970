// SockJS on the real server: an R application's page session reaches its
// worker's /websocket/ through /content/<guid>/__sockjs__/ over the
// websocket transport, with the multiplex and reconnect framing, and the
// session's requests are held to their first token.

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

// Echoes each websocket message.
constexpr const char* kApp = R"(app <- list(
  http = function(req) list(status = 200L, headers = list("Content-Type" = "text/plain"), body = "page"),
  websocket = function(text) paste0("echo:", text))
)";

// An array frame holding channel 0's echo of "hello", numbered.
constexpr const char* kEchoed = R"(a\[.*"[0-9A-F]+#0\|m\|echo:hello"(\]|,))";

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

// Drops a reconnecting session and resumes it (argv: the "n" URL, the "o"
// URL, another viewer's "o" URL): echoes "one", sends "two" and hangs up
// without reading; another viewer's resumption must be refused; the
// resumption names the next message it expects with CONTINUE and prints
// what comes until "echo:two" came.
constexpr const char* kResumeClient = R"(import asyncio, json, re, sys, websockets

async def frames(ws, until):
    while True:
        f = await asyncio.wait_for(ws.recv(), 20)
        print(f, flush=True)
        if until(f):
            return f

async def main(first, again, other):
    ws = await websockets.connect(first)
    await frames(ws, lambda f: f == "o")
    await ws.send(json.dumps(["0#0|o|"]))
    await ws.send(json.dumps(["1#0|m|one"]))
    got = await frames(ws, lambda f: "echo:one" in f)
    seen = re.findall(r'"([0-9A-F]+)#0\|m\|echo:one', got)[0]
    await ws.send(json.dumps(["2#0|m|two"]))
    ws.transport.abort()
    print("dropped after", seen, flush=True)
    await asyncio.sleep(0.5)
    async with websockets.connect(other) as ws3:
        await frames(ws3, lambda f: f.startswith("c"))
    async with websockets.connect(again) as ws2:
        await frames(ws2, lambda f: f == "o")
        await ws2.send(json.dumps(["CONTINUE %X" % (int(seen, 16) + 1)]))
        await frames(ws2, lambda f: "echo:two" in f)

try:
    asyncio.run(main(*sys.argv[1:4]))
except Exception as e:
    print(type(e).__name__, e)
)";

// The dashboard's metrics stream (argv: URL): subscribes to the host's RAM
// and prints each frame until an event or an error came.
constexpr const char* kMetricsClient = R"(import asyncio, json, sys, websockets

async def main(url):
    async with websockets.connect(url) as ws:
        while True:
            f = await asyncio.wait_for(ws.recv(), 30)
            print(f, flush=True)
            if f == "o":
                await ws.send(json.dumps([json.dumps([{"source": {"type": "system", "id": "RAM"}, "subscribe": True}])]))
            if "event" in f or "error" in f or f.startswith("c"):
                return

try:
    asyncio.run(main(sys.argv[1]))
except Exception as e:
    print(type(e).__name__, e)
)";

// The browser client library under node (argv: URL, transport, session
// id): opens channel 0, sends "hello" and prints what happens until the
// echo or a close.
constexpr const char* kNodeClient = R"(const SockJS = require('sockjs-client');
const [url, transport, id] = process.argv.slice(2);
const s = new SockJS(url, null, {transports: [transport], sessionId: () => id});
s.onopen = () => { console.log('open ' + s.transport); s.send('0#0|o|'); s.send('1#0|m|hello'); };
s.onmessage = (e) => { console.log('message ' + e.data); if (e.data.includes('echo:')) s.close(); };
s.onclose = (e) => { console.log('close ' + e.code + ' ' + e.reason); process.exit(0); };
setTimeout(() => { console.log('timeout'); process.exit(1); }, 20000);
)";

// An R app whose page, loaded in a browser, talks to its worker over
// SockJS with the transport its query names and writes what it got into
// the page; it serves the browser client library beside the page.
constexpr const char* kPageApp = R"(page <- '<!doctype html><html><body><pre id="out">waiting</pre>
<script src="sockjs.min.js"></script>
<script>
const out = document.getElementById("out");
const transport = new URLSearchParams(location.search).get("t");
fetch("__token__").then(r => r.text()).then(tok => {
  const s = new SockJS("__sockjs__/t=" + tok + "/w=any/s=0/n=page" + transport, null, {transports: [transport]});
  s.onopen = () => { s.send("0#0|o|"); s.send("1#0|m|from " + transport); };
  s.onmessage = (e) => { if (e.data.includes("echo:")) { out.textContent = "got " + e.data + " over " + s.transport; s.close(); } };
  s.onclose = (e) => { if (out.textContent === "waiting") out.textContent = "closed " + e.code; };
});
</script></body></html>'
client <- paste(readLines("/usr/share/nodejs/sockjs-client/dist/sockjs.min.js", warn = FALSE), collapse = "\n")
app <- list(
  http = function(req) {
    if (endsWith(req$path, "sockjs.min.js")) {
      return(list(status = 200L, headers = list("Content-Type" = "application/javascript"), body = client))
    }
    list(status = 200L, headers = list("Content-Type" = "text/html"), body = page)
  },
  websocket = function(text) paste0("echo:", text))
)";

// The same page through the server's own client: an echo, then a lost
// transport that the client resumes, and an echo of a message sent while
// the connection was down.
constexpr const char* kClientPageApp = R"(page <- '<!doctype html><html><body><pre id="out">waiting</pre>
<script src="sockjs.min.js"></script>
<script src="__halyard__/socket.js"></script>
<script>
const out = document.getElementById("out");
const transport = new URLSearchParams(location.search).get("t");
const s = halyardSocket({transports: [transport]});
const got = [];
s.onopen = () => s.send("first");
s.onmessage = (e) => {
  got.push(e.data);
  if (e.data === "echo:first") {
    const lost = s._sock;
    lost.onclose = null;
    lost.close();
    s._lost(1006, "lost");
    s.send("while down");
  } else if (e.data === "echo:while down") {
    out.textContent = "got " + got.join(",") + " over " + s._sock.transport;
  }
};
s.onclose = (e) => { if (out.textContent === "waiting") out.textContent = "closed " + e.code + " " + e.reason; };
</script></body></html>'
client <- paste(readLines("/usr/share/nodejs/sockjs-client/dist/sockjs.min.js", warn = FALSE), collapse = "\n")
app <- list(
  http = function(req) {
    if (endsWith(req$path, "sockjs.min.js")) {
      return(list(status = 200L, headers = list("Content-Type" = "application/javascript"), body = client))
    }
    list(status = 200L, headers = list("Content-Type" = "text/html"), body = page)
  },
  websocket = function(text) paste0("echo:", text))
)";

// Headless chromium under remote control (argv: its port, the page URL):
// opens the page and prints the text of its "out" element once it is no
// longer "waiting", or after 20 seconds.
constexpr const char* kBrowser = R"(import asyncio, json, sys, time, urllib.request, websockets

port, url = sys.argv[1], sys.argv[2]

async def main():
    for _ in range(100):
        try:
            tabs = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json" % port))
            page = [t for t in tabs if t.get("type") == "page"][0]
            break
        except Exception:
            time.sleep(0.1)
    async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
        n = 0
        async def call(method, **params):
            nonlocal n
            n += 1
            await ws.send(json.dumps({"id": n, "method": method, "params": params}))
            while True:
                m = json.loads(await ws.recv())
                if m.get("id") == n:
                    return m.get("result", {})
        await call("Page.navigate", url=url)
        text = ""
        for _ in range(200):
            r = await call("Runtime.evaluate", expression="(document.getElementById('out') || {}).textContent")
            text = r.get("result", {}).get("value") or ""
            if text and text != "waiting":
                break
            await asyncio.sleep(0.1)
        print(text)

asyncio.run(main())
)";

// A raw SockJS client over the HTTP transports (argv: port, session path,
// transport, messages): the streaming ones read one answer line by line,
// the polling ones poll; all print each frame and send the messages
// (through xhr_send, or jsonp_send as a form) once the open frame came, and
// stop at a close frame or once every "|m|" message came back. "second"
// opens a stream and then polls beside it.
constexpr const char* kHTTPClient = R"(import http.client, json, re, sys, urllib.parse

port, path, mode, sends = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
want = sum(1 for s in sends if "|m|" in s)
receive = {"xhr_streaming": ("POST", "/xhr_streaming"), "second": ("POST", "/xhr_streaming"),
           "eventsource": ("GET", "/eventsource"), "htmlfile": ("GET", "/htmlfile?c=cb"),
           "xhr": ("POST", "/xhr"), "jsonp": ("GET", "/jsonp?c=cb")}[mode]
streaming = mode in ("xhr_streaming", "second", "eventsource", "htmlfile")

def req(method, p, body=b"", headers={}):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request(method, p, body=body, headers=headers)
    return c, c.getresponse()

def send_all():
    for s in sends:
        if mode == "jsonp":
            form = urllib.parse.urlencode({"d": json.dumps([s])}).encode()
            c, r = req("POST", path + "/jsonp_send", form, {"Content-Type": "application/x-www-form-urlencoded"})
        else:
            c, r = req("POST", path + "/xhr_send", json.dumps([s]).encode())
        r.read()
        print("send", r.status, flush=True)
        c.close()

# The frame one line of an answer carries, or None.
def frame_of(line):
    if mode == "eventsource":
        return line[6:] if line.startswith("data: ") else None
    if mode in ("htmlfile", "jsonp"):
        m = re.search(r'(?:p|cb)\((".*")\);', line)
        return json.loads(m.group(1)) if m else None
    if line.startswith("hhhh"):
        print("prelude", len(line), flush=True)
        return None
    return line

opened, got = False, 0

# Takes one frame; true when the client is done.
def take(f):
    global opened, got
    print(f, flush=True)
    got += f.count("echo:")
    if f.startswith("c"):
        return True
    if f == "o" and not opened:
        opened = True
        if mode == "second":
            c2, r2 = req("POST", path + "/xhr")
            print("second", r2.read().decode().strip(), flush=True)
            return True
        if streaming:
            send_all()
    return want > 0 and got >= want

if streaming:
    c, r = req(*(receive[0], path + receive[1]))
    while True:
        raw = r.readline()
        if not raw:
            break
        f = frame_of(raw.decode().rstrip("\r\n"))
        if f is not None and take(f):
            break
else:
    for _ in range(50):
        was_open = opened
        c, r = req(receive[0], path + receive[1])
        lines = r.read().decode().splitlines()
        c.close()
        frames = [f for f in map(frame_of, lines) if f is not None]
        if any(take(f) for f in frames):
            break
        if opened and not was_open:
            send_all()
)";

class SockJSContent : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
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
  std::string deployApp(const std::string& extra = "", const std::string& app = kApp) {
    const fs::path dir = root_ / "rapp";
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json")
        << R"({"version":1,"platform":")" + rVersion_ +
               R"(","metadata":{"appmode":"brisca","entrypoint":"app.R"},"packages":{}})";
    std::ofstream(dir / "app.R") << app;
    const std::string archive = (root_ / "rapp.tar.gz").string();
    EXPECT_EQ(run("tar czf " + archive + " -C " + dir.string() + " manifest.json app.R"), 0);
    const std::string access = extra.find("access_type") == std::string::npos ? R"(,"access_type":"logged_in")" : "";
    auto d = pub_->Deploy(R"({"name":"rapp")" + access + extra + "}", archive);
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server_->Output();
    return d.guid;
  }

  // Starts the server, deploys the app and opens its page as the viewer,
  // which starts the worker; the item's GUID, empty on failure.
  std::string startApp(const std::string& extra = "", const std::string& config = "") {
    startServer(config);
    if (!pub_) return "";
    const std::string guid = deployApp(extra);
    if (guid.empty()) return "";
    const std::string page = capture("curl -s -i -b " + pub_->viewerJar + " " + pub_->base + "/content/" + guid + "/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
    return page.starts_with("HTTP/1.1 200 ") ? guid : "";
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

  // What the raw client saw over an HTTP transport of path.
  std::string httpExchange(const std::string& path, const std::string& mode, const std::vector<std::string>& sends) {
    std::ofstream(root_ / "sockjs_http_client.py") << kHTTPClient;
    std::string cmd = "/usr/bin/python3 " + (root_ / "sockjs_http_client.py").string() + " " +
                      pub_->base.substr(pub_->base.rfind(':') + 1) + " '" + path + "' " + mode;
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

TEST_F(SockJSContent, AWebsocketSessionEchoesThroughTheWorkerEndsOnAMalformedFrameAndKeepsItsToken) {
  const std::string guid = startApp();
  ASSERT_FALSE(guid.empty()) << server_->Output();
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
  EXPECT_TRUE(std::regex_search(seen, std::regex(kEchoed))) << seen << server_->Output();

  // A frame the multiplexer cannot read ends the session with 4704.
  const std::string malformed = exchange(sockjsPath(guid, tok, "n=R9", "sess9"), {"0#0|o|", "1#garbage"});
  EXPECT_TRUE(std::regex_search(malformed, std::regex("\nc\\[4704,"))) << malformed << server_->Output();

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

TEST_F(SockJSContent, ABrokenTokenClosesTheSessionAndAnIdleOneClosesWith4506ThroughHeartbeats) {
  const std::string guid = startApp(R"(,"connection_timeout":2)", "[Applications]\nHeartbeatDelay = 500ms\n");
  ASSERT_FALSE(guid.empty()) << server_->Output();

  const std::string broken = exchange(sockjsPath(guid, "nosuchtoken", "n=R2", "sess2"), {});
  EXPECT_TRUE(std::regex_search(broken, std::regex("\nc\\[4[0-9]{3},"))) << broken << server_->Output();

  const std::string tok = token(guid, pub_->viewerJar);
  const auto start = std::chrono::steady_clock::now();
  const std::string idle = exchange(sockjsPath(guid, tok, "n=R3", "sess3"), {"0#0|o|"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(idle.find("c[4506,\"Maximum idle time reached\"]"), std::string::npos) << idle << server_->Output();
  // Heartbeats flow meanwhile and do not count as activity.
  EXPECT_NE(idle.find("\nh\nh\n"), std::string::npos) << idle;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

TEST_F(SockJSContent, EveryHTTPTransportEchoesAndASecondReceiverIsRefusedWith2010) {
  const std::string guid = startApp();
  ASSERT_FALSE(guid.empty()) << server_->Output();
  const std::string tok = token(guid, pub_->viewerJar);
  ASSERT_FALSE(tok.empty());
  const std::regex echoed(kEchoed);

  const std::string streamed =
      httpExchange(sockjsPath(guid, tok, "n=S1", "str1"), "xhr_streaming", {"0#0|o|", "1#0|m|hello"});
  EXPECT_TRUE(streamed.starts_with("prelude 2048\no\n")) << streamed << server_->Output();
  EXPECT_NE(streamed.find("send 204\nsend 204\n"), std::string::npos) << streamed;
  for (const std::string transport : {"xhr_streaming", "xhr", "eventsource", "htmlfile", "jsonp"}) {
    SCOPED_TRACE(transport);
    const std::string seen =
        httpExchange(sockjsPath(guid, tok, "n=T" + transport, "s" + transport), transport, {"0#0|o|", "1#0|m|hello"});
    EXPECT_TRUE(seen.starts_with("o\n") || seen.starts_with("prelude 2048\no\n")) << seen << server_->Output();
    EXPECT_NE(seen.find(transport == "jsonp" ? "send 200\nsend 200\n" : "send 204\nsend 204\n"), std::string::npos)
        << seen;
    EXPECT_TRUE(std::regex_search(seen, echoed)) << seen << server_->Output();
  }

  const std::string second = httpExchange(sockjsPath(guid, tok, "n=D1", "dup1"), "second", {});
  EXPECT_NE(second.find("second c[2010,\"Another connection still open\"]"), std::string::npos)
      << second << server_->Output();

  // Sending to a session nobody opened finds nothing.
  EXPECT_TRUE(capture("curl -s -i -X POST --data '[\"x\"]' " + pub_->base + sockjsPath(guid, tok, "n=X1", "none1") +
                      "/xhr_send")
                  .starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

TEST_F(SockJSContent, ADroppedSessionResumesWithContinueAndLosesNoMessage) {
  const std::string guid = startApp();
  ASSERT_FALSE(guid.empty()) << server_->Output();
  const std::string tok = token(guid, pub_->viewerJar);
  const std::string other = token(guid, pub_->adminJar);
  ASSERT_FALSE(tok.empty());
  ASSERT_FALSE(other.empty());
  std::ofstream(root_ / "sockjs_resume.py") << kResumeClient;
  const std::string ws = "'ws" + pub_->base.substr(4);
  const std::string seen = capture("/usr/bin/python3 " + (root_ / "sockjs_resume.py").string() + " " + ws +
                                   sockjsPath(guid, tok, "n=RZ", "first") + "/websocket' " + ws +
                                   sockjsPath(guid, tok, "o=RZ", "again") + "/websocket' " + ws +
                                   sockjsPath(guid, other, "o=RZ", "other") + "/websocket' 2>&1");
  std::smatch dropped;
  ASSERT_TRUE(std::regex_search(seen, dropped, std::regex("dropped after ([0-9A-F]+)\n"))) << seen << server_->Output();
  // Another viewer learns nothing of the session.
  EXPECT_NE(seen.find("c[4705,\"Session no longer exists on the server\"]"), std::string::npos) << seen;
  // The server expects message 3 next (it got "two") and sends from the
  // first message the browser did not see: "two"'s echo, not "one"'s.
  const std::string resumed = seen.substr(seen.find("c[4705"));
  EXPECT_NE(resumed.find("a[\"CONTINUE 3\"]"), std::string::npos) << seen << server_->Output();
  EXPECT_TRUE(std::regex_search(resumed, std::regex(R"("[0-9A-F]+#0\|m\|echo:two")"))) << seen;
  EXPECT_EQ(resumed.find("echo:one"), std::string::npos) << seen;
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

TEST_F(SockJSContent, APublisherFollowsTheHostsRAMOverTheMetricsStreamAndAViewerIsRefused) {
  startServer();
  std::ofstream(root_ / "sockjs_metrics.py") << kMetricsClient;
  auto follow = [&](const std::string& jar, const std::string& session) {
    const std::string tok = capture("curl -s -b " + jar + " " + pub_->base + "/__token__");
    EXPECT_FALSE(tok.empty());
    return capture("/usr/bin/python3 " + (root_ / "sockjs_metrics.py").string() + " 'ws" + pub_->base.substr(4) +
                   "/__sockjs__/t=" + tok + "/000/" + session + "/websocket' 2>&1");
  };
  const std::string admin = follow(pub_->adminJar, "m1");
  EXPECT_TRUE(admin.starts_with(R"(o
a["{\"subscriptions\":[{\"id\":\"RAM\",\"type\":\"system\"}]}"]
)")) << admin << server_->Output();
  EXPECT_NE(admin.find(R"({\"event\":)"), std::string::npos) << admin;
  const std::string viewer = follow(pub_->viewerJar, "m2");
  EXPECT_NE(viewer.find("requires role publisher"), std::string::npos) << viewer << server_->Output();
  EXPECT_EQ(viewer.find(R"({\"event\":)"), std::string::npos) << viewer;
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

TEST_F(SockJSContent, TheBrowserClientEchoesOverEachTransportAndAnotherTokenForItsSessionIsRefused) {
  ASSERT_TRUE(fs::exists("/usr/share/nodejs/sockjs-client/dist/sockjs.min.js")) << "node-sockjs-client is required";
  const std::string guid = startApp();
  ASSERT_FALSE(guid.empty()) << server_->Output();
  const std::string tok = token(guid, pub_->viewerJar);
  const std::string other = token(guid, pub_->adminJar);
  std::ofstream(root_ / "sockjs_node.js") << kNodeClient;
  auto node = [&](const std::string& t, const std::string& robust, const std::string& transport,
                  const std::string& session) {
    return capture("NODE_PATH=/usr/share/nodejs /usr/bin/node " + (root_ / "sockjs_node.js").string() + " '" +
                   pub_->base + "/content/" + guid + "/__sockjs__/t=" + t + "/w=any/s=0/" + robust + "' " + transport +
                   " " + session + " 2>&1");
  };
  for (const std::string transport : {"websocket", "xhr-streaming", "xhr-polling"}) {
    SCOPED_TRACE(transport);
    const std::string seen = node(tok, "n=N" + transport, transport, "node" + transport);
    EXPECT_TRUE(seen.starts_with("open " + transport + "\n")) << seen << server_->Output();
    EXPECT_TRUE(std::regex_search(seen, std::regex("message [0-9A-F]+#0\\|m\\|echo:hello\n"))) << seen;
  }
  // The websocket session's entry lives on for a few seconds: the same
  // session under another viewer's token gets 403 for every transport.
  const std::string refused = node(other, "n=Nwebsocket", "websocket", "nodewebsocket");
  EXPECT_EQ(refused.find("open"), std::string::npos) << refused;
  EXPECT_NE(refused.find("close 2000 All transports failed"), std::string::npos) << refused;
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

// What each transport's page showed in headless chromium, one line each.
std::vector<std::string> browse(const fs::path& root, const std::string& base, const std::string& guid) {
  std::ofstream(root / "browser.py") << kBrowser;
  const int port = halyard::util::testing::FreeLoopbackPort();
  // The browser keeps temporary folders that outlive it in TMPDIR.
  fs::create_directories(root / "chromium-tmp");
  ServerProcess chromium({"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + (root / "chromium").string(),
                          "--remote-debugging-port=" + std::to_string(port), "about:blank"},
                         {"TMPDIR=" + (root / "chromium-tmp").string()}, "/usr/bin/chromium");
  std::vector<std::string> shown;
  for (const std::string transport : {"websocket", "xhr-streaming"}) {
    const std::string page = base + "/content/" + guid + "/?t=" + transport;
    shown.push_back(capture("/usr/bin/python3 " + (root / "browser.py").string() + " " + std::to_string(port) + " '" +
                            page + "' 2>&1"));
  }
  chromium.Signal(SIGTERM);
  chromium.Wait();
  return shown;
}

TEST_F(SockJSContent, AnRAppsPageInABrowserTalksToItsWorkerOverWebsocketAndXhrStreaming) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is required";
  startServer();
  const std::string guid = deployApp(R"(,"access_type":"all")", kPageApp);
  ASSERT_FALSE(guid.empty()) << server_->Output();
  const std::vector<std::string> shown = browse(root_, pub_->base, guid);
  for (size_t i = 0; const std::string transport : {"websocket", "xhr-streaming"}) {
    SCOPED_TRACE(transport);
    const std::regex got("got [0-9A-F]+#0\\|m\\|echo:from " + transport + " over " + transport);
    EXPECT_TRUE(std::regex_search(shown[i++], got)) << shown[i - 1] << server_->Output();
  }
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

TEST_F(SockJSContent, TheServersPageClientEchoesAndResumesALostConnectionWithoutLosingAMessage) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is required";
  startServer();
  const std::string guid = deployApp(R"(,"access_type":"all")", kClientPageApp);
  ASSERT_FALSE(guid.empty()) << server_->Output();
  const std::string script = capture("curl -s -i " + pub_->base + "/content/" + guid + "/__halyard__/socket.js");
  EXPECT_TRUE(script.starts_with("HTTP/1.1 200 ")) << script;
  EXPECT_EQ(script.find("{{WORKER_ID}}"), std::string::npos);
  const std::vector<std::string> shown = browse(root_, pub_->base, guid);
  for (size_t i = 0; const std::string transport : {"websocket", "xhr-streaming"}) {
    SCOPED_TRACE(transport);
    EXPECT_NE(shown[i++].find("echo:first,echo:while down over " + transport), std::string::npos)
        << shown[i - 1] << server_->Output();
  }
  EXPECT_TRUE(alive());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
}

}  // namespace
}  // namespace hyit
