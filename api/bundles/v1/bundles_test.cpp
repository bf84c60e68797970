/*
 * Drives the version-1 bundle endpoints with curl against a running server and checks replies,
 * rows and files. The main fixture builds a data directory, a set of generated archives, two users
 * and one content item, then starts serving. A second fixture adds small HTTP servers for uploads
 * by URL and runs only when an environment variable is set. The last test sets that variable and
 * starts this same binary again inside a private network namespace, so the URL tests get their
 * result through its output.
 */
#include "api/bundles/v1/bundles.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/router/testing/endpoint_fixture.h"
#include "bundles/testdata/hostile_archives.h"
#include "config/configuration.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/variants.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "util/testing/shell.h"

namespace halyard::api::bundles::v1 {
namespace {

namespace fs = std::filesystem;
using util::testing::ReadFile;

using util::testing::ShellQuote;

// Hands back the output only; a caller that needs the exit status has to print it, as the last
// test does.
std::string run(const std::string& cmd) { return util::testing::RunShell(cmd).output; }

// One HTTP answer. The json member is a discarded value when the body is not JSON, so check the
// status or body before trusting its fields.
struct Reply {
  int status = 0;
  nlohmann::json json;
  std::string body;
};

// Encodes the raw 16 digest bytes, not their hex form, which gives 24 characters for the checksum
// header.
std::string base64MD5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return util::Base64Encode(std::string(reinterpret_cast<char*>(d), n));
}

class BundleEndpointsTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    data_ = TempDir() + "/data";
    archives_ = TempDir() + "/archives";
    for (const std::string& d : {data_ + "/apps", data_ + "/bundles", archives_, TempDir() + "/tmp",
                                 TempDir() + "/outside"}) {
      fs::create_directories(d);
    }
    // A marker beyond the data directory: the archive test later checks that it is unchanged and
    // still alone.
    util::testing::WriteFile(TempDir() + "/outside/secret", "secret");
    cfg_->Server.DataDir = data_;
    cfg_->Server.TempDir = TempDir() + "/tmp";
    cfg_->Applications.RunAs = "nobody";
    cfg_->Applications.SharedRunAsUnixGroup = "nogroup";
    // Both bounds come from the same test data as the expected errors, so the archives made to
    // exceed them do so.
    cfg_->Applications.BundleMaxUnpackedSize = config::ByteSize(::halyard::bundles::testdata::kUnpackedBound);
    cfg_->Applications.BundleMaxEntries = ::halyard::bundles::testdata::kEntryBound;
    // A local copy, so that the lambda holds the path itself and does not depend on the fixture
    // object.
    const std::string data = data_;
    store::SetContentSettingsSource([data] { return store::ContentSettings{.DataDir = data}; });
    // The script is also given the outside directory, so that archives can point at a real place
    // beyond their bundle. A failure here stops the setup, as nearly every test needs these files.
    ASSERT_EQ(std::system(Sprintf("python3 %s %s %s", std::string(HALYARD_SOURCE_ROOT "/bundles/testdata/make_archives.py"),
                                  archives_, TempDir() + "/outside")
                              .c_str()),
              0);

    pub_ = Confirmed("pub", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    app_ = MakeApp(pub_.PrincipalId, "site");
    // The viewer gets a permission on this one item, so a refusal in the tests is about the action
    // and not about seeing the content.
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    // Comes last, once the configuration, directories, users and item are in place.
    Serve();
  }
  void TearDown() override {
    // The source is set through a free function and would outlive the fixture, leaving later tests
    // with a removed directory.
    store::SetContentSettingsSource({});
    EndpointTest::TearDown();
  }

  std::string bundlesPath(const std::string& rest = "") const {
    return "/__api__/v1/content/" + app_.Guid.String() + "/bundles" + rest;
  }

  // curl against the server with the caller's key; args are curl's own.
  Reply call(const store::UserRecord& caller, const std::string& method, const std::string& path,
             const std::string& args = "") const {
    // The -w option adds a newline and the status code after the body, which lets one output
    // string carry both.
    const std::string out = run("curl -s -X " + method + " -H " + ShellQuote("X-Test-Key-User: " + std::to_string(caller.Id)) +
                                " " + args + " -w '\\n%{http_code}' " + ShellQuote(server_->base() + path));
    Reply r;
    // The last newline is the one curl was told to add; earlier ones belong to the body. An output
    // of {} then newline then 200 splits into the body {} and the status 200.
    const std::size_t nl = out.rfind('\n');
    r.body = out.substr(0, nl);
    r.status = std::atoi(out.c_str() + nl + 1);
    // Exceptions are turned off, so an archive or an empty body gives a discarded value instead of
    // ending the test.
    r.json = nlohmann::json::parse(r.body, nullptr, false);
    return r;
  }
  // Sends the file's bytes unchanged as the owner; extra holds more curl options, such as a
  // checksum header.
  Reply uploadRaw(const std::string& archive, const std::string& extra = "") const {
    return call(pub_, "POST", bundlesPath(),
                "--data-binary @" + ShellQuote(archive) + " -H 'Content-Type: application/gzip' " + extra);
  }
  // Gives 0 when the reply has no code, so a success compared with an expected error code fails
  // cleanly instead of throwing.
  static int codeOf(const Reply& r) { return r.json.is_object() && r.json.contains("code") ? r.json["code"].get<int>() : 0; }
  std::string archive(const std::string& name) const { return archives_ + "/" + name + ".tar.gz"; }
  int64_t bundleRows() { return Count(Sprintf("SELECT COUNT(*) FROM bundles WHERE app_id = %d", app_.Id)); }

  std::string data_, archives_;
  store::UserRecord pub_, viewer_;
  store::AppRecord app_;
};

TEST_P(BundleEndpointsTest, RawUploadWithChecksumIsListedWithItsDigests) {
  const std::string site = ReadFile(archive("site"));
  Reply up = uploadRaw(archive("site"), "-H " + ShellQuote("X-Content-Checksum: " + base64MD5(site)));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = up.json["id"].get<std::string>();
  EXPECT_EQ(up.json["content_guid"], app_.Guid.String());
  EXPECT_EQ(up.json["active"], false);
  EXPECT_EQ(up.json["previewable"], false);
  EXPECT_TRUE(up.json["r_version"].is_null());
  // The field is left out altogether, not set to null, while containerization is off.
  EXPECT_FALSE(up.json.contains("is_container"));
  EXPECT_EQ(up.json["size"], site.size());
  // The digests are hex text: 16 bytes of MD5 make 32 characters and 20 bytes of SHA-1 make 40.
  EXPECT_EQ(up.json["metadata"]["archive_md5"].get<std::string>().size(), 32u);
  EXPECT_EQ(up.json["metadata"]["archive_sha1"].get<std::string>().size(), 40u);
  const std::string dir = Sprintf("%s/apps/%d/%s", data_, app_.Id, id);
  EXPECT_EQ(ReadFile(dir + "/index.html"), "<p>hi</p>");
  EXPECT_EQ(ReadFile(dir + "/css/s.css"), "p{}");

  Reply list = call(pub_, "GET", bundlesPath());
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 1u);
  // Compares the upload's own answer with what was read back, so the metadata must have been
  // stored and not just echoed.
  EXPECT_EQ(list.json[0]["metadata"], up.json["metadata"]);
  EXPECT_EQ(list.json[0]["id"], id);

  Reply got = call(viewer_, "GET", bundlesPath("/" + id));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["size"], site.size());

  Reply download = call(pub_, "GET", bundlesPath("/" + id + "/download"));
  EXPECT_EQ(download.status, 200);
  // Compared as a boolean so that a mismatch does not print two binary archives.
  EXPECT_TRUE(download.body == site) << "the download differs from the upload";
  // Both ends of a byte range are included, so 0-1 asks for two bytes.
  Reply range = call(pub_, "GET", bundlesPath("/" + id + "/download"), "-H 'Range: bytes=0-1'");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, site.substr(0, 2));
  // The same viewer could read the record above; the archive itself needs the editor role.
  EXPECT_EQ(call(viewer_, "GET", bundlesPath("/" + id + "/download")).status, 403);

  Reply wrong = uploadRaw(archive("site"), "-H 'X-Content-Checksum: XrY7u+Ae7tCTyyK7j1rNww=='");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(codeOf(wrong), 134);
  EXPECT_EQ(wrong.json["error"], "The X-Content-Checksum header does not match the content MD5 sum");
  EXPECT_EQ(bundleRows(), 2);  // the failed upload's row stays
  // but its unverified archive is not served
  const std::string failed = std::to_string(std::stoll(id) + 1);
  // The file is still on disk, so the 404 that follows comes from the unfinished upload and not
  // from a missing archive.
  EXPECT_TRUE(fs::exists(Sprintf("%s/bundles/app-%d-%s.tar.gz", data_, app_.Id, failed)));
  EXPECT_EQ(call(pub_, "GET", bundlesPath("/" + failed + "/download")).status, 404);
}

// Each hostile archive answers with its exact code and text, and nothing
// lands outside its bundle directory.
TEST_P(BundleEndpointsTest, HostileArchivesAnswerAndStayInside) {
  for (const auto& c : ::halyard::bundles::testdata::HostileArchives()) {
    SCOPED_TRACE(c.archive);
    Reply r = uploadRaw(archive(c.archive));
    // An empty error in the table marks an archive that must be accepted.
    EXPECT_EQ(r.status, c.error.empty() ? 200 : 400) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(codeOf(r), 135);
      EXPECT_EQ(r.json["error"], c.error);
    }
  }
  EXPECT_EQ(ReadFile(TempDir() + "/outside/secret"), "secret");
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(TempDir() + "/outside")) outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"secret"});
  // Beside the bundle directories only the data directory's own roots.
  for (const auto& e : fs::directory_iterator(data_ + "/apps/" + std::to_string(app_.Id))) {
    // is_directory follows links, so a link to a directory would pass without the second
    // condition.
    EXPECT_TRUE(e.is_directory() && !e.is_symlink()) << e.path();
  }
  std::vector<std::string> roots;
  for (const auto& e : fs::directory_iterator(data_)) roots.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"apps", "bundles"}));
}

TEST_P(BundleEndpointsTest, FormsAndURLsAreCheckedBeforeABundleRowExists) {
  const std::string a = ShellQuote("archive=@" + archive("site"));
  // The query is appended to the path and args go to curl. An empty error means that only the
  // status and code are checked.
  struct Case {
    std::string label, query, args;
    int status, code;
    std::string error;
  } cases[] = {
      {"archive and query url", "?url=http://192.0.2.1/x", "-F " + a, 400, 25,
       "Cannot provide both 'archive' and 'url' in multipart upload"},
      {"both urls", "?url=http://192.0.2.1/x", "-F " + a + " -F url=http://192.0.2.1/y", 400, 25,
       "Cannot provide 'url' as both query parameter and form field"},
      {"empty url alone", "", "-F url=", 400, 12, "Must provide either 'archive' file or 'url' field in multipart upload"},
      {"hash in metadata", "", "-F " + a + " -F " + ShellQuote(R"(metadata={"archive_sha1":"x"})"), 400, 25,
       "Metadata field 'archive_sha1' is not allowed. Archive hash fields are computed from the uploaded archive and "
       "cannot be supplied by the user."},
      {"array metadata", "", "-F " + a + " -F 'metadata=[1]'", 400, 25, "Invalid JSON in metadata field"},
      {"bad form url", "", "-F 'url=::'", 400, 232, ""},
      {"file url", "?url=file:///etc/passwd", "", 400, 232, "bundle URLs must use http or https, not \"file\""},
      {"form gopher url", "", "-F url=gopher://192.0.2.1/x", 400, 232,
       "bundle URLs must use http or https, not \"gopher\""},
      {"path without a scheme", "?url=/etc/passwd", "", 400, 232, "bundle URLs must be absolute http or https URLs"},
  };
  // Taken as a baseline, so a row left behind by a refused request shows up as a difference after
  // the loop.
  const int64_t before = bundleRows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = call(pub_, "POST", bundlesPath(c.query), c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code);
    if (!c.error.empty()) {
      EXPECT_EQ(r.json["error"], c.error);
    }
  }
  EXPECT_EQ(bundleRows(), before);  // all refused before a row exists

  // Metadata is stored as text: a string stays as it is, while the number 7 becomes "7" and the
  // array becomes its JSON text.
  Reply ok = call(pub_, "POST", bundlesPath(),
                  "-F " + a + " -F " + ShellQuote(R"(metadata={"source":"git","build":7,"tags":["a"]})"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["metadata"]["source"], "git");
  EXPECT_EQ(ok.json["metadata"]["build"], "7");
  EXPECT_EQ(ok.json["metadata"]["tags"], "[\"a\"]");
  EXPECT_TRUE(ok.json["metadata"]["source_repo"].is_null());
}

TEST_P(BundleEndpointsTest, LargeMultipartArchiveSpillsAndIsRemoved) {
  // Random bytes do not compress: the archive passes the memory bound.
  const std::string big = TempDir() + "/big.tar.gz";
  // The blob is 34<<20, or 35,651,584, random bytes, placed under a single top directory d.
  ASSERT_EQ(std::system(Sprintf("python3 -c \"import tarfile,io,os\n"
                                "with tarfile.open('%s','w:gz') as t:\n"
                                "  d=os.urandom(34<<20); i=tarfile.TarInfo('d/blob'); i.size=len(d); t.addfile(i,io.BytesIO(d))\"",
                                big)
                            .c_str()),
            0);
  // Raises the unpacked bound above the blob's 35,651,584 bytes, so that the bound does not refuse
  // the archive. The server is already running, so the changed configuration is set again.
  cfg_->Applications.BundleMaxUnpackedSize = config::ByteSize(100'000'000);
  config::SetConfig(cfg_);
  Reply r = call(pub_, "POST", bundlesPath(), "-F " + ShellQuote("archive=@" + big));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["size"], fs::file_size(big));
  // The archive holds d/blob but the file is found as blob: a single top directory is dropped on
  // unpacking.
  EXPECT_EQ(fs::file_size(Sprintf("%s/apps/%d/%s/blob", data_, app_.Id, r.json["id"].get<std::string>())), 34u << 20);
  // Nothing may stay in the server's temporary directory once the upload has been answered.
  EXPECT_TRUE(fs::is_empty(TempDir() + "/tmp"));
}

TEST_P(BundleEndpointsTest, ArchiveSizeBound) {
  cfg_->Applications.BundleMaxSize = config::ByteSize(100);
  config::SetConfig(cfg_);
  const std::string body = TempDir() + "/body";
  // One byte over the bound of 100. It need not be a real archive, because the size is refused
  // before the content matters.
  std::ofstream(body, std::ios::binary) << std::string(101, 'x');
  // curl sends the length of a file body up front, so this upload can be refused on its declared
  // size.
  Reply declared = uploadRaw(body);
  EXPECT_EQ(declared.status, 400);
  EXPECT_EQ(codeOf(declared), 134);
  EXPECT_EQ(declared.json["error"], "The bundle is larger than the maximum of 100 bytes");
  EXPECT_EQ(bundleRows(), 0);  // refused before the row
  // A chunked body declares no length, so the excess can only be noticed while reading; the client
  // must still get the same error.
  Reply chunked = uploadRaw(body, "-H 'Transfer-Encoding: chunked'");
  EXPECT_EQ(codeOf(chunked), 134) << chunked.body;
  EXPECT_EQ(chunked.json["error"], "The bundle is larger than the maximum of 100 bytes");
}

TEST_P(BundleEndpointsTest, DeleteRefusesTheActiveBundleAndViewers) {
  Reply one = uploadRaw(archive("site"));
  Reply two = uploadRaw(archive("two_top"));
  ASSERT_EQ(one.status, 200);
  ASSERT_EQ(two.status, 200);
  const std::string activeId = one.json["id"], otherId = two.json["id"];
  // Makes the first bundle active directly in the database, without a deployment.
  ASSERT_TRUE(store_->Exec(Sprintf("UPDATE apps SET bundle_id = %s WHERE id = %d", activeId, app_.Id)));

  // The viewer tries the bundle that is not in use, so the refusal is about the role and cannot
  // come from the active check.
  EXPECT_EQ(codeOf(call(viewer_, "DELETE", bundlesPath("/" + otherId))), 22);
  EXPECT_EQ(codeOf(call(pub_, "DELETE", bundlesPath("/" + activeId))), 75);
  Reply gone = call(pub_, "DELETE", bundlesPath("/" + otherId));
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_FALSE(fs::exists(Sprintf("%s/apps/%d/%s", data_, app_.Id, otherId)));
  EXPECT_EQ(codeOf(call(pub_, "GET", bundlesPath("/" + otherId))), 4);

  // The list shows that only the active bundle is left after the three delete attempts.
  Reply list = call(viewer_, "GET", bundlesPath());
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0]["active"], true);
  // A bundle of another item is not found through this one.
  auto other = MakeApp(pub_.PrincipalId, "other");
  EXPECT_EQ(codeOf(call(pub_, "GET", "/__api__/v1/content/" + other.Guid.String() + "/bundles/" + activeId)), 4);
}

HALYARD_INSTANTIATE_BACKENDS(BundleEndpointsTest);

// URL uploads need an address that is neither loopback nor private, so they
// run inside a network namespace of their own holding a documentation address.
class UrlUploadTest : public BundleEndpointsTest {
 protected:
  void SetUp() override {
    // The variable is set by the command in the last test. Skipping before the base SetUp means
    // that no server or data is prepared in an ordinary run.
    if (std::getenv("HALYARD_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs inside its own network namespace";
    BundleEndpointsTest::SetUp();
  }
  void TearDown() override {
    for (pid_t p : servers_) {
      // A failed fork stores -1 here, and kill with -1 would signal every process it may reach, so
      // only real child ids are used.
      if (p > 1) ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    BundleEndpointsTest::TearDown();
  }
  // python3 -m http.server on addr:port serving dir, its log in logFile.
  void serve(const std::string& addr, int port, const std::string& dir, const std::string& logFile) {
    pid_t p = ::fork();
    if (p == 0) {
      // http.server logs its requests to stderr; sending that to a file lets a test see which
      // paths were asked for.
      std::freopen(logFile.c_str(), "w", stderr);
      ::execlp("python3", "python3", "-m", "http.server", "-b", addr.c_str(), "-d", dir.c_str(),
               std::to_string(port).c_str(), nullptr);
      ::_exit(127);
    }
    // Recorded before the wait below, so TearDown also stops a server that never answers.
    servers_.push_back(p);
    // Allows up to 100 tries with 50 ms between them, so about five seconds or more before giving
    // up.
    for (int i = 0; i < 100; i++) {
      // The doubled percent sign becomes a single one in Sprintf, which leaves curl its own
      // %{http_code}.
      if (run(Sprintf("curl -s -o /dev/null -w '%%{http_code}' http://%s:%d/", addr, port)) == "200") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "http.server did not start";
  }
  std::vector<pid_t> servers_;
};

TEST_P(UrlUploadTest, FetchesAllowedURLsAndRefusesInternalOnes) {
  const std::string redirects = TempDir() + "/redirects";
  fs::create_directories(redirects);
  serve("192.0.2.10", 8080, archives_, TempDir() + "/public.log");
  // Serves the same archives as the public address, so a fetch that got through to loopback would
  // succeed and be noticed.
  serve("127.0.0.1", 8081, archives_, TempDir() + "/loopback.log");
  // A second documentation-address server whose only answer is a redirect.
  std::ofstream(redirects + "/redirect.py")
      << "import http.server\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "  def do_GET(self):\n"
         "    self.send_response(302); self.send_header('Location', 'http://127.0.0.1:8081/site.tar.gz'); "
         "self.end_headers()\n"
         "http.server.HTTPServer(('192.0.2.10', 8082), H).serve_forever()\n";
  pid_t p = ::fork();
  if (p == 0) {
    ::execlp("python3", "python3", (redirects + "/redirect.py").c_str(), nullptr);
    ::_exit(127);
  }
  servers_.push_back(p);
  // This server is started without serve and its probe, so a fixed half second gives it time to
  // listen.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Reply ok = call(pub_, "POST", bundlesPath("?url=http://192.0.2.10:8080/site.tar.gz"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["size"], fs::file_size(archive("site")));
  // Repeats the fetch with the URL as a form field, the other way of naming it.
  Reply form = call(pub_, "POST", bundlesPath(), "-F url=http://192.0.2.10:8080/two_top.tar.gz");
  EXPECT_EQ(form.status, 200) << form.body;

  struct Case {
    std::string url;
    int status, code;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:8081/site.tar.gz", 400, 232, "outbound host 127.0.0.1 refused: address 127.0.0.1 is loopback"},
      {"http://10.1.2.3/site.tar.gz", 400, 232, "outbound host 10.1.2.3 refused: address 10.1.2.3 is private"},
      {"http://192.0.2.10:8082/x", 400, 232, "outbound host 127.0.0.1 refused: address 127.0.0.1 is loopback"},
      {"http://192.0.2.10:8080/missing.tar.gz", 500, 233, "Unable to fetch the bundle from the URL provided."},
      {"FTP://192.0.2.10/x", 400, 232, "bundle URLs must use http or https, not \"ftp\""},
      {"", 400, 232, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Reply r = call(pub_, "POST", bundlesPath("?url=" + c.url));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code);
    if (!c.error.empty()) {
      EXPECT_EQ(r.json["error"], c.error);
    }
  }
  // The loopback server only saw the start-up probe.
  const std::string log = ReadFile(TempDir() + "/loopback.log");
  // Every request would be logged with its path, so the missing name proves that neither the
  // direct nor the redirected URL was fetched.
  EXPECT_EQ(log.find("site.tar.gz"), std::string::npos) << log;
}

// The last test expects exactly one passed test from this suite, so another backend or another
// test here changes the count it must look for.
INSTANTIATE_TEST_SUITE_P(Backends, UrlUploadTest, ::testing::Values(store::testing::Backend::SQLite),
                         store::testing::BackendName);

// Runs the URL tests again inside a fresh network namespace.
TEST(UrlUploadNamespace, RunsInPrivateNetwork) {
  // Keeps the inner run from starting yet another copy of itself.
  if (std::getenv("HALYARD_TEST_NETNS") != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  char self[4096];
  // readlink adds no terminating zero, so one byte is kept free for the one written below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string cmd = Sprintf(
      "unshare -n sh -c 'ip link set lo up && ip addr add 192.0.2.10/32 dev lo && "
      "HALYARD_TEST_NETNS=1 %s --gtest_filter=Backends/UrlUploadTest.*' 2>&1",
      std::string(self));
  const std::string out = run(cmd + "; echo rc=$?");
  // Skipped tests are not counted as passed, so this text appears only if the URL test really ran.
  // The whole inner output, with its exit status, is shown on failure.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace halyard::api::bundles::v1
