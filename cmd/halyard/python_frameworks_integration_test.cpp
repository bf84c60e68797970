// Python application frameworks on the real server, on SQLite and
// PostgreSQL: a bundle of each of the six framework modes, its framework (a
// stand-in) restored by pip from the tests' offline wheel index, deploys
// through the API, starts with its first request at /content/<guid>/, serves
// its page there and at a vanity path, echoes over its websocket through the
// server, has its visits counted by the API handler's rules and retires once
// idle. Bundles without their framework, or whose entry point is missing,
// fail their first start with one line in the job log; the server stays up.
#include <algorithm>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/backend.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using halyard::store::testing::Backend;
using nlohmann::json;

// A websocket round trip with the viewer's session cookie, from a page of
// the origin given, offering the subprotocols listed (argv: url, cookie,
// origin, comma list): the echo, the subprotocol the framework picked and
// the extensions it was offered (the client's own: permessage-deflate).
constexpr const char* kClient = R"(import asyncio, sys, websockets

async def main(url, cookie, origin, offered):
    async with websockets.connect(url, origin=origin, extra_headers=[("Cookie", cookie)],
                                  subprotocols=offered.split(",") if offered else None) as ws:
        await ws.send("hello")
        print(await ws.recv(), ws.subprotocol, ws.response_headers.get("X-Standin-Extensions"))

try:
    asyncio.run(main(*sys.argv[1:5]))
except Exception as e:
    print(type(e).__name__, e)
)";

// One framework mode: its bundle (the sample app of the framework's
// stand-in), the websocket path below the prefix, the second request and
// how the API handler counts the three page requests.
struct Framework {
  std::string mode, package, entry, file, tag;
  std::string wsPath;  // empty: the framework has no websocket
  // What its page offers and the one its server picks.
  std::string subprotocols, picked;
  // Below /content/<guid>/; "?w=" names the worker that served the page.
  std::string secondPath;
  std::string secondReferer;  // "self": a page of the same content
  int hits;                   // after the first, second and vanity requests
};

const Framework kFrameworks[] = {
    // The page is HTML: counted; "_dash" requests never are.
    {"python-dash", "dash", "app:app", "app.py", "run_dash_app", "", "", "", "_dash-layout", "", 2},
    // Only the content's root through a worker counts.
    {"python-streamlit", "streamlit", "app.py", "app.py", "run_streamlit", "_stcore/stream", "streamlit,xsrf",
     "streamlit", "?w=", "", 1},
    // A page of the same content is not a visit; a page elsewhere is.
    {"python-bokeh", "bokeh", "app.py", "app.py", "run_bokeh_app", "app/ws", "bokeh,token", "bokeh", "app", "self", 2},
    {"python-panel", "panel", "app.py", "app.py", "run_panel_app", "app/ws", "bokeh,token", "bokeh", "app",
     "https://elsewhere.example.com/", 3},
    // A request that names its worker is not a visit.
    {"jupyter-voila", "voila", "app.ipynb", "app.ipynb", "run_voila_app", "api/kernels/k1/channels", "", "None", "?w=",
     "", 2},
    {"python-gradio", "gradio", "app.py", "app.py", "run_gradio_app", "", "", "", "config", "", 3},
};

class PythonFrameworks : public DefaultsServer {
 protected:
  void SetUp() override {
    DefaultsServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wheels_ = root_ / "wheels";
    ASSERT_EQ(run("/usr/bin/python3 " HALYARD_SOURCE_ROOT "/python/testdata/make_wheels.py " + wheels_.string()), 0);
    pyVersion_ = capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
    port_ = std::to_string(halyard::util::testing::FreeLoopbackPort());
  }

  // The server, restoring packages from the wheel index only. Visitors come
  // by another name than Server.Address: on SQLite it names 127.0.0.1, on
  // PostgreSQL it is unset. A front proxy connects from 127.0.0.5; the CORS
  // policy admits one other site. usernsOff: where unprivileged user
  // namespaces are off; more: settings of the test's own.
  std::unique_ptr<ServerProcess> start(bool usernsOff = false, const std::string& more = "") {
    std::string settings = kPublishingConfig + database_ + more + "[HTTP]\nListen = 127.0.0.1:" + port_ +
                           "\nFrontProxy = 127.0.0.5\n[CORS]\nEnabled = true\nAllowOrigin = " + kPartner + "\n";
    if (GetParam() == Backend::SQLite) settings += "[Server]\nAddress = http://127.0.0.1:" + port_ + "/\n";
    std::vector<std::string> args{"--config", writeConfig(settings)};
    std::vector<std::string> env =
        serverEnv({"PIP_NO_INDEX=1", "PIP_FIND_LINKS=" + wheels_.string(), "PIP_DISABLE_PIP_VERSION_CHECK=1"});
    if (!usernsOff) return std::make_unique<ServerProcess>(args, env);
    args.insert(args.begin(), {HALYARD_SOURCE_ROOT "/python/testdata/userns_off.py", HALYARD_BINARY});
    if (const char* share = std::getenv("HALYARD")) env.push_back(std::string("HALYARD=") + share);
    return std::make_unique<ServerProcess>(args, env, "/usr/bin/python3");
  }

  // A gzipped bundle of f's sample app under entry, with requirements.
  std::string bundle(const Framework& f, const std::string& name, const std::string& entry,
                     const std::string& requirements) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    fs::copy_file(fs::path(HALYARD_SOURCE_ROOT) / "python/testdata/apps" / f.package / f.file, dir / f.file);
    std::ofstream(dir / "manifest.json") << json{{"version", 1},
                                                 {"metadata", {{"appmode", f.mode}, {"entrypoint", entry}}},
                                                 {"python",
                                                  {{"version", pyVersion_},
                                                   {"package_manager",
                                                    {{"name", "pip"}, {"package_file", "requirements.txt"}}}}}}
                                                    .dump();
    std::ofstream(dir / "requirements.txt") << requirements;
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json requirements.txt " + f.file), 0);
    return out;
  }

  std::string deploy(const Publishing& s, const std::string& name, const std::string& archive) {
    const auto d = s.Deploy(R"({"name":")" + name + R"(","access_type":"logged_in","idle_timeout":2})", archive);
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output;
    return d.guid;
  }

  // The item's jobs of tag as the API lists them.
  static std::vector<json> jobs(const Publishing& s, const std::string& guid, const std::string& tag) {
    auto listed = json::parse(capture("curl -s" + s.byKey + s.base + "/__api__/v1/content/" + guid + "/jobs"),
                              nullptr, false);
    if (listed.is_object() && listed.contains("results")) listed = listed["results"];
    std::vector<json> out;
    for (const auto& j : listed.is_array() ? listed : json::array()) {
      if (j.value("tag", "") == tag) out.push_back(j);
    }
    return out;
  }

  static int running(const std::vector<json>& js) {
    return static_cast<int>(std::count_if(js.begin(), js.end(), [](const json& j) { return j["end_time"].is_null(); }));
  }

  // Waits up to 20 seconds for every job of tag to end; the jobs then.
  static std::vector<json> untilNoneRuns(const Publishing& s, const std::string& guid, const std::string& tag) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    auto js = jobs(s, guid, tag);
    while (running(js) > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      js = jobs(s, guid, tag);
    }
    return js;
  }

  // The job log lines of the item's only job of tag.
  static std::string jobLog(const Publishing& s, const std::string& guid, const std::string& tag) {
    const auto js = jobs(s, guid, tag);
    if (js.size() != 1) return "jobs: " + json(js).dump();
    const std::string url =
        s.base + "/__api__/v1/content/" + guid + "/jobs/" + js[0]["key"].get<std::string>() + "/log?maxLogLines=-1";
    const json log = json::parse(capture("curl -s" + s.byKey + "'" + url + "'"), nullptr, false);
    std::string out;
    for (const auto& e : log.value("entries", json::array())) out += e.value("data", "") + "\n";
    return out;
  }

  std::string viewerCookie(const Publishing& s) {
    std::ifstream jar(s.viewerJar);
    const std::string cookies((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
    std::smatch session;
    EXPECT_TRUE(std::regex_search(cookies, session, std::regex("\\sdockhand\\s+([^\\s]+)"))) << cookies;
    return "dockhand=" + session[1].str();
  }

  static constexpr const char* kPartner = "https://partner.example";
  fs::path wheels_;
  std::string pyVersion_, port_;
};

// A listener on the host's loopback, up before the server: each connection
// gets one line.
ServerProcess HostListener(int port) {
  return ServerProcess({"-c",
                        "import socket, sys\n"
                        "s = socket.create_server(('127.0.0.1', int(sys.argv[1])))\n"
                        "while True:\n"
                        "    c, _ = s.accept()\n"
                        "    c.sendall(b'hello from the host\\n')\n"
                        "    c.close()\n",
                        std::to_string(port)},
                       {}, "/usr/bin/python3");
}

TEST_P(PythonFrameworks, EachFrameworkDeploysServesItsPageAndWebsocketCountsVisitsAndRetires) {
  const std::string hostPort = std::to_string(halyard::util::testing::FreeLoopbackPort());
  ServerProcess host = HostListener(std::stoi(hostPort));
  auto p = start();
  auto s = SetUpPublishing(*p, root_);
  ASSERT_TRUE(s);
  EXPECT_EQ(p->Output().find("Not built yet: deployer for"), std::string::npos) << p->Output();
  std::ofstream(root_ / "ws_client.py") << kClient;
  const std::string cookie = viewerCookie(*s);

  for (const Framework& f : kFrameworks) {
    SCOPED_TRACE(f.mode);
    const std::string guid = deploy(*s, f.package, bundle(f, f.package, f.entry, f.package + "\n"));
    ASSERT_FALSE(guid.empty());
    const std::string content = s->base + "/content/" + guid + "/";
    EXPECT_TRUE(capture("curl -s -i " + content).starts_with("HTTP/1.1 401 "));
    // The deployment's preload starts a worker, which retires once idle.
    const auto before = untilNoneRuns(*s, guid, f.tag);
    ASSERT_EQ(running(before), 0) << p->Output();

    // The first request starts the mode's job.
    const std::string page = capture("curl -s -i -b " + s->viewerJar + " " + content);
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page << p->Output();
    EXPECT_NE(bodyOf(page).find(f.package + " page"), std::string::npos) << page;
    const auto started = jobs(*s, guid, f.tag);
    EXPECT_EQ(started.size(), before.size() + 1);
    ASSERT_EQ(running(started), 1) << p->Output();
    const std::string out = p->Output();
    const auto named = out.rfind("WorkerStart {workerId:");
    ASSERT_NE(named, std::string::npos);
    const std::string worker = out.substr(named + 22, out.find('}', named) - named - 22);

    // Reached by another name, the page and its websocket work for the
    // visitor's page and no other.
    const std::string visitor = "http://localhost:" + port_;
    const std::string there = visitor + "/content/" + guid + "/";
    // From a page of the same content, so that it is no new visit.
    const std::string page2 = capture("curl -s -i -H 'Cookie: " + cookie + "' -H 'Referer: " + there + "' " + there);
    EXPECT_TRUE(page2.starts_with("HTTP/1.1 200 OK\r\n")) << page2;
    EXPECT_NE(bodyOf(page2).find(f.package + " page"), std::string::npos) << page2;
    if (!f.wsPath.empty()) {
      const std::string ws = "ws://localhost:" + port_ + "/content/" + guid + "/" + f.wsPath;
      const std::string client = "/usr/bin/python3 " + (root_ / "ws_client.py").string() + " '" + ws + "' '" + cookie;
      const std::string offered = " '" + f.subprotocols + "' 2>&1";
      EXPECT_EQ(capture(client + "' " + visitor + offered),
                "echo:hello " + f.picked + " permessage-deflate; client_max_window_bits\n")
          << p->Output();
      EXPECT_NE(capture(client + "' http://elsewhere.example" + offered).find("HTTP 403"), std::string::npos);
      // A page at Server.Address is the server's own whatever name the
      // visitor used, as for a TLS front proxy that names no scheme; the
      // framework's own rule admits the name.
      if (f.mode == "python-streamlit" && GetParam() == Backend::SQLite) {
        EXPECT_EQ(capture(client + "' http://127.0.0.1:" + port_ + offered),
                  "echo:hello " + f.picked + " permessage-deflate; client_max_window_bits\n")
            << p->Output();
      }
    }
    if (f.mode == "python-gradio") {
      const std::string viewer = "curl -s -i -H 'Cookie: " + cookie + "' -H 'Referer: " + there + "' ";
      const std::string config = bodyOf(capture(viewer + there + "config"));
      EXPECT_NE(config.find("\"root\": \"" + there.substr(0, there.size() - 1) + "\""), std::string::npos) << config;
      // A visitor's own forwarded values reach no content; those of the
      // listed front proxy do, the right-most being the one it added.
      const std::string forged = "-H 'X-Forwarded-Host: evil.example' -H 'X-Forwarded-Proto: https' ";
      const std::string ignored = bodyOf(capture(viewer + forged + there + "config"));
      EXPECT_NE(ignored.find("\"root\": \"" + there.substr(0, there.size() - 1) + "\""), std::string::npos) << ignored;
      EXPECT_EQ(ignored.find("evil.example"), std::string::npos) << ignored;
      const std::string behindProxy = viewer + "--interface 127.0.0.5 -H 'X-Forwarded-Host: evil.example, "
                                               "pub.example:8443' -H 'X-Forwarded-Proto: https' ";
      const std::string atProxy = s->base + "/content/" + guid + "/config";
      const std::string proxied = bodyOf(capture(behindProxy + atProxy));
      EXPECT_NE(proxied.find("\"root\": \"https://pub.example:8443/content/" + guid + "\""), std::string::npos)
          << proxied;
      // At its public name the framework grants any site's Origin; the
      // server lets through only what its CORS policy admits.
      const std::string other = capture(behindProxy + "-H 'Origin: https://other.example' " + atProxy);
      EXPECT_TRUE(other.starts_with("HTTP/1.1 200 OK\r\n")) << other;
      EXPECT_EQ(other.find("Access-Control-Allow-"), std::string::npos) << other;
      const std::string partner = capture(behindProxy + "-H 'Origin: " + kPartner + "' " + atProxy);
      EXPECT_NE(partner.find("\r\nAccess-Control-Allow-Origin: " + std::string(kPartner) + "\r\n"), std::string::npos)
          << partner;
      EXPECT_NE(partner.find("\r\nAccess-Control-Allow-Credentials: true\r\n"), std::string::npos) << partner;
    }
    // Nothing but the runner reaches the framework, by any way in: not
    // another account, nor another item's content under the same one. The
    // framework reaches out, as its account, from its own network: to a
    // listener on the host and to the server's API with the item's key.
    if (f.mode != "python-dash") {
      const std::string probe = "/usr/bin/python3 " HALYARD_SOURCE_ROOT "/python/testdata/child_probe.py ";
      for (const char* account : {"nobody", "same"}) {
        SCOPED_TRACE(account);
        const auto probed =
            json::parse(capture(probe + "runners " + std::string(account) + " " + root_.string()), nullptr, false);
        ASSERT_TRUE(probed.is_array() && probed.size() == 1) << probed.dump();
        EXPECT_FALSE(probed[0]["sockets"].empty()) << probed.dump();
        EXPECT_TRUE(probed[0]["answered"].empty()) << probed.dump();
      }
      const auto reached = json::parse(
          capture(probe + "outbound " + root_.string() + " 127.0.0.1:" + hostPort + " " + s->base), nullptr, false);
      ASSERT_TRUE(reached.is_array() && reached.size() == 1) << reached.dump();
      EXPECT_EQ(reached[0].value("line", ""), "hello from the host") << reached.dump();
      EXPECT_EQ(reached[0].value("api", json()), 200) << reached.dump();
    }

    const std::string second = f.secondPath == "?w=" ? "?w=" + worker : f.secondPath;
    const std::string referer = f.secondReferer == "self" ? content : f.secondReferer;
    const std::string answer = capture("curl -s -i -b " + s->viewerJar +
                                       (referer.empty() ? "" : " -H 'Referer: " + referer + "'") + " '" + content +
                                       second + "'");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << second << "\n" << answer;

    const std::string vanity = "/" + f.package + "-board/";
    const std::string set = capture("curl -s -i -X PUT" + s->byKey + "-H 'Content-Type: application/json' --data '" +
                                    json{{"path", vanity}}.dump() + "' " + s->base + "/__api__/v1/content/" + guid +
                                    "/vanity");
    ASSERT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
    const std::string atVanity = capture("curl -s -i -b " + s->viewerJar + " " + s->base + vanity);
    EXPECT_TRUE(atVanity.starts_with("HTTP/1.1 200 OK\r\n")) << atVanity;
    EXPECT_NE(bodyOf(atVanity).find(f.package + " page"), std::string::npos) << atVanity;
    EXPECT_EQ(s->Hits(guid, f.hits), f.hits);

    // Idle for the time-out, the job ends; no request counted late.
    const auto after = untilNoneRuns(*s, guid, f.tag);
    EXPECT_EQ(running(after), 0) << p->Output();
    EXPECT_EQ(after.size(), started.size());
    EXPECT_EQ(s->Hits(guid, 0), f.hits);
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

// With session TLS the server reaches a child framework through the session
// helper's TLS proxy, whose listener the job's own network hands down too.
TEST_P(PythonFrameworks, AChildFrameworkIsReachedThroughTheSessionHelpersTLSProxy) {
  if (GetParam() == Backend::Postgres) GTEST_SKIP() << "one back end is enough";
  auto p = start(false, "[Applications]\nContentSessionTLS = true\n");
  auto s = SetUpPublishing(*p, root_);
  ASSERT_TRUE(s) << p->Output();
  const Framework& f = kFrameworks[1];
  const std::string guid = deploy(*s, f.package, bundle(f, f.package, f.entry, f.package + "\n"));
  ASSERT_FALSE(guid.empty());
  const std::string page = capture("curl -s -i -b " + s->viewerJar + " " + s->base + "/content/" + guid + "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page << p->Output();
  EXPECT_NE(bodyOf(page).find(f.package + " page"), std::string::npos) << page;
  const std::string proxyLine = capture("grep -rh 'Content proxy started on' " + (root_ / "data").string() + " | head -1");
  EXPECT_NE(proxyLine.find(" forwarding to "), std::string::npos) << p->Output();
  // Still in a network of its own, which its account cannot enter.
  const auto probed = json::parse(capture("/usr/bin/python3 " HALYARD_SOURCE_ROOT
                                          "/python/testdata/child_probe.py runners same " + root_.string()),
                                  nullptr, false);
  ASSERT_TRUE(probed.is_array() && probed.size() == 1) << probed.dump();
  EXPECT_FALSE(probed[0]["sockets"].empty()) << probed.dump();
  EXPECT_TRUE(probed[0]["answered"].empty()) << probed.dump();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

INSTANTIATE_TEST_SUITE_P(Backends, PythonFrameworks, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         halyard::store::testing::BackendName);

class PythonFrameworkFailures : public PythonFrameworks {};

// Where unprivileged user namespaces are off, the frameworks that serve
// from a child still start and serve their page: the sandbox helper makes
// their network as root.
TEST_P(PythonFrameworkFailures, ChildFrameworksServeWhereUnprivilegedUserNamespacesAreOff) {
  auto p = start(true);
  auto s = SetUpPublishing(*p, root_);
  ASSERT_TRUE(s) << p->Output();
  for (const Framework& f : kFrameworks) {
    if (f.mode == "python-dash") continue;
    SCOPED_TRACE(f.mode);
    const std::string guid = deploy(*s, f.package, bundle(f, f.package, f.entry, f.package + "\n"));
    ASSERT_FALSE(guid.empty());
    const std::string page = capture("curl -s -i -b " + s->viewerJar + " " + s->base + "/content/" + guid + "/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page << jobLog(*s, guid, f.tag);
    EXPECT_NE(bodyOf(page).find(f.package + " page"), std::string::npos) << page;
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

TEST_P(PythonFrameworkFailures, AMissingFrameworkOrEntryPointFailsTheFirstStartWithOneLineInTheJobLog) {
  auto p = start();
  auto s = SetUpPublishing(*p, root_);
  ASSERT_TRUE(s);
  struct Case {
    const Framework& f;
    std::string entry, requirements, line;
  };
  std::vector<Case> cases;
  for (const Framework& f : kFrameworks) {
    cases.push_back({f, f.entry, "",
                     "the " + f.package + " package is not installed for this content; list it in requirements.txt"});
  }
  cases.push_back({kFrameworks[0], "app:missing", "dash\n", "cannot load entry point app:missing: AttributeError("});
  cases.push_back({kFrameworks[1], "gone.py", "streamlit\n", "cannot load entry point gone.py: no such file in the bundle"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.mode + " " + c.entry + " " + c.requirements);
    const std::string name = "broken" + std::to_string(n++);
    const std::string guid = deploy(*s, name, bundle(c.f, name, c.entry, c.requirements));
    ASSERT_FALSE(guid.empty());
    const std::string reply = capture("curl -s -i -b " + s->viewerJar + " " + s->base + "/content/" + guid + "/");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
    EXPECT_NE(reply.find("The application failed to start."), std::string::npos) << reply;
    EXPECT_NE(reply.find("exit status 1"), std::string::npos) << reply;
    const std::string log = jobLog(*s, guid, c.f.tag);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Traceback"), std::string::npos) << log;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(p->Pid(), &status, WNOHANG), 0) << "the server exited\n" << p->Output();
  EXPECT_TRUE(capture("curl -s -i " + s->base + "/__ping__").starts_with("HTTP/1.1 200 ")) << p->Output();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

// The failures need no second back end.
INSTANTIATE_TEST_SUITE_P(SQLite, PythonFrameworkFailures, ::testing::Values(Backend::SQLite),
                         halyard::store::testing::BackendName);

}  // namespace
}  // namespace hyit
