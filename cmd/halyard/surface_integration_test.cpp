// The rest of the request surface on the real server: ping, tokens, health,
// installed files, the metrics proxy, preview and sitemap, the analytics
// extension and the audit log API (on both back ends). Proxied content runs
// in a private network where 192.0.2.10 stands for an outside host: its
// requests reach that host with the viewer's credentials, while this host's
// own addresses are refused before anything is sent unless listed.
#include "cmd/halyard/integration_fixture.h"

#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

// An outside web application: prints "ready", then one line per request
// with its path and headers, and answers "outside <path>".
const std::string kOutsideApp = R"(import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("request " + self.path + " " + json.dumps(dict(self.headers.items())), flush=True)
        body = ("outside " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), H)
print("ready", flush=True)
server.serve_forever()
)";

class ProxiedContent : public ResolvedServer {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so an ordinary run of the binary
    // starts no server here. The variable is set by the last test of this file when it runs the
    // binary again inside its own network namespace.
    if (std::getenv("HALYARD_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs inside ProxiedContentNamespace";
    ResolvedServer::SetUp();
    std::ofstream(root_ / "outside.py") << kOutsideApp;
  }

  // The outside application listening on address.
  std::unique_ptr<ServerProcess> outside(const std::string& address, int port) {
    auto app = std::make_unique<ServerProcess>(
        std::vector<std::string>{(root_ / "outside.py").string(), address, std::to_string(port)},
        std::vector<std::string>{}, "/usr/bin/python3");
    // The script prints "ready" after its constructor has bound and opened the listening socket,
    // so once the line is seen a request can connect.
    EXPECT_TRUE(app->WaitFor(std::regex("ready"))) << app->Output();
    return app;
  }

  // A proxied content item aimed at url, deployed; its GUID.
  std::string deploy(const Publishing& s, const std::string& name, const std::string& url) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    // The url goes into the JSON as it is, so it must hold no character that JSON would need
    // escaped, such as a quote or a backslash.
    std::ofstream(dir / "manifest.json") << R"({"version":1,"metadata":{"appmode":"proxied","proxied_url":")" << url
                                         << R"("}})";
    const std::string archive = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + archive + " -C " + dir.string() + " manifest.json"), 0);
    auto d = s.Deploy("{\"name\":\"" + name + "\"}", archive);
    // A function that returns a value cannot use ASSERT, so a failed deployment is recorded here
    // and the caller still goes on with whatever GUID came back.
    EXPECT_NE(d.last.find("\"finished\":true"), std::string::npos) << d.output;
    return d.guid;
  }
};

TEST_F(ProxiedContent, AnOutsideHostGetsTheViewerAndThisHostIsNeverReached) {
  // Both applications listen on the same port, one per address, so the address is what tells the
  // allowed target from the refused one.
  const int port = halyard::util::testing::FreeLoopbackPort();
  auto far = outside("192.0.2.10", port);
  auto near = outside("127.0.0.1", port);
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  // The setup result is dereferenced from here on, so a failed setup has to end the test at this
  // line.
  ASSERT_TRUE(s);

  const std::string farGuid = deploy(*s, "far", "http://192.0.2.10:" + std::to_string(port) + "/base/");
  const std::string got = capture("curl -s -i -b " + s->adminJar + " " + s->base + "/content/" + farGuid + "/page?x=1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  // The path after the item's GUID is appended to the target's own path: "/base/" and "page?x=1"
  // give "/base/page?x=1", query included.
  EXPECT_EQ(bodyOf(got), "outside /base/page?x=1");
  // The application writes the request out before it answers, but the
  // line reaches its captured output only when the reader takes it.
  EXPECT_TRUE(far->WaitFor(std::regex("request /base/page"))) << far->Output();
  const std::string seen = far->Output();
  // The application prints its headers as JSON, so quotes inside a header value arrive escaped. A
  // value starting with {"user":"boss" is therefore searched for with a backslash before each
  // inner quote.
  EXPECT_NE(seen.find("\"Kelbrook-Halyard-Credentials\": \"{\\\"user\\\":\\\"boss\\\""), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Shared-Secret"), std::string::npos) << seen;

  const std::string nearGuid = deploy(*s, "near", "http://127.0.0.1:" + std::to_string(port) + "/");
  const std::string refused = capture("curl -s -i -b " + s->adminJar + " " + s->base + "/content/" + nearGuid + "/");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_NE(refused.find("the target address 127.0.0.1 is not allowed."), std::string::npos) << refused;
  // The 403 alone would not show that the request stayed here. The application prints a "request"
  // line for each GET it serves, so its output is searched for one as well.
  EXPECT_EQ(near->Output().find("request"), std::string::npos) << near->Output();

  // The exit status after SIGTERM is part of the test: a server that crashes or fails while
  // shutting down fails it, even when the answers before were right.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(ProxiedContent, ThisHostIsReachedWhenItsNetworkIsListed) {
  const int port = halyard::util::testing::FreeLoopbackPort();
  auto near = outside("127.0.0.1", port);
  ServerProcess p({"--config",
                   writeConfig(kPublishingConfig + "[Applications]\nProxiedContentAllowedNetworks = 127.0.0.0/8\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // This target has no path and no trailing slash, yet the application must still be asked for
  // "/".
  const std::string guid = deploy(*s, "near", "http://127.0.0.1:" + std::to_string(port));
  const std::string got = capture("curl -s -i -b " + s->adminJar + " " + s->base + "/content/" + guid + "/");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_EQ(bodyOf(got), "outside /");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

class Surface : public ResolvedServer {
 protected:
  // Status line, the named headers and the body of a curl -i request.
  static std::string ask(const std::string& args, const std::vector<std::string>& headers = {}) {
    // The result is the status line, one line for each named header found, an empty line and the
    // body. Header lines do not follow the order of the argument: naming Content-Type before
    // Cache-Control still gives Cache-Control first, and expected strings must be written
    // accordingly.
    return headAndBody(capture("curl -s -i " + args), headers);
  }
};

TEST_F(Surface, PingTokenAndExtendSessionAnswerAnyone) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string base = s->base;
  EXPECT_EQ(ask(base + "/__ping__", {"Content-Type", "Cache-Control"}),
            "HTTP/1.1 200 OK\nCache-Control: no-cache, no-store, must-revalidate\nContent-Type: application/json\n\n{}");
  EXPECT_EQ(ask(base + "/__ping__/"), "HTTP/1.1 200 OK\n\n{}");
  // Ping is not answered below another path, unlike the token, which is requested below /content/x
  // further down.
  EXPECT_EQ(ask(base + "/x/__ping__").find("{}"), std::string::npos);

  const std::string anonymous = ask(base + "/__token__", {"Cache-Control", "Pragma", "Expires"});
  EXPECT_TRUE(std::regex_match(anonymous, std::regex("HTTP/1.1 200 OK\nCache-Control: no-cache, no-store, must-revalidate\nExpires: 0\nPragma: no-cache\n\n[0-9a-f]{32}")))
      << anonymous;
  const std::string signedIn = ask("-b " + s->viewerJar + " " + base + "/content/x/__token__");
  EXPECT_TRUE(std::regex_match(signedIn, std::regex("HTTP/1.1 200 OK\n\n[0-9a-f]{32}"))) << signedIn;
  // Both patterns end in 32 hex digits, so the last 32 characters are the tokens themselves.
  // Comparing just those keeps the differing header lines out of the result.
  EXPECT_NE(anonymous.substr(anonymous.size() - 32), signedIn.substr(signedIn.size() - 32));
  EXPECT_EQ(ask("-X POST " + base + "/__token__", {"Allow"}), "HTTP/1.1 405 Method Not Allowed\nAllow: GET\n\n");

  EXPECT_EQ(ask("-b " + s->viewerJar + " " + base + "/__extendsession__", {"Content-Length"}),
            "HTTP/1.1 200 OK\nContent-Length: 0\n\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Surface, InstalledFilesAreServedGuardedAndRevalidatedAfterAReload) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string base = s->base;
  std::ifstream icon(std::string(HALYARD_SOURCE_ROOT) + "/share/assets/favicon.ico");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The iterators copy the bytes unchanged, whitespace included, which a binary icon
  // needs.
  const std::string favicon((std::istreambuf_iterator<char>(icon)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ask(base + "/favicon.ico"), "HTTP/1.1 200 OK\n\n" + favicon);
  // The status line with its line break takes 32 characters, "Location: " 10 and "/__assets" 9,
  // together 51. The cut thus leaves the rest of the location open.
  EXPECT_EQ(ask(base + "/__assets__", {"Location"}).substr(0, 51),
            "HTTP/1.1 307 Temporary Redirect\nLocation: /__assets");
  // Here the cut is one longer, 32 + 10 + 9 + 1 = 52, and takes in the line break, so the location
  // must end right after "/halyard/".
  EXPECT_EQ(ask(base + "/", {"Location"}).substr(0, 52), "HTTP/1.1 307 Temporary Redirect\nLocation: /halyard/\n");
  EXPECT_NE(ask(base + "/halyard/").find("<title>Orvane Halyard</title>"), std::string::npos);

  // A content page asks for assets relative to itself; the loopback peer
  // gets them uncompressed.
  const std::string robots = ask("-H 'Accept-Encoding: gzip' " + base + "/content/x/y/__assets__/robots.txt",
                                 {"Content-Encoding", "Vary", "Content-Length"});
  // Content-Length directly after the status line shows that neither Content-Encoding nor Vary was
  // printed before it.
  EXPECT_TRUE(robots.starts_with("HTTP/1.1 200 OK\nContent-Length: ")) << robots;
  EXPECT_EQ(robots.find("Content-Encoding"), std::string::npos) << robots;
  // The 48 characters end inside the word "bytes", so the test does not depend on the size of the
  // installed file.
  EXPECT_EQ(ask("-H 'Range: bytes=0-4' " + base + "/__assets__/robots.txt", {"Content-Range"}).substr(0, 48),
            "HTTP/1.1 206 Partial Content\nContent-Range: byte");

  // Two dots inside a name, an encoded space and an encoded non-ASCII letter (C3 A9 is é in UTF-8)
  // must each give the same plain 404.
  for (const std::string path : {"/__assets__/a..b", "/__assets__/a%20b", "/__assets__/%C3%A9"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ask(base + path), "HTTP/1.1 404 Not Found\n\n404 page not found\n");
  }
  // The log shows the name with a real space, so the path was decoded before it was judged.
  EXPECT_TRUE(p.WaitFor(std::regex("Suspicious: a b")));

  auto lastModified = [&] {
    std::smatch m;
    const std::string head = ask(base + "/__assets__/robots.txt", {"Last-Modified"});
    return std::regex_search(head, m, std::regex("Last-Modified: ([^\n]+)")) ? m[1].str() : "";
  };
  const std::string before = lastModified();
  // HTTP dates count whole seconds. Waiting 1.1 seconds moves the clock into a later second,
  // without which a reload could produce the same Last-Modified text as before.
  std::this_thread::sleep_for(1100ms);
  p.Signal(SIGHUP);
  // The same text is listed twice on purpose: the first match is the load at start, the second the
  // one caused by SIGHUP.
  ASSERT_TRUE(p.WaitForInOrder({"Loaded server configuration from", "Loaded server configuration from"}));
  std::string after;
  // The log line does not prove that the new time is already being served, so the header is
  // polled, with pauses of up to 50 x 100 ms = 5 seconds. The loop condition also stores the
  // latest value for the check below.
  for (int i = 0; i < 50 && (after = lastModified()) == before; i++) std::this_thread::sleep_for(100ms);
  EXPECT_NE(after, before);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Surface, OnlyIPv4LoopbackClientsGetFilesUncompressed) {
  const std::string port = std::to_string(halyard::util::testing::FreeLoopbackPort());
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = [::1]:" + port + "\n")});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The -g option turns off curl's own reading of square brackets, which an IPv6 address needs,
  // and the inner quotes keep the shell from expanding them.
  const std::string got = ask("-g -H 'Accept-Encoding: gzip' 'http://[::1]:" + port + "/__assets__/robots.txt'",
                              {"Content-Encoding", "Vary"});
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\nContent-Encoding: gzip\nVary: Accept-Encoding\n\n")) << got;
  std::ifstream in(std::string(HALYARD_SOURCE_ROOT) + "/share/assets/robots.txt");
  const std::string robots((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With --compressed curl asks for an encoded answer and decodes it, so this compares the
  // unpacked body with the installed file byte for byte.
  EXPECT_EQ(capture("curl -s -g --compressed 'http://[::1]:" + port + "/__assets__/robots.txt'"), robots);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Surface, TheHealthCheckCountsAConnectionASlowContentRequestHolds) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // The application sleeps before it sends even the response start, so its connection stays open
  // for at least three seconds while the health check is polled. The appended Python is indented
  // because it continues the function body begun in kAsgiLifespan.
  const auto d = s->Deploy(R"({"name":"slow","access_type":"all"})",
                           AsgiBundle(root_, "slow", kAsgiLifespan + R"(    import asyncio
    await asyncio.sleep(3)
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"late"})
)"));
  ASSERT_NE(d.last.find("\"finished\":true"), std::string::npos) << d.output;
  const std::string quiet = ask(s->base + "/__healthcheck__", {"Content-Type", "Cache-Control"});
  // Idle and Age vary from run to run, so the pattern accepts any number there, exponents
  // included, such as 1.5e-05. Count is 0 although this very request is being served: the health
  // check does not count itself.
  EXPECT_TRUE(std::regex_match(
      quiet, std::regex("HTTP/1.1 200 OK\nCache-Control: no-cache, no-store, must-revalidate\nContent-Type: "
                        "application/json\n\n\\{\n  \"Idle\": [0-9.e+-]+,\n  \"Count\": 0,\n  \"TypeCounts\": \\{\n"
                        "    \"http\": 0,\n    \"sockJS\": 0,\n    \"muxedSockJS\": 0,\n    \"pending\": 0,\n"
                        "    \"preload\": 0\n  \\},\n  \"Age\": [0-9.e+-]+,\n  \"Procs\": [0-9]+\n\\}")))
      << quiet;

  // The request blocks until the late answer, so it needs a thread of its own. Use no ASSERT
  // between here and the join: its early return would destroy a joinable thread, which terminates
  // the whole test program.
  std::thread slow([&] { EXPECT_EQ(capture("curl -s " + s->base + "/content/" + d.guid + "/"), "late"); });
  std::string busy;
  // The application may still be starting when polling begins. The pauses add up to 50 x 50 ms =
  // 2.5 seconds, and the last answer is kept for the checks whether or not the connection was
  // seen.
  for (int i = 0; i < 50; i++) {
    busy = ask(s->base + "/x/__health-check__/");
    if (busy.find("\"http\": 1,") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(busy.find("\"Idle\": 0,\n  \"Count\": 1,"), std::string::npos) << busy;
  EXPECT_NE(busy.find("\"Procs\": 1\n"), std::string::npos) << busy;
  // Joining before SIGTERM lets the slow answer arrive in full; its body is checked inside the
  // thread.
  slow.join();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Surface, TheVersionCheckReachesTheNamedEndpointAtStartAndLogsItsRefusal) {
  const std::string port = std::to_string(halyard::util::testing::FreeLoopbackPort());
  // Python's file server stands in for the endpoint. It serves the test directory, which holds no
  // file named "check", so it answers 404 and logs the request line that is matched below.
  ServerProcess endpoint({"-m", "http.server", "--bind", "127.0.0.1", "--directory", root_.string(), port}, {},
                         "/usr/bin/python3");
  ASSERT_TRUE(endpoint.WaitFor(std::regex("Serving HTTP")));
  ServerProcess p({"--config", writeConfig("[Server]\nProductCheckURL = http://127.0.0.1:" + port +
                                           "/check\n[Debug]\nLog = product-check\n")});
  EXPECT_TRUE(p.WaitFor(std::regex("Product check failed with status code: 404"))) << p.Output();
  // The pattern fixes the order of the query parameters and the form of the id, 64 hex digits, but
  // leaves the architecture and operating system open so that the test is not tied to one machine.
  EXPECT_TRUE(endpoint.WaitFor(std::regex("GET /check\\?arch=[a-z0-9_]+&id=[0-9a-f]{64}&ohe=false&os=")))
      << endpoint.Output();
  // No wait is needed: the refusal has already been logged, and the line about sending comes
  // before it.
  EXPECT_NE(p.Output().find("Sending product check to: http://127.0.0.1:" + port + "/check?arch="), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();

  // Without a named endpoint nothing is sent.
  ServerProcess quiet({"--config", writeConfig("", "quiet.gcfg")});
  EXPECT_TRUE(quiet.WaitFor(std::regex("The product version check has no endpoint in this build; nothing is sent")));
  quiet.Signal(SIGTERM);
  EXPECT_EQ(quiet.Wait(), 0) << quiet.Output();
}

// A static site of one page, deployed with the access type; its GUID.
std::string deployStatic(const Publishing& s, const fs::path& root, const std::string& name,
                         const std::string& access) {
  const fs::path dir = root / name;
  fs::create_directories(dir);
  // The name goes unescaped into the page, the request and the shell command, so callers must pass
  // a plain word.
  std::ofstream(dir / "manifest.json") << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
  std::ofstream(dir / "index.html") << "<p>" << name << "</p>";
  const std::string archive = (root / (name + ".tar.gz")).string();
  EXPECT_EQ(run("tar czf " + archive + " -C " + dir.string() + " manifest.json index.html"), 0);
  auto d = s.Deploy("{\"name\":\"" + name + "\",\"access_type\":\"" + access + "\"}", archive);
  EXPECT_NE(d.last.find("\"finished\":true"), std::string::npos) << d.output;
  return d.guid;
}

TEST_F(Surface, TheSitemapListsPublicContentAndPreviewsFollowTheItemsAccess) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Server]\nEnableSitemap = true\n"
                                                               "[EarlyAccess]\nContentPreview = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // One item for each of three access types. Visibility is checked by GUID, since a word like
  // "open" or "listed" could also occur elsewhere in a document.
  const std::string open = deployStatic(*s, root_, "open", "all");
  const std::string members = deployStatic(*s, root_, "members", "logged_in");
  const std::string listed = deployStatic(*s, root_, "listed", "acl");

  const std::string sitemap = ask(s->base + "/sitemap.xml", {"Content-Type"});
  EXPECT_TRUE(sitemap.starts_with("HTTP/1.1 200 OK\nContent-Type: text/xml\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\""))
      << sitemap;
  EXPECT_NE(sitemap.find("<loc>" + s->base + "/content/" + open + "/</loc>"), std::string::npos) << sitemap;
  EXPECT_EQ(sitemap.find(members), std::string::npos);
  EXPECT_EQ(sitemap.find(listed), std::string::npos);
  // The line count fixes the size of a sitemap with one item, so a further entry on lines of its
  // own fails the test even if its GUID is neither of the two searched for.
  EXPECT_EQ(std::count(sitemap.begin(), sitemap.end(), '\n'), 9) << sitemap;

  auto bundleOf = [&](const std::string& guid) {
    // The byKey text is joined without spaces on either side, so it has to bring its own; the same
    // holds where it is passed to the audit calls.
    return jsonField(capture("curl -s" + s->byKey + s->base + "/__api__/v1/content/" + guid), "bundle_id");
  };
  const std::string preview = "/preview/" + listed + "/" + bundleOf(listed);
  const std::string page = ask("-b " + s->adminJar + " " + s->base + preview);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\n")) << page;
  EXPECT_NE(page.find("<title>listed</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("This is the content's active bundle."), std::string::npos) << page;
  // The deployment gave the viewer no access to this item, and the answer is 404 rather than 403,
  // as if it did not exist. Without a login the answer is 401. The streamed word tells the two
  // apart in a failure report.
  EXPECT_TRUE(ask("-b " + s->viewerJar + " " + s->base + preview).starts_with("HTTP/1.1 404 ")) << "viewer";
  EXPECT_TRUE(ask(s->base + preview).starts_with("HTTP/1.1 401 ")) << "anonymous";
  // A bundle of another item is not this item's preview.
  EXPECT_EQ(ask("-b " + s->adminJar + " " + s->base + "/preview/" + listed + "/" + bundleOf(open)).find("listed"),
            std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Surface, TheMetricsProxyAnswersPublishersFromTheHelper) {
  const fs::path ext = fs::path(std::getenv("HALYARD")) / "ext" / "corvel-monitor";
  // The server finds the helper below the HALYARD directory, so the built one is copied there. A
  // copy that already exists is left as it is, and an outdated one must be removed by hand.
  if (!fs::exists(ext)) fs::copy_file(fs::path(HALYARD_BUILD_DIR) / "ext" / "corvel-monitor", ext);
  // The helper is configured to run as another account but is given the same TMPDIR. Mode 01777
  // lets each account create files there, with the sticky bit protecting them from one another.
  // The mode is set afterwards because create_directories is subject to the umask.
  const fs::path tmpdir = root_ / "shared-tmp";
  fs::create_directories(tmpdir);
  ::chmod(tmpdir.c_str(), 01777);
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Metrics]\nEnabled = true\nUser = " + runAs_ + "\n")},
                  {"TMPDIR=" + tmpdir.string()});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // The answers checked below come from the helper, so asking before it listens would make the
  // test depend on timing.
  ASSERT_TRUE(p.WaitFor(std::regex("corvel-monitor: listening on"))) << p.Output();
  const std::string made = s->PostJSON("/__api__/v1/users", "{\"username\":\"pam\",\"password\":\"" + kPassword +
                                                                 "\",\"user_role\":\"publisher\",\"__confirmed\":true}");
  ASSERT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
  const std::string pamJar = (root_ / "pam-cookies").string();
  s->Login("pam", pamJar);
  // A publisher gets the helper's answer, also below the /halyard prefix; a viewer gets 404 and a
  // request without login 401.
  EXPECT_EQ(ask("-b " + pamJar + " " + s->base + "/halyard/__metrics__/latest"), "HTTP/1.1 200 OK\n\n{}\n");
  EXPECT_TRUE(ask("-b " + s->viewerJar + " " + s->base + "/__metrics__/latest").starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(ask(s->base + "/__metrics__/latest").starts_with("HTTP/1.1 401 "));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Surface, TheAnalyticsProductReachesAnAPIsEvaluateRouteAndIsRefusedInOrder) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[TableauIntegration]\nEnabled = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // The application sends back what reached it: path, query, body and the marker header. It
  // collects the body in a loop because ASGI may deliver it in several messages, the last one
  // without a true more_body.
  const auto d = s->Deploy(R"({"name":"model"})", AsgiBundle(root_, "model", kAsgiLifespan + R"(    import json
    body = b""
    while True:
        m = await receive()
        body += m.get("body", b"")
        if not m.get("more_body"):
            break
    headers = dict(scope["headers"])
    out = json.dumps({"path": scope["path"], "query": scope["query_string"].decode(), "body": body.decode(),
                      "marked": headers.get(b"x-hlx-tableau-extension", b"").decode()}).encode()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": out})
)"));
  ASSERT_NE(d.last.find("\"finished\":true"), std::string::npos) << d.output;
  const std::string key = s->key;
  const std::string agent = " -A 'Tableau Desktop' ";

  const std::string info = ask(agent + s->base + "/info", {"Content-Type"});
  EXPECT_TRUE(info.starts_with("HTTP/1.1 200 OK\nContent-Type: application/json\n\n{\n\t\"description\": ")) << info;
  // The same path without the product's user agent must not give the description, so the agent
  // string decides who answers /info.
  EXPECT_EQ(ask(s->base + "/info").find("\"description\""), std::string::npos);

  const std::string content = "/content/" + d.guid;
  auto evaluate = [&](const std::string& user, const std::string& body) {
    // User and body are placed between single quotes for the shell, so neither may contain one.
    return ask(agent + "-u '" + user + "' -X POST --data '" + body + "' " + s->base + "/evaluate");
  };
  const std::string forwarded =
      evaluate("kelbrook-halyard:" + key, R"({"script":")" + content + R"(/predict?x=1","data":[1,2]})");
  // The script "/content/<guid>/predict?x=1" selects the item. The application is called at
  // /evaluate with the query x=1, and the script in the body is shortened to "/predict?x=1". The
  // body is also written anew, with "data" ahead of "script", and its quotes appear escaped
  // because the application returns it as a JSON string.
  EXPECT_EQ(forwarded,
            "HTTP/1.1 200 OK\n\n{\"path\": \"/evaluate\", \"query\": \"x=1\", \"body\": "
            "\"{\\\"data\\\":[1,2],\\\"script\\\":\\\"/predict?x=1\\\"}\", \"marked\": \"1\"}")
      << forwarded;

  // The rows follow the order of the checks. The 401 rows use a script that names no content,
  // which with a good key would give 400, so they show that credentials are judged first. The name
  // is case-sensitive: "Kelbrook-Halyard" fails even with the right key. The last row shows that a
  // path merely beginning with /info is refused too.
  struct {
    std::string user, body;
    int code;
  } refusals[] = {
      {"", R"({"script":"/x"})", 401},
      {"Kelbrook-Halyard:" + key, R"({"script":"/x"})", 401},
      {"kelbrook-halyard:" + std::string(32, 'k'), R"({"script":"/x"})", 401},
      {"kelbrook-halyard:" + key, "{", 400},
      {"kelbrook-halyard:" + key, R"({"data":1})", 400},
      {"kelbrook-halyard:" + key, R"({"script":7})", 400},
      {"kelbrook-halyard:" + key, R"({"script":"/evaluate/x"})", 400},
      {"kelbrook-halyard:" + key, R"({"script":"/info"})", 400},
      {"kelbrook-halyard:" + key, R"({"script":"/nothing/here"})", 400},
      {"kelbrook-halyard:" + key, R"({"script":")" + content + R"(/evaluate"})", 400},
      {"kelbrook-halyard:" + key, R"({"script":")" + content + R"(/infobox"})", 400},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.user + " " + c.body);
    // An empty user means no -u option at all, which differs from sending empty credentials.
    const std::string got = c.user.empty()
                                ? ask(agent + "-X POST --data '" + c.body + "' " + s->base + "/evaluate")
                                : evaluate(c.user, c.body);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.code) + " ")) << got;
    // No headers were asked for, so the text is the status line, an empty line and the body.
    // Ending in two line breaks means that the body is empty.
    EXPECT_TRUE(got.ends_with("\n\n")) << got;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

enum class Backend { SQLite, Postgres };

class AuditApi : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  // Sets database_ for the parameter; skips without a PostgreSQL cluster.
  void useBackend() {
    // For SQLite database_ stays empty, and the configuration text is used without a database
    // section.
    if (GetParam() == Backend::SQLite) return;
    auto cluster = halyard::store::testing::PgCluster::Shared();
    if (!cluster) GTEST_SKIP() << cluster.error().Message();
    // The cluster is shared but a new database is created here, so entries left by other tests
    // cannot disturb the paging checks.
    auto url = (*cluster)->CreateDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
  }
  std::string database_;
  // The status and the JSON body.
  static std::pair<int, nlohmann::json> call(const std::string& args) {
    const std::string raw = capture("curl -s -i " + args);
    // "HTTP/1.1 " is 9 characters long, so atoi starts at the code and stops at the space after
    // it: "HTTP/1.1 403 Forbidden" gives 403. Any other beginning, such as empty output from a
    // failed curl, gives 0.
    const int status = raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw, and the status can still be reported.
    return {status, nlohmann::json::parse(bodyOf(raw), nullptr, false)};
  }
};

TEST_P(AuditApi, AdministratorsPageThroughTheEntriesOfRealActions) {
  useBackend();
  // A skip or a failed ASSERT inside useBackend returns from that helper alone, so the test has to
  // ask for both and stop itself.
  if (IsSkipped() || HasFatalFailure()) return;
  ServerProcess p({"--config", writeConfig(kPublishingConfig + database_)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string made = s->PostJSON("/__api__/v1/users", "{\"username\":\"pam\",\"password\":\"" + kPassword +
                                                                 "\",\"user_role\":\"publisher\",\"__confirmed\":true}");
  ASSERT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
  ASSERT_TRUE(s->PostJSON("/__api__/v1/content", R"({"name":"audited"})").starts_with("HTTP/1.1 200 "));

  // With a limit of 2 the earlier actions must leave enough entries to fill this page and begin a
  // second one. The quotes keep the shell from acting on the ? and & of the address.
  auto [status, page] = call(s->byKey + "'" + s->base + "/__api__/v1/audit_logs?limit=2'");
  ASSERT_EQ(status, 200) << page.dump();
  ASSERT_EQ(page["results"].size(), 2u) << page.dump();
  EXPECT_TRUE(page["paging"]["first"].is_null());
  const std::string next = page["paging"]["next"].get<std::string>();
  // The link is complete and can be requested as it stands. It spells out ascOrder=true, which the
  // request had left out, and repeats the cursor that the answer also gives separately.
  EXPECT_EQ(next, s->base + "/__api__/v1/audit_logs?ascOrder=true&limit=2&next=" +
                      page["paging"]["cursors"]["next"].get<std::string>());
  auto [nextStatus, second] = call(s->byKey + "'" + next + "'");
  EXPECT_EQ(nextStatus, 200);
  // The ids are JSON strings and are compared as numbers, since as text "10" would sort before
  // "9". A larger first id on the second page shows that the order ascends and that the pages do
  // not overlap.
  EXPECT_GT(std::stoll(second["results"][0]["id"].get<std::string>()),
            std::stoll(page["results"][1]["id"].get<std::string>()));
  EXPECT_FALSE(second["paging"]["previous"].is_null());

  auto [searched, found] = call(s->byKey + "'" + s->base + "/__api__/v1/search/auditlogs?q=audited'");
  EXPECT_EQ(searched, 200);
  // At least one, not exactly one: the search may also match entries other than the creation of
  // the item named "audited".
  EXPECT_GE(found["total"].get<int>(), 1) << found.dump();
  EXPECT_EQ(call(s->byKey + "'" + s->base + "/__api__/v1/search/auditlogs?order=ASC'").second["code"], 25);
  EXPECT_TRUE(call(s->byKey + "'" + s->base + "/__api__/v1/audit/actions'").second.is_array());

  const std::string pamJar = (root_ / "pam-cookies").string();
  s->Login("pam", pamJar);
  // A signed-in publisher is refused with 403 and code 22, a request without credentials with 401
  // and code 24. The code in the body is checked apart from the status because clients can read
  // either.
  auto [refused, why] = call(WithXSRF(pamJar) + "'" + s->base + "/__api__/v1/audit_logs?limit=2'");
  EXPECT_EQ(refused, 403);
  EXPECT_EQ(why["code"], 22);
  auto [anonymous, who] = call("'" + s->base + "/__api__/v1/audit_logs'");
  EXPECT_EQ(anonymous, 401);
  EXPECT_EQ(who["code"], 24);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

INSTANTIATE_TEST_SUITE_P(Backends, AuditApi, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& i) {
                           // Names the instances by back end instead of by index. GoogleTest
                           // accepts only letters, digits and underscores in such a name.
                           return i.param == Backend::SQLite ? std::string("SQLite") : std::string("Postgres");
                         });

TEST(ProxiedContentNamespace, RunsInAPrivateNetwork) {
  // The variable marks the inner run, so this test cannot start itself again there.
  if (std::getenv("HALYARD_TEST_NETNS") != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = capture(
      "unshare -n sh -c 'ip link set lo up && ip addr add 192.0.2.10/32 dev lo && HALYARD_TEST_NETNS=1 HALYARD=" +
      std::string(HALYARD_SOURCE_ROOT) + "/share " + self + " --gtest_filter=ProxiedContent.*' 2>&1; echo rc=$?");
  // The number must equal the count of ProxiedContent tests and has to change with it. Skipped
  // tests are not counted as passed, so an inner run that skips them fails here although it exits
  // with 0.
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

}  // namespace
}  // namespace hyit
