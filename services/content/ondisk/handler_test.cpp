/*
 * Runs the on-disk handler with the static site customizer over real files and checks status,
 * headers, body and counted hits. OnDiskTest uses a handler that checks its files on each request.
 * OnDiskRecordsTest swaps in one that trusts content records, and sends the same request both as a
 * thread that may block (Get) and as an I/O thread (OnIOThread). The usual course is to serve
 * something once so that it is kept, change the disk or the records, and ask again. Short sleeps
 * between those steps keep file times apart.
 */
#include "services/content/ondisk/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "http/serve_content.h"
#include "services/content/static/customizer.h"
#include "services/testing/response_recorder.h"
#include "store/generations.h"
#include "util/blocking.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::services::content::ondisk {
namespace {

using services::testing::NewRequest;
using services::testing::ResponseRecorder;

// Counts hits as they come. HitNoWait ignores the function it is given and counts at once, so a
// test can read hits as soon as the handler returns. XDM hits are not counted.
class CountingInstrument final : public ResourceInstrument {
 public:
  int hits = 0;
  Status Hit(const RequestEnv&, const http::Request&) override {
    ++hits;
    return {};
  }
  Status HitNoWait(const RequestEnv& env, const http::Request& r,
                   const std::function<void(std::function<void()>)>&) override {
    return Hit(env, r);
  }
  Status XDMHit(const RequestEnv&, const http::Request&) override { return {}; }
};

class OnDiskTest : public ::testing::Test {
 protected:
  // The files cover the rules between them: a counted suffix in upper case, two uncounted ones, a
  // type browsers do not display, directories with and without an index, and a link that leads out
  // of the bundle.
  void SetUp() override {
    util::testing::WriteFile(dir_ / "index.html", "<p>home</p>");
    util::testing::WriteFile(dir_ / "DATA.CSV", "a,b\n1,2\n");
    util::testing::WriteFile(dir_ / "style.css", "p{}");
    util::testing::WriteFile(dir_ / "page.htm", "<p>htm</p>");
    util::testing::WriteFile(dir_ / "report.docx", "PK");
    util::testing::WriteFile(dir_ / "docs/index.html", "<p>docs</p>");
    util::testing::WriteFile(dir_ / "empty/readme.txt", "no index here");
    util::testing::WriteFile(outside_ / "secret.txt", "secret");
    ASSERT_EQ(::symlink((outside_ / "secret.txt").c_str(), (dir_ / "link.txt").c_str()), 0);
    // The manifest names the primary file, and the customizer reads it from the directory at
    // request time, so tests can rewrite it later without making a new handler.
    Primary("index.html");
    auto unsupported = NewUnsupportedContentHandler({"text/", "image/", "application/pdf"});
    ASSERT_TRUE(unsupported) << unsupported.error().Message();
    // No ServedDirs is passed, so the handler makes its own, without records to rely on.
    handler_ = NewHandler(staticsite::NewCustomizer(instrument_, logger_), logger_, *unsupported, "DENY");
    auto spec = std::make_shared<worker::AppSpec>();
    spec->Id = 42;
    spec->Prefix = "/content/42";
    spec->AppDir = dir_.path();
    env_.AppSpec = spec;
  }

  // Overwrites the manifest in place. The name goes into the JSON as it is, so it must not hold
  // quotes or backslashes.
  void Primary(const std::string& name) {
    util::testing::WriteFile(dir_ / "manifest.json", R"({"version":1,"metadata":{"appmode":"static","primary_html":")" +
                                                         name + R"("}})");
  }

  // Runs outside any NonBlockingScope, so the handler may block, as on the pool. The handler
  // answers errors itself, hence the check that its status is good even for a 404.
  ResponseRecorder Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = NewRequest("GET", target);
    for (const auto& [k, v] : headers) r.Header.Set(k, v);
    ResponseRecorder w;
    EXPECT_TRUE(handler_->HandleRequest(w, r, env_));
    return w;
  }

  util::testing::TempDir dir_;
  // A directory of its own, so that the target of link.txt lies outside the served tree.
  util::testing::TempDir outside_;
  // Shared with the customizer, so the tests can read and reset the count while the handler uses
  // it.
  std::shared_ptr<CountingInstrument> instrument_ = std::make_shared<CountingInstrument>();
  std::shared_ptr<zqlog::Logger> logger_ =
      zqlog::testing::NewTestLogger(std::make_shared<zqlog::testing::MemoryWriter>());
  std::shared_ptr<RequestHandler> handler_;
  RequestEnv env_;
};

TEST_F(OnDiskTest, ServesBundleFilesByTheRules) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;      // a part of the body
    std::string location;  // expected Location, when set
    int hits;
  };
  // Hits follow the path's suffix and not success: "/empty/" and "/missing.csv" count though they
  // answer 404, while link.txt and style.css do not. The 301 answers count nothing, as the client
  // comes back with the corrected path. "/content/421/DATA.CSV" shares only characters with the
  // prefix and gets a 404, but its ".csv" still counts.
  const std::vector<Case> cases = {
      {"/content/42/", {}, 200, "<p>home</p>", "", 1},
      {"/content/42/docs/", {}, 200, "<p>docs</p>", "", 1},
      {"/content/42/docs", {}, 301, "", "docs/", 0},
      {"/content/42/index.html", {}, 301, "", "./", 0},
      {"/content/42/docs/index.html?x=1", {}, 301, "", "./?x=1", 0},
      {"/content/42/empty/", {}, 404, "404 page not found", "", 1},
      {"/content/42/manifest.json", {}, 404, "404 page not found", "", 0},
      {"/content/42/missing.csv", {}, 404, "404 page not found", "", 1},
      {"/content/42/link.txt", {}, 404, "404 page not found", "", 0},
      {"/content/42/../../../../../etc/passwd", {}, 404, "404 page not found", "", 0},
      {"/content/42/DATA.CSV", {}, 200, "a,b", "", 1},
      {"/content/42/style.css", {}, 200, "p{}", "", 0},
      {"/content/42/page.htm", {}, 200, "htm", "", 0},
      {"/content/42/DATA.CSV", {{"Range", "bytes=0-2"}}, 206, "a,b", "", 1},
      {"/content/42/style.css", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304, "", "", 0},
      {"/content/42/__index__?q=1", {}, 307, "", "/content/42/", 0},
      {"/content/421/DATA.CSV", {}, 404, "404 page not found", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // One instrument serves all rows, so each starts again from 0.
    instrument_->hits = 0;
    auto w = Get(c.target, c.headers);
    EXPECT_EQ(w.Code(), c.code);
    // An empty expected body is found in any body, so the redirect and 304 rows check nothing
    // here.
    EXPECT_NE(w.Body().find(c.body), std::string::npos) << w.Body();
    if (!c.location.empty()) {
      EXPECT_EQ(w.Sent().Get("Location"), c.location);
    }
    // Expected on each answer, errors and redirects included.
    EXPECT_EQ(w.Sent().Get("Cache-Control"), "must-revalidate, no-cache, max-age=0");
    EXPECT_EQ(w.Sent().Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(instrument_->hits, c.hits);
  }
}

TEST_F(OnDiskTest, RootFollowsThePrimaryFile) {
  // The leading slash must be dropped, or the Location below would hold "//page.htm".
  Primary("/page.htm");
  auto w = Get("/content/42/?a=b");
  EXPECT_EQ(w.Code(), 307);
  EXPECT_EQ(w.Sent().Get("Location"), "/content/42/page.htm?a=b");
  // The redirect itself is not a visit. The request for page.htm that follows makes the count 1,
  // although ".htm" is not a counted suffix.
  EXPECT_EQ(instrument_->hits, 0);
  // The primary file counts whatever its extension.
  EXPECT_EQ(Get("/content/42/page.htm").Code(), 200);
  EXPECT_EQ(instrument_->hits, 1);
  EXPECT_EQ(Get("/content/42/__index__").Sent().Get("Location"), "/content/42/page.htm");

  // Browsers do not display this type, so the root answers 200 with the download page instead of a
  // redirect, and that page counts as the visit.
  Primary("report.docx");
  instrument_->hits = 0;
  auto download = Get("/content/42/");
  EXPECT_EQ(download.Code(), 200);
  EXPECT_NE(download.Body().find("Word"), std::string::npos) << download.Body();
  EXPECT_NE(download.Body().find("report.docx"), std::string::npos);
  EXPECT_EQ(instrument_->hits, 1);

  // An unreadable manifest: the directory's index.html.
  util::testing::WriteFile(dir_ / "manifest.json", "{broken");
  // The failure to read the manifest is only logged, and an empty default file means index.html.
  EXPECT_NE(Get("/content/42/").Body().find("<p>home</p>"), std::string::npos);
}

// A directory's answer is its index.html's, head and body, whatever the
// file systems below read once or kept between the looks at it.
TEST_F(OnDiskTest, AnswersADirectoryWithItsIndexWhole) {
  struct Case {
    std::string target;
    std::string body;
    std::filesystem::path file;
  };
  const std::vector<Case> cases = {
      {"/content/42/", "<p>home</p>", dir_ / "index.html"},
      {"/content/42/docs/", "<p>docs</p>", dir_ / "docs/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(c.target);
    struct stat st {};
    // The expected Last-Modified is the file's own time, which holds as long as no configuration
    // reload is later than that.
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), c.body);
    std::string head;
    for (const auto& [name, values] : w.Sent()) {
      for (const auto& v : values) head += name + ": " + v + "\n";
    }
    // Compares the complete header list, so an extra or missing header fails too. Both bodies are
    // 11 bytes long, and Content-Length must say so for the index file, not for the directory.
    EXPECT_EQ(head, "Accept-Ranges: bytes\n"
                    "Cache-Control: must-revalidate, no-cache, max-age=0\n"
                    "Content-Length: " + std::to_string(c.body.size()) + "\n"
                    "Content-Type: text/html; charset=utf-8\n"
                    "Last-Modified: " + http::FormatHTTPTime(std::chrono::system_clock::from_time_t(st.st_mtime)) +
                        "\n"
                    "X-Frame-Options: DENY\n");
  }
}

// A file served before is served again as it is now: changed, replaced or
// gone, with the directory rules of a first answer.
TEST_F(OnDiskTest, ServesFilesAsTheyAreNow) {
  struct Case {
    std::string how;
    std::function<void()> change;
    std::string target;
    int code;
    std::string body;
  };
  // The cases run in order on one directory, and each changes a different file, so none disturbs
  // the next.
  const std::vector<Case> cases = {
      {"rewritten in place", [&] { util::testing::WriteFile(dir_ / "index.html", "<p>new home</p>"); }, "/content/42/",
       200, "<p>new home</p>"},
      {"replaced by a rename",
       [&] {
         util::testing::WriteFile(dir_ / "next.csv", "c,d\n");
         // The rename puts another file under the old name, while the one kept open still holds
         // the old content.
         std::filesystem::rename(dir_ / "next.csv", dir_ / "DATA.CSV");
       },
       "/content/42/DATA.CSV", 200, "c,d\n"},
      {"removed", [&] { std::filesystem::remove(dir_ / "docs/index.html"); }, "/content/42/docs/", 404,
       "404 page not found\n"},
      {"a directory now", [&] {
         // The name now belongs to a directory, so a request without the slash must be redirected
         // as if no file had been served there.
         std::filesystem::remove(dir_ / "style.css");
         util::testing::WriteFile(dir_ / "style.css/index.html", "<p>dir");
       },
       "/content/42/style.css", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // This first answer makes the handler keep the file, so the second has something outdated to
    // avoid.
    EXPECT_EQ(Get(c.target).Code(), 200);
    // Lets the clock move on, so that the change gets a file time different from the first write.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.change();
    auto w = Get(c.target);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.Body(), c.body);
  }
}

// The primary file is read from a manifest whose status has settled, so
// that a kept answer would show if the file changed under it.
TEST_F(OnDiskTest, ReadsTheManifestAgainOnceItChanges) {
  struct Case {
    std::string how;
    std::function<void()> change;
  };
  // In both cases the primary file goes from a page browsers display to one they do not, so the
  // answer turns from a redirect into the download page. An outdated default file would still
  // redirect.
  const std::vector<Case> cases = {
      {"rewritten in place", [&] { Primary("report.docx"); }},
      {"replaced by a rename",
       [&] {
         util::testing::WriteFile(dir_ / "next.json", R"({"version":1,"metadata":{"primary_html":"report.docx"}})");
         std::filesystem::rename(dir_ / "next.json", dir_ / "manifest.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Puts the manifest back to a known start, since the case before ended by removing it.
    Primary("page.htm");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Asked twice so that the second answer can come from what the first one kept.
    for (int i = 0; i < 2; i++) EXPECT_EQ(Get("/content/42/").Sent().Get("Location"), "/content/42/page.htm");
    c.change();
    auto w = Get("/content/42/");
    EXPECT_EQ(w.Code(), 200);
    EXPECT_NE(w.Body().find("report.docx"), std::string::npos) << w.Body();
    std::filesystem::remove(dir_ / "manifest.json");
    // Without a manifest the default file is empty again and the root serves index.html.
    EXPECT_NE(Get("/content/42/").Body().find("<p>home</p>"), std::string::npos);
  }
}

// The handler over directories known unchanged until the content records
// say otherwise, as the server runs it.
class OnDiskRecordsTest : public OnDiskTest {
 protected:
  // The base SetUp writes the files and env_; only its handler is replaced here.
  void SetUp() override {
    OnDiskTest::SetUp();
    // Live records vouch for a directory until they are bumped. Without this the handler could not
    // answer on an I/O thread.
    records_.SetLive(true);
    auto unsupported = NewUnsupportedContentHandler({"text/", "image/", "application/pdf"});
    ASSERT_TRUE(unsupported) << unsupported.error().Message();
    handler_ = NewHandler(staticsite::NewCustomizer(instrument_, logger_), logger_, *unsupported, "DENY",
                          std::make_shared<ServedDirs>(records_.Watch({"apps"}), 4, 8));
  }

  // The request as an I/O thread runs it.
  Status OnIOThread(ResponseRecorder& w, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // Lasts until the function returns, so the whole request runs under it and steps that would
    // block return util::ErrWouldBlock.
    util::NonBlockingScope here;
    auto r = NewRequest("GET", target);
    for (const auto& [k, v] : headers) r.Header.Set(k, v);
    return handler_->HandleRequest(w, r, env_);
  }

  // True for util::ErrWouldBlock alone: an answer or any other error gives false. The recorder is
  // thrown away, so this tells where a request must run and not what it would get.
  bool Blocks(const std::string& target) {
    ResponseRecorder w;
    Status st = OnIOThread(w, target);
    return !st && errors::Is(st.error(), util::ErrWouldBlock);
  }

  // Puts the status and all headers into one string, so two answers can be compared whole and a
  // failure shows both.
  static std::string Head(const ResponseRecorder& w) {
    std::string head = std::to_string(w.Code()) + "\n";
    for (const auto& [name, values] : w.Sent()) {
      for (const auto& v : values) head += name + ": " + v + "\n";
    }
    return head;
  }

  // Copies the spec instead of changing it, since env_ shares it by pointer. The id stays 42, so
  // the handler sees the same item with another directory.
  void SetDir(const std::filesystem::path& dir) {
    auto spec = std::make_shared<worker::AppSpec>(*env_.AppSpec);
    spec->AppDir = dir;
    env_.AppSpec = spec;
  }

  store::TableGenerations records_;
};

// A file served before is answered on the I/O thread exactly as the pool
// answered it, hit included; anything else moves to the pool first.
TEST_F(OnDiskRecordsTest, AnswersWhatItServedBeforeOnTheIOThread) {
  util::testing::WriteFile(dir_ / "notes", "words without a type");
  // Nothing has been served yet, so even the root has to go to the pool first.
  EXPECT_TRUE(Blocks("/content/42/"));
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Get serves each target first and so has its file kept. The range and If-Modified-Since rows
  // check that partial and 304 answers match too, not just whole files.
  const std::vector<Case> cases = {
      {"/content/42/", {}},
      {"/content/42/docs/", {}},
      {"/content/42/DATA.CSV", {}},
      {"/content/42/DATA.CSV", {{"Range", "bytes=2-4"}}},
      {"/content/42/style.css", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    instrument_->hits = 0;
    auto pool = Get(c.target, c.headers);
    const int poolHits = instrument_->hits;
    ResponseRecorder here;
    // An ASSERT, since an unanswered request would leave nothing to compare below.
    ASSERT_TRUE(OnIOThread(here, c.target, c.headers));
    EXPECT_EQ(Head(here), Head(pool));
    EXPECT_EQ(here.Body(), pool.Body());
    // Both runs count, so the total is twice the pool's: 1 becomes 2 for DATA.CSV, and style.css
    // stays at 0.
    EXPECT_EQ(instrument_->hits, 2 * poolHits);
  }
  // A file never opened; one whose type only its bytes tell; a directory
  // without its slash, which the file server redirects.
  EXPECT_TRUE(Blocks("/content/42/page.htm"));
  for (const std::string target : {"/content/42/notes", "/content/42/docs"}) {
    SCOPED_TRACE(target);
    // Being served once does not help these two. "notes" is kept, but its type must be read from
    // its bytes, and "/docs" names a directory, which is not kept as a file.
    Get(target);
    EXPECT_TRUE(Blocks(target));
  }
}

// What a deployment changes is served from its first request on: a new
// directory at once, a changed one once the records have been written.
TEST_F(OnDiskRecordsTest, ServesWhatChangedOnceTheRecordsOrTheDirectorySaySo) {
  EXPECT_EQ(Get("/content/42/").Body(), "<p>home</p>");
  // Keeps the new file's time apart from the one already served.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  util::testing::WriteFile(dir_ / "index.html", "<p>touched home</p>");
  // Stands for the write to the records that comes with a deployment. From here the directory is
  // no longer current and must be checked on the pool.
  records_.Bump(store::TableBit("apps"));
  EXPECT_TRUE(Blocks("/content/42/"));
  EXPECT_EQ(Get("/content/42/").Body(), "<p>touched home</p>");
  ResponseRecorder here;
  // The pool's answer above renewed the check, so the I/O thread can answer again, now with the
  // new content.
  ASSERT_TRUE(OnIOThread(here, "/content/42/"));
  EXPECT_EQ(here.Body(), "<p>touched home</p>");

  // Another bundle, and back to the first: each from its own directory.
  util::testing::TempDir next;
  util::testing::WriteFile(next / "manifest.json", R"({"version":1,"metadata":{"primary_html":"index.html"}})");
  util::testing::WriteFile(next / "index.html", "<p>next</p>");
  // A changed directory needs no bump: the lookup takes the directory as well as the id, so the
  // new path is not found as current.
  SetDir(next.path());
  EXPECT_TRUE(Blocks("/content/42/"));
  EXPECT_EQ(Get("/content/42/").Body(), "<p>next</p>");
  SetDir(dir_.path());
  // Going back needs a new check too, although this directory was served before.
  EXPECT_TRUE(Blocks("/content/42/"));
  EXPECT_EQ(Get("/content/42/").Body(), "<p>touched home</p>");

  // Records that may miss a write vouch for nothing.
  records_.SetLive(false);
  EXPECT_TRUE(Blocks("/content/42/"));
  // Written without a bump. The new text must still appear, because records that are not live make
  // the handler check the file itself.
  util::testing::WriteFile(dir_ / "index.html", "<p>unannounced</p>");
  EXPECT_EQ(Get("/content/42/").Body(), "<p>unannounced</p>");
  // A successful answer on the pool does not make the directory current while the records are not
  // live, so the I/O thread has to pass on each request.
  EXPECT_TRUE(Blocks("/content/42/"));
}

// The suffix must match whole: "/page.htm" is not counted although ".html" is on the list.
// "/m.RObj" is lowered to "/m.robj" before the comparison.
TEST(CountedSuffixes, CompareLowerCased) {
  EXPECT_TRUE(shouldBeCounted("/a/REPORT.PDF"));
  EXPECT_TRUE(shouldBeCounted("/dir/"));
  EXPECT_TRUE(shouldBeCounted("/m.RObj"));
  EXPECT_FALSE(shouldBeCounted("/page.htm"));
  EXPECT_FALSE(shouldBeCounted("/style.css"));
}

}  // namespace
}  // namespace halyard::services::content::ondisk
