// Bundle uploads against the built server: a content item made with a key,
// archives sent as the body, as a form and by URL, the archives an attacker
// would send, and URLs that point the server at internal addresses.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundles/testdata/hostile_archives.h"
#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace {

using namespace hyit;
using nlohmann::json;
using halyard::bundles::testdata::ListTree;

struct Reply {
  int status = 0;
  json body;
  std::string raw;
};

Reply parse(const std::string& raw) {
  Reply r;
  r.raw = raw;
  // The last status line: curl shows a 100 Continue before the answer.
  size_t at = 0, last = std::string::npos;
  while ((at = raw.find("HTTP/1.1 ", at)) != std::string::npos) last = at++;
  if (last != std::string::npos) r.status = std::atoi(raw.c_str() + last + 9);
  r.body = json::parse(bodyOf(raw.substr(last == std::string::npos ? 0 : last)), nullptr, false);
  return r;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string firstWord(const std::string& s) { return s.substr(0, s.find_first_of(" \n")); }

class BundleUploads : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    archives_ = root_ / "archives";
    outside_ = root_ / "outside";
    fs::create_directories(archives_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret") << "secret";
    ASSERT_EQ(run("/usr/bin/python3 " + std::string(HALYARD_SOURCE_ROOT) + "/bundles/testdata/make_archives.py " +
                  archives_.string() + " " + outside_.string()),
              0);
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--config",
        writeConfig(kPublishingConfig + "[Applications]\nBundleMaxUnpackedSize = " +
                    std::to_string(halyard::bundles::testdata::kUnpackedBound) +
                    "\nBundleMaxEntries = " + std::to_string(halyard::bundles::testdata::kEntryBound) + "\n")});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
    Reply made = parse(pub_->PostJSON("/__api__/v1/content", R"({"name":"site"})"));
    ASSERT_EQ(made.status, 200) << made.raw;
    guid_ = made.body["guid"].get<std::string>();
    appId_ = made.body["id"].get<std::string>();
  }

  std::string archive(const std::string& name) const { return (archives_ / (name + ".tar.gz")).string(); }
  std::string bundlesURL(const std::string& rest = "") const {
    return pub_->base + "/__api__/v1/content/" + guid_ + "/bundles" + rest;
  }
  // curl with the key; args are curl's own.
  Reply call(const std::string& method, const std::string& url, const std::string& args = "") const {
    return parse(capture("curl -s -i" + pub_->byKey + "-X " + method + " " + args + " " + quote(url)));
  }
  Reply uploadRaw(const std::string& file, const std::string& extra = "") const {
    return call("POST", bundlesURL(), "-H 'Content-Type: application/gzip' --data-binary @" + quote(file) + " " + extra);
  }
  fs::path bundleDir(const std::string& bundleId) const { return root_ / "data" / "apps" / appId_ / bundleId; }

  fs::path archives_, outside_;
  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
  std::string guid_, appId_;
};

TEST_F(BundleUploads, BodyAndFormUploadsAreListedWithTheirDigests) {
  const std::string site = archive("site");
  const std::string md5 = firstWord(capture("md5sum " + quote(site)));
  const std::string sha1 = firstWord(capture("sha1sum " + quote(site)));
  const std::string b64 = firstWord(capture("openssl dgst -md5 -binary " + quote(site) + " | base64"));
  ASSERT_EQ(md5.size(), 32u);

  Reply raw = uploadRaw(site, "-H " + quote("X-Content-Checksum: " + b64));
  ASSERT_EQ(raw.status, 200) << raw.raw;
  Reply form = call("POST", bundlesURL(), "-F " + quote("archive=@" + site));
  ASSERT_EQ(form.status, 200) << form.raw;
  Reply wrong = uploadRaw(site, "-H 'X-Content-Checksum: XrY7u+Ae7tCTyyK7j1rNww=='");
  EXPECT_EQ(wrong.status, 400) << wrong.raw;
  EXPECT_EQ(wrong.body.value("code", 0), 134);

  for (const Reply* r : {&raw, &form}) {
    const fs::path dir = bundleDir(r->body["id"].get<std::string>());
    EXPECT_EQ(ListTree(dir), (std::vector<std::string>{"css/", "css/s.css", "index.html"}));
  }
  Reply list = call("GET", bundlesURL());
  ASSERT_EQ(list.status, 200) << list.raw;
  std::vector<std::string> ids;
  for (const json& b : list.body) {
    if (b["id"] != raw.body["id"] && b["id"] != form.body["id"]) continue;
    ids.push_back(b["id"]);
    EXPECT_EQ(b["metadata"]["archive_md5"], md5);
    EXPECT_EQ(b["metadata"]["archive_sha1"], sha1);
    EXPECT_EQ(b["size"], fs::file_size(site));
  }
  EXPECT_EQ(ids.size(), 2u) << list.raw;
}

// Each hostile archive answers with its exact code and text, and nothing is
// written outside its bundle directory.
TEST_F(BundleUploads, HostileArchivesAnswerAndStayInside) {
  for (const auto& c : halyard::bundles::testdata::HostileArchives()) {
    SCOPED_TRACE(c.archive);
    Reply r = uploadRaw(archive(c.archive));
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(ListTree(bundleDir(r.body["id"].get<std::string>())), c.tree);
    } else {
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.body.value("code", 0), 135) << r.raw;
      EXPECT_EQ(r.body.value("error", ""), c.error);
    }
    EXPECT_EQ(ListTree(outside_), std::vector<std::string>{"secret"});
  }
  std::ifstream secret(outside_ / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
  // Beside the bundle directories nothing but directories of bundles.
  for (const auto& e : fs::directory_iterator(root_ / "data" / "apps" / appId_)) {
    EXPECT_TRUE(e.is_directory() && !e.is_symlink()) << e.path();
  }
  EXPECT_FALSE(fs::exists("/x")) << "an absolute entry left the bundle directory";
}

// Needs addresses of its own: runs inside the namespace the next test makes,
// where 192.0.2.10 stands for a public host and loopback for the internal
// services.
class BundleURLUploads : public BundleUploads {
 protected:
  void SetUp() override {
    if (std::getenv("HALYARD_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs inside a private network namespace";
    BundleUploads::SetUp();
  }
};

TEST_F(BundleURLUploads, ReachOnlyPublicAddresses) {
  std::vector<pid_t> servers;
  auto serve = [&](const std::vector<std::string>& args, const std::string& log) {
    pid_t p = ::fork();
    if (p == 0) {
      std::freopen(log.c_str(), "w", stderr);
      std::vector<char*> argv;
      std::vector<std::string> all{"/usr/bin/python3"};
      all.insert(all.end(), args.begin(), args.end());
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    servers.push_back(p);
  };
  const std::string loopbackLog = (root_ / "loopback.log").string();
  serve({"-m", "http.server", "-b", "192.0.2.10", "-d", archives_.string(), "8080"}, (root_ / "public.log").string());
  serve({"-m", "http.server", "-b", "127.0.0.1", "-d", archives_.string(), "8081"}, loopbackLog);
  // A public host that sends every request on to an internal one.
  const fs::path redirector = root_ / "redirect.py";
  std::ofstream(redirector)
      << "import http.server\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "  def do_GET(self):\n"
         "    target = {'/loop': 'http://127.0.0.1:8081/site.tar.gz', '/private': 'http://10.1.2.3/site.tar.gz',\n"
         "              '/public': 'http://192.0.2.10:8080/two_top.tar.gz'}[self.path]\n"
         "    self.send_response(302); self.send_header('Location', target); self.end_headers()\n"
         "http.server.HTTPServer(('192.0.2.10', 8082), H).serve_forever()\n";
  serve({redirector.string()}, (root_ / "redirect.log").string());
  for (const std::string probe : {"http://192.0.2.10:8080/", "http://127.0.0.1:8081/", "http://192.0.2.10:8082/public"}) {
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = capture("curl -s -o /dev/null -w '%{http_code}' " + probe) != "000";
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << probe;
  }

  Reply byQuery = call("POST", bundlesURL("?url=http://192.0.2.10:8080/site.tar.gz"));
  ASSERT_EQ(byQuery.status, 200) << byQuery.raw;
  EXPECT_EQ(ListTree(bundleDir(byQuery.body["id"].get<std::string>())),
            (std::vector<std::string>{"css/", "css/s.css", "index.html"}));
  Reply redirected = call("POST", bundlesURL("?url=http://192.0.2.10:8082/public"));
  EXPECT_EQ(redirected.status, 200) << redirected.raw;
  Reply list = call("GET", bundlesURL());
  ASSERT_EQ(list.status, 200);
  ASSERT_FALSE(list.body.empty());
  EXPECT_EQ(list.body[0]["metadata"]["archive_md5"].get<std::string>().size(), 32u);

  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://127.0.0.1:8081/site.tar.gz", "outbound host 127.0.0.1 refused: address 127.0.0.1 is loopback"},
      {"http://10.1.2.3/site.tar.gz", "outbound host 10.1.2.3 refused: address 10.1.2.3 is private"},
      {"http://169.254.169.254/latest", "outbound host 169.254.169.254 refused: address 169.254.169.254 is link-local"},
      {"http://192.0.2.10:8082/loop", "outbound host 127.0.0.1 refused: address 127.0.0.1 is loopback"},
      {"http://192.0.2.10:8082/private", "outbound host 10.1.2.3 refused: address 10.1.2.3 is private"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (const std::string& how : {std::string("query"), std::string("form")}) {
      Reply r = how == "query" ? call("POST", bundlesURL("?url=" + c.url))
                               : call("POST", bundlesURL(), "-F " + quote("url=" + c.url));
      EXPECT_EQ(r.status, 400) << how << ": " << r.raw;
      EXPECT_EQ(r.body.value("code", 0), 232) << how;
      EXPECT_EQ(r.body.value("error", ""), c.error) << how;
    }
  }
  for (pid_t p : servers) {
    if (p > 1) ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  std::ifstream log(loopbackLog);
  const std::string seen((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(seen.find("site.tar.gz"), std::string::npos) << seen;
}

TEST(BundleUploadsNamespace, URLUploadsRunInAPrivateNetwork) {
  if (std::getenv("HALYARD_TEST_NETNS") != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = capture(
      "unshare -n sh -c 'ip link set lo up && ip addr add 192.0.2.10/32 dev lo && HALYARD_TEST_NETNS=1 HALYARD=" +
      std::string(HALYARD_SOURCE_ROOT) + "/share " + self +
      " --gtest_filter=BundleURLUploads.ReachOnlyPublicAddresses' 2>&1; echo rc=$?");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

}  // namespace
