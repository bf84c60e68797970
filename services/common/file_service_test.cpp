/*
 * Runs the file services, the compression layer and the path processors in process: a request is
 * built by hand, passed to HandleRequest or ServeCompressed, and the status, headers and body are
 * read back from a ResponseRecorder. A util::NonBlockingScope alive during the call makes it count
 * as one on an I/O thread, so the same request can be run both ways and the answers compared.
 * Files kept open carry over from one request to the next, so the order of calls matters: a
 * refusal, then a pool run that opens the file, then an answer on the I/O thread. The peer address
 * picks between plain and compressed answers of the directory service.
 */
#include "services/common/file_service.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <random>

#include "branding/branding.h"
#include "services/common/compress.h"
#include "services/testing/response_recorder.h"
#include "util/blocking.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::services::common {
namespace {

// Decodes a whole body and checks that its stream is complete. The loop goes on while inflate
// returns Z_OK; on a truncated or empty body inflate runs out of input and returns Z_BUF_ERROR,
// which ends the loop and fails the check for Z_STREAM_END.
std::string inflated(const std::string& in) {
  z_stream zs{};
  // Adding 32 to the window bits makes zlib recognise the header by itself, so callers need not
  // say which of the two encodings they pass in.
  EXPECT_EQ(inflateInit2(&zs, 15 + 32), Z_OK);  // gzip or zlib
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room inflate left unused, so the difference is what this round produced,
    // often less than the whole buffer in the last one.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Strip is checked for paths that do not match as well. The two processors differ there: the
// prefix one cuts its text off even inside a longer name ("/halyardx" gives "x"), while the
// component one returns an unmatched path whole.
TEST(PathProcessors, MatchAndStripFollowPrefixesAndComponents) {
  PathPrefixProcessor prefix("/halyard");
  PathComponentProcessor component("/__assets__");
  struct {
    const PathProcessor* p;
    std::string path;
    bool match;
    std::string strip;
  } cases[] = {
      {&prefix, "/halyard", true, ""},
      {&prefix, "/halyard/", true, "/"},
      {&prefix, "/halyard/app.js", true, "/app.js"},
      {&prefix, "/halyardx", false, "x"},
      {&prefix, "/other/halyard", false, "/other/halyard"},
      {&component, "/__assets__", true, ""},
      {&component, "/__assets__/a.js", true, "/a.js"},
      {&component, "/content/1/__assets__/sockjs.min.js", true, "/sockjs.min.js"},
      {&component, "/content/1/__assets__", true, ""},
      {&component, "/__assets__x/a.js", false, "/__assets__x/a.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.p->Match(c.path), c.match);
    EXPECT_EQ(c.p->Strip(c.path), c.strip);
  }
}

class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "sub");
    std::filesystem::create_directories(dir_ / "bare");
    std::ofstream(dir_ / "a.js") << body_;
    std::ofstream(dir_ / "sub/index.html") << "<p>sub</p>";
  }

  // The default peer is IPv6 loopback, which LocalPeer does not count as local, so a plain
  // get(path) exercises the gzip path. The headers argument is the value of Accept-Encoding alone;
  // an empty one leaves the header out.
  testing::ResponseRecorder get(const std::string& path, const std::string& peer = "[::1]:4000",
                                const std::string& headers = "gzip") {
    testing::ResponseRecorder w;
    EXPECT_TRUE(serve(w, path, peer, headers));
    return w;
  }

  // One run of the service, on an I/O thread (inside a NonBlockingScope)
  // when onIOThread.
  Status serve(testing::ResponseRecorder& w, const std::string& path, const std::string& peer,
               const std::string& headers, bool onIOThread = false) {
    http::Request r;
    r.Method = "GET";
    r.URL = *util::ParseRequestURI(path);
    r.RemoteAddr = peer;
    if (!headers.empty()) r.Header.Set("Accept-Encoding", headers);
    RequestEnv env;
    // Asked before HandleRequest, which replaces the request's path with the stripped one.
    EXPECT_TRUE(svc_->CanHandle(r, env));
    // The optional lets the scope begin under a condition and still last until HandleRequest has
    // returned; a scope declared inside the if would end before the call.
    std::optional<util::NonBlockingScope> here;
    if (onIOThread) here.emplace();
    return svc_->HandleRequest(w, r, env);
  }

  // Must stay above svc_, whose initializer reads the directory's path: members are initialized in
  // the order of their declaration.
  util::testing::TempDir dir_;
  // 5010 bytes: the run of 5000 equal letters compresses well, and the text after it gives range
  // requests known bytes, with "var" at offsets 5000 to 5002.
  std::string body_ = std::string(5000, 'x') + "var a = 1;";
  std::shared_ptr<Service> svc_ =
      NewFileServiceFactory(dir_.path(), true, false, nullptr, std::make_shared<PathComponentProcessor>("/__assets__"))();
};

// The "bare" directory exists but has no index.html, so it answers 404 rather than a listing.
// Cache-Control is expected on redirects and errors too, because HandleRequest sets it before it
// chooses an answer.
TEST_F(FileServiceTest, FilesBelowTheComponentAreServedAndTheBareComponentRedirects) {
  struct {
    std::string path;
    int code;
    std::string location;
  } cases[] = {
      {"/__assets__", 307, "/__assets__/"},
      {"/content/7/__assets__", 307, "/content/7/__assets__/"},
      {"/content/7/__assets__/a.js", 200, ""},
      {"/__assets__/sub/", 200, ""},
      {"/__assets__/bare/", 404, ""},
      {"/__assets__/missing.js", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path, "127.0.0.1:4000");
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.Sent().Get("Location"), c.location);
    EXPECT_EQ(w.Sent().Get("Cache-Control"), "must-revalidate, no-cache, max-age=0");
  }
  EXPECT_EQ(get("/__assets__/a.js", "127.0.0.1:4000").Body(), body_);
  EXPECT_EQ(get("/__assets__/sub/", "127.0.0.1:4000").Body(), "<p>sub</p>");
}

TEST_F(FileServiceTest, SuspiciousPathsAreNotFoundAndLogged) {
  zqlog::testing::DefaultLoggerCapture log;
  for (const std::string path : {"/__assets__/a..js", "/__assets__/a b.js", "/__assets__/a%25.js", "/__assets__/\xc3\xa9.js"}) {
    SCOPED_TRACE(path);
    http::Request r;
    // Set directly rather than through ParseRequestURI, so that the blank, the percent sign and
    // the two-byte letter reach the guard exactly as written in the list.
    r.URL.Path = path;
    r.RemoteAddr = "127.0.0.1:1";
    testing::ResponseRecorder w;
    RequestEnv env;
    ASSERT_TRUE(svc_->HandleRequest(w, r, env));
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "404 page not found\n");
    // "/__assets__/" is 12 characters long; the log shows the name without its leading slash, so
    // the rest of the path from there is what must appear.
    EXPECT_NE(log.Writer()->Text().find("Suspicious: " + path.substr(12)), std::string::npos) << log.Writer()->Text();
  }
}

TEST_F(FileServiceTest, OnlyLettersDigitsAndFourMarksPassTheGuard) {
  zqlog::testing::DefaultLoggerCapture log;
  // Counts the warnings logged so far. The log grows through the whole loop, so a single request
  // is judged by the difference between two counts.
  auto warnings = [&log] {
    const std::string text = log.Writer()->Text();
    size_t n = 0;
    for (size_t at = text.find("Suspicious: "); at != std::string::npos; at = text.find("Suspicious: ", at + 1)) n++;
    return n;
  };
  // Goes through all 128 ASCII values, the zero byte included; the name is built as a std::string,
  // so that byte does not cut it short.
  for (int c = 0; c < 0x80; c++) {
    const std::string name = std::string("a") + static_cast<char>(c) + "b.js";
    SCOPED_TRACE(c);
    http::Request r;
    r.URL.Path = "/__assets__/" + name;
    r.RemoteAddr = "127.0.0.1:1";
    testing::ResponseRecorder w;
    RequestEnv env;
    const size_t before = warnings();
    ASSERT_TRUE(svc_->HandleRequest(w, r, env));
    // Refused or let through, the answer is 404, as the directory has no such file. Only the
    // warning tells the two cases apart.
    EXPECT_EQ(w.Code(), 404);
    const bool passes = std::isalnum(c) || c == '_' || c == '-' || c == '/' || c == '.';
    EXPECT_EQ(warnings() - before, passes ? 0u : 1u);
  }
}

TEST(Compression, OnlyIPv4LoopbackAddressesWithTheirPortAreLocal) {
  struct {
    std::string addr;
    bool local;
  } cases[] = {
      {"127.0.0.1:4000", true},     {"127.255.0.77:1", true},      {"127.000.0.1:0123", true},
      {"127.0.0.1", false},         {"127.0.0.1:", false},         {"127.0.0.1:80x", false},
      {"127.0.0.1:80\n", false},    {"127.0.0:80", false},         {"127.0.0.1.2:80", false},
      {"127..0.1:80", false},       {"128.0.0.1:80", false},       {"1127.0.0.1:80", false},
      {"[::1]:80", false},          {"[::ffff:127.0.0.1]:80", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(LocalPeer(c.addr), c.local);
  }
}

// Entries are compared whole and in the client's order: "br, deflate, gzip" gives deflate, and
// "gzip;q=0" is not the name "gzip", so it gives no encoding.
TEST_F(FileServiceTest, OnlyIPv4LoopbackPeersGetUncompressedFiles) {
  struct {
    std::string peer;
    std::string accept;
    std::string encoding;
  } cases[] = {
      {"127.0.0.1:4000", "gzip", ""},
      {"127.8.9.10:1", "gzip", ""},
      {"[::1]:4000", "gzip", "gzip"},
      {"192.0.2.1:4000", "br, deflate, gzip", "deflate"},
      {"192.0.2.1:4000", "br", ""},
      {"192.0.2.1:4000", "gzip;q=0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + c.accept);
    auto w = get("/__assets__/a.js", c.peer, c.accept);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Sent().Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(c.encoding.empty() ? w.Body() : inflated(w.Body()), body_);
    if (!c.encoding.empty()) {
      EXPECT_LT(w.Body().size(), body_.size());
      EXPECT_FALSE(w.Sent().Has("Content-Length"));
    }
    // Vary depends on the peer and not on the outcome: ServeCompressed adds it even when it finds
    // no encoding it knows, and local peers never get that far.
    EXPECT_EQ(w.Sent().Get("Vary"), LocalPeer(c.peer) ? "" : "Accept-Encoding");
  }
  // An error answer keeps the encoding its compressed body has.
  auto missing = get("/__assets__/missing.js");
  // A 404 counts as a full body in the compressing writer's WriteHeader, so the short error text
  // is encoded like a file.
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(missing.Sent().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(inflated(missing.Body()), "404 page not found\n");
}

// A kept file is compressed once; what it sends must be what compressing it
// on the way out would have sent.
TEST(Compression, AFileEncodedWholeIsTheBodyStreamingItWouldSend) {
  util::testing::TempDir dir;
  // A fixed seed gives the same data on every run, so a difference in the output can be
  // reproduced.
  std::mt19937 random(7);
  // Encode takes 64 KiB at a time, so the sizes cover an empty file, two that fit in one piece,
  // one that leaves a single byte for a second piece, and one of three pieces (65536 + 65536 +
  // 18928).
  for (const size_t size : {size_t{0}, size_t{9}, size_t{5010}, size_t{(64 << 10) + 1}, size_t{150000}}) {
    std::string data;
    // Ten symbols in random order carry about 3.3 bits each, so the largest file encodes to some
    // 62000 bytes, well beyond the 16384-byte output buffer of deflateInto. The modulus keeps the
    // index off the literal's closing zero.
    for (size_t i = 0; i < size; i++) data.push_back("abcdefgh \n"[random() % 10]);
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before it is opened for reading.
    std::ofstream(dir / "f") << data;
    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto send = [&](http::ResponseWriter& out, const http::Request&) {
      // The status has to come first: the compressing writer decides to encode in WriteHeader, and
      // a SendFile before that would go straight to the wrapped writer unencoded.
      out.WriteHeader(200);
      // One part with no text, starting at offset 0, is the shape for which the writer asks for a
      // whole encoded body. The null keep leaves the descriptor with the test, which uses it for
      // both encodings before closing it.
      out.SendFile(nullptr, fd, {{"", 0, static_cast<int64_t>(size)}});
    };
    for (const std::string encoding : {"gzip", "deflate"}) {
      SCOPED_TRACE(encoding + " of " + std::to_string(size) + " bytes");
      // Makes a new request for each run, because ServeCompressed removes Accept-Encoding from the
      // one it is given; used again, that request would be answered unencoded.
      auto request = [&] {
        http::Request r;
        r.Method = "GET";
        r.Header.Set("Accept-Encoding", encoding);
        return r;
      };
      http::Request r = request();
      testing::ResponseRecorder streamed;
      ServeCompressed(streamed, r, send);
      EXPECT_EQ(Encode(encoding, data), streamed.Body());
      EXPECT_EQ(inflated(streamed.Body()), data);

      // Zero is a real length here, so -1 is what shows that the callback was not called.
      int64_t asked = -1;
      auto encoded = [&](std::string_view e, int64_t length) {
        asked = length;
        return std::make_shared<const std::string>(Encode(e, data));
      };
      http::Request again = request();
      testing::ResponseRecorder whole;
      ServeCompressed(whole, again, send, encoded);
      EXPECT_EQ(asked, static_cast<int64_t>(size));
      EXPECT_EQ(whole.Body(), streamed.Body());
      EXPECT_EQ(whole.Sent().Get("Content-Encoding"), encoding);
    }
    ::close(fd);
  }
}

// The peer and Accept-Encoding would allow gzip, and ServeCompressed sets Content-Encoding before
// the file is served. The 206 makes the writer pass the bytes through and take that header off
// again, so the range counts bytes of the plain file.
TEST_F(FileServiceTest, ARangeIsAnsweredUncompressed) {
  http::Request r;
  r.Method = "GET";
  r.URL = *util::ParseRequestURI("/__assets__/a.js");
  r.RemoteAddr = "[::1]:1";
  r.Header.Set("Accept-Encoding", "gzip");
  r.Header.Set("Range", "bytes=5000-5002");
  testing::ResponseRecorder w;
  RequestEnv env;
  ASSERT_TRUE(svc_->HandleRequest(w, r, env));
  EXPECT_EQ(w.Code(), 206);
  EXPECT_EQ(w.Body(), "var");
  EXPECT_FALSE(w.Sent().Has("Content-Encoding"));
  EXPECT_EQ(w.Sent().Get("Content-Range"), "bytes 5000-5002/5010");
}

TEST_F(FileServiceTest, TheIOThreadAnswersAsThePoolDoesForAFileAlreadyOpenAndUnchanged) {
  // 204800 bytes, above the 131072 that may be compressed on the I/O thread, so this file is
  // answered there only when it goes out plain.
  std::ofstream(dir_ / "big.js") << std::string(200 << 10, 'b');
  auto movesToPool = [](const Status& st) { return !st && errors::Is(st.error(), util::ErrWouldBlock); };
  auto values = [](const util::Header& h, std::string_view name) {
    auto v = h.Values(name);
    return std::vector<std::string>(v.begin(), v.end());
  };
  testing::ResponseRecorder first;
  // Nothing has been opened yet, so even a small plain file is refused.
  EXPECT_TRUE(movesToPool(serve(first, "/__assets__/a.js", "127.0.0.1:1", "", true)));
  struct {
    std::string path;
    std::string peer;
    std::string accept;
    bool here;
  } cases[] = {
      {"/__assets__/a.js", "127.0.0.1:1", "", true},
      {"/__assets__/a.js", "[::1]:1", "gzip", true},
      {"/__assets__/big.js", "127.0.0.1:1", "gzip", true},
      // Compressing a large file is work for the pool.
      {"/__assets__/big.js", "[::1]:1", "gzip", false},
      {"/__assets__/sub/", "127.0.0.1:1", "", false},
      {"/__assets__/sub/index.html", "127.0.0.1:1", "", false},
      {"/__assets__/missing.js", "127.0.0.1:1", "", false},
      {"/__assets__/a..js", "127.0.0.1:1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.peer);
    testing::ResponseRecorder pool;
    // The pool run comes first because it opens the file that the run on the I/O thread then
    // finds. It also shows that the refused cases are answered normally elsewhere.
    ASSERT_TRUE(serve(pool, c.path, c.peer, c.accept));
    testing::ResponseRecorder here;
    Status st = serve(here, c.path, c.peer, c.accept, true);
    if (!c.here) {
      EXPECT_TRUE(movesToPool(st));
      continue;
    }
    ASSERT_TRUE(st);
    EXPECT_EQ(here.Code(), pool.Code());
    EXPECT_EQ(here.Body(), pool.Body());
    // Headers are compared with all their values, so one that is added twice on either path shows
    // as a difference.
    for (const char* h : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified", "Accept-Ranges",
                          "Vary", "Cache-Control"}) {
      EXPECT_EQ(values(here.Sent(), h), values(pool.Sent(), h)) << h;
    }
  }

  // A changed file is opened again on the pool, and then answered here.
  std::ofstream(dir_ / "a.js") << "var b = 2;";
  testing::ResponseRecorder changed;
  EXPECT_TRUE(movesToPool(serve(changed, "/__assets__/a.js", "127.0.0.1:1", "", true)));
  // The refusal above opens nothing; this run without a scope does, and only then can the next one
  // be answered on the I/O thread.
  EXPECT_EQ(get("/__assets__/a.js", "127.0.0.1:1").Body(), "var b = 2;");
  testing::ResponseRecorder again;
  ASSERT_TRUE(serve(again, "/__assets__/a.js", "127.0.0.1:1", "", true));
  EXPECT_EQ(again.Body(), "var b = 2;");
  testing::ResponseRecorder compressed;
  ASSERT_TRUE(serve(compressed, "/__assets__/a.js", "[::1]:1", "gzip", true));
  // The earlier content was sent gzip-encoded in the loop above, so this also shows that its
  // encoded body is not sent for the changed file.
  EXPECT_EQ(inflated(compressed.Body()), "var b = 2;");

  // Validators are checked here too.
  http::Request r;
  r.Method = "GET";
  r.URL = *util::ParseRequestURI("/__assets__/a.js");
  r.RemoteAddr = "127.0.0.1:1";
  r.Header.Set("If-Modified-Since", again.Sent().Get("Last-Modified"));
  testing::ResponseRecorder notModified;
  RequestEnv env;
  // Lasts to the end of the test, so both requests below run as on an I/O thread.
  util::NonBlockingScope here;
  ASSERT_TRUE(svc_->HandleRequest(notModified, r, env));
  EXPECT_EQ(notModified.Code(), 304);
  EXPECT_EQ(notModified.Body(), "");
  r.Header.Del("If-Modified-Since");
  // In the ten bytes of "var b = 2;", offset 4 is "b" and offsets 8 to the end are "2;". Two
  // ranges make a multipart answer, so each part is looked for in the body with its own framing.
  r.Header.Set("Range", "bytes=4-4,8-");
  testing::ResponseRecorder ranges;
  // The first call left the path as "/a.js". Without the component in it, Strip returns it
  // unchanged, so the reused request still names the same file.
  ASSERT_TRUE(svc_->HandleRequest(ranges, r, env));
  EXPECT_EQ(ranges.Code(), 206);
  EXPECT_NE(ranges.Body().find("Content-Range: bytes 4-4/10\r\n"), std::string::npos) << ranges.Body();
  EXPECT_NE(ranges.Body().find("\r\n\r\nb\r\n--"), std::string::npos) << ranges.Body();
  EXPECT_NE(ranges.Body().find("\r\n\r\n2;\r\n--"), std::string::npos) << ranges.Body();
}

class fixedBranding final : public branding::Service {
 public:
  explicit fixedBranding(std::string dir) : dir_(std::move(dir)) {}
  std::pair<std::string, bool> CustomizedLogo() const override { return {Logo(), false}; }
  std::string Favicon() const override { return dir_ + "/favicon.ico"; }
  std::string Logo() const override { return dir_ + "/logo.svg"; }
  std::string EmailSubject(std::string_view s) const override { return std::string(s); }
  std::string MessageWithSystemName(std::string_view t) const override { return std::string(t); }
  std::string ProductLabel() const override { return ""; }
  branding::MailAddress SenderEmailAddress() const override { return {}; }
  // The angle brackets show that the template escapes its values: the root page must contain
  // "&lt;Test&gt;".
  std::string SystemName() const override { return "Harbour <Test>"; }

 private:
  std::string dir_;
};

TEST(StaticServices, EachAnswersOnlyItsOwnPathsWithItsFile) {
  util::testing::TempDir dir;
  std::ofstream(dir / "favicon.ico") << "icon";
  std::ofstream(dir / "logo.svg") << "<svg/>";
  std::ofstream(dir / "index.html") << "<!DOCTYPE html><title>{{SystemDisplayName}}</title>{{DashboardBundlePath}}";
  auto brand = std::make_shared<fixedBranding>(dir.path());
  auto favicon = NewFaviconServiceFactory(brand)();
  auto logo = NewLogoServiceFactory(brand)();
  auto redirect = NewRedirectServiceFactory(std::make_shared<SinglePathMatcher>("/"), "/halyard/")();
  // Caching is off and framing on, the opposite of the fixture's service, which the header checks
  // at the end rely on.
  auto dashboard = NewFileServiceFactory(dir.path(), false, true, NewRootTemplateHandler(brand, dir / "index.html"),
                                         std::make_shared<PathPrefixProcessor>("/halyard"))();
  struct {
    std::shared_ptr<Service> svc;
    std::string path;
    bool handled;
    int code;
    std::string body;
  } cases[] = {
      {favicon, "/favicon.ico", true, 200, "icon"},
      {favicon, "/content/1/__favicon__", true, 200, "icon"},
      {favicon, "/content/1/favicon.ico", false, 0, ""},
      {logo, "/__logo__", true, 200, "<svg/>"},
      {logo, "/x/__logo__", true, 200, "<svg/>"},
      {logo, "/__logo__/x", false, 0, ""},
      {redirect, "/", true, 307, ""},
      {redirect, "/x", false, 0, ""},
      {dashboard, "/halyard/", true, 200, "<!DOCTYPE html><title>Harbour &lt;Test&gt;</title>out/dashboard/dashboard.bundle.js"},
      {dashboard, "/halyard/logo.svg", true, 200, "<svg/>"},
      {dashboard, "/halyard", true, 307, ""},
      {dashboard, "/halyardish", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    r.Method = "GET";
    r.URL = *util::ParseRequestURI(c.path);
    r.RemoteAddr = "127.0.0.1:1";
    RequestEnv env;
    ASSERT_EQ(c.svc->CanHandle(r, env), c.handled);
    if (!c.handled) continue;
    testing::ResponseRecorder w;
    ASSERT_TRUE(c.svc->HandleRequest(w, r, env));
    EXPECT_EQ(w.Code(), c.code);
    // Redirects are judged by their status here; their empty body in the table is not compared.
    if (c.code == 200) {
      EXPECT_EQ(w.Body(), c.body);
    }
  }
  http::Request r;
  r.Method = "GET";
  r.URL = *util::ParseRequestURI("/");
  testing::ResponseRecorder w;
  RequestEnv env;
  ASSERT_TRUE(redirect->HandleRequest(w, r, env));
  EXPECT_EQ(w.Sent().Get("Location"), "/halyard/");
  // "/" lacks the prefix, so Strip returns it as it is and the service takes it for its own root
  // page, although CanHandle would turn this path down.
  ASSERT_TRUE(dashboard->HandleRequest(w, r, env));

  // The root page is read on every request.
  std::filesystem::remove(dir / "index.html");
  r.URL = *util::ParseRequestURI("/halyard/");
  testing::ResponseRecorder gone;
  ASSERT_TRUE(dashboard->HandleRequest(gone, r, env));
  // A missing template is an answer, not a failed Status, and it keeps the framing and cache
  // headers that HandleRequest set before rendering.
  EXPECT_EQ(gone.Code(), 404);
  EXPECT_EQ(gone.Sent().Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(gone.Sent().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
}

// ServeFile keeps its open files in a map for the whole process, keyed by directory, so the test
// uses a directory of its own to begin with nothing open.
TEST(StaticServices, TheSingleFilesAndTheRedirectAnswerOnTheIOThreadOnceTheFileIsOpen) {
  util::testing::TempDir dir;
  std::ofstream(dir / "favicon.ico") << "icon";
  auto favicon = NewFaviconServiceFactory(std::make_shared<fixedBranding>(dir.path()))();
  auto redirect = NewRedirectServiceFactory(std::make_shared<SinglePathMatcher>("/"), "/halyard/")();
  // No Accept-Encoding is sent, and that is what keeps the body plain: unlike the directory
  // service, ServeFile does not look at the peer address.
  auto run = [](Service& svc, const std::string& path, bool onIOThread, testing::ResponseRecorder& w) {
    http::Request r;
    r.Method = "GET";
    r.URL = *util::ParseRequestURI(path);
    r.RemoteAddr = "127.0.0.1:1";
    RequestEnv env;
    std::optional<util::NonBlockingScope> here;
    if (onIOThread) here.emplace();
    return svc.HandleRequest(w, r, env);
  };
  auto movesToPool = [](const Status& st) { return !st && errors::Is(st.error(), util::ErrWouldBlock); };

  testing::ResponseRecorder redirected;
  // A redirect touches no file, so its first request is already answered on the I/O thread.
  ASSERT_TRUE(run(*redirect, "/", true, redirected));
  EXPECT_EQ(redirected.Code(), 307);

  testing::ResponseRecorder first;
  EXPECT_TRUE(movesToPool(run(*favicon, "/favicon.ico", true, first)));
  // The refusal must leave the response untouched, as the pool then answers the same request from
  // the start.
  EXPECT_FALSE(first.Wrote());
  testing::ResponseRecorder pool;
  ASSERT_TRUE(run(*favicon, "/favicon.ico", false, pool));
  testing::ResponseRecorder here;
  ASSERT_TRUE(run(*favicon, "/favicon.ico", true, here));
  EXPECT_EQ(here.Code(), 200);
  EXPECT_EQ(here.Body(), "icon");
  EXPECT_EQ(here.Sent().Get("Last-Modified"), pool.Sent().Get("Last-Modified"));
  EXPECT_EQ(here.Sent().Get("Cache-Control"), "must-revalidate, no-cache, max-age=0");

  std::ofstream(dir / "favicon.ico") << "another icon";
  testing::ResponseRecorder changed;
  EXPECT_TRUE(movesToPool(run(*favicon, "/favicon.ico", true, changed)));
}

}  // namespace
}  // namespace halyard::services::common
