/*
 * Runs real servers over TCP, TLS and a Unix socket and checks through the curl program what a
 * client gets from ServeContent and SendReader. SetUp writes the files, serve starts a server
 * whose handle method opens them by URL path, and parse turns curl's output into a Reply to
 * compare. Paths under "/nofd" hide the descriptor, so that the same file can be fetched through
 * either way of sending a body. TypeByExtension and FormatHTTPTime are called directly. The
 * machine needs curl, and openssl for the TLS case.
 */
#include "http/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "http/server.h"
#include "util/http_header.h"
#include "util/testing/fs.h"
#include "util/testing/shell.h"

namespace halyard::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One letter for each of 26 bytes: offset 0 is a and offset 25 is z, so the expected ranges can be
// checked by eye.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
// 2024-03-05 14:07:09 UTC, the modification time of the fixtures.
const std::chrono::system_clock::time_point kModTime = std::chrono::system_clock::from_time_t(1709647629);
const char* const kModText = "Tue, 05 Mar 2024 14:07:09 GMT";
// Older than the fixtures: as If-Modified-Since it gets the file, as If-Unmodified-Since it fails.
const char* const kHourBefore = "Tue, 05 Mar 2024 13:07:09 GMT";

using util::testing::RunShell;

// rc is curl's exit code. status stays 0 when the output holds no complete header.
struct Reply {
  int rc = -1;
  int status = 0;
  util::Header header;
  std::string body;
};

// curl's view of one exchange: "-i" output split into status, header, body.
Reply parse(int rc, const std::string& out) {
  Reply r;
  r.rc = rc;
  // The first empty line ends the header; later ones belong to the body, as in a multipart reply.
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = out.substr(0, end);
  r.body = out.substr(end + 4);
  size_t pos = head.find("\r\n");
  std::string statusLine = head.substr(0, pos);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, so a shorter line than 12
  // has none.
  if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
  while (pos != std::string::npos) {
    // pos stands on the line break before the header line being read. The last line has no break
    // after it, so next is npos there and ends the loop.
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) r.header.Add(line.substr(0, colon), std::string(util::TrimASCIISpace(line.substr(colon + 1))));
    pos = next;
  }
  return r;
}

// Hides the descriptor, so that the body is read through Seek and Read.
class noFdFile final : public util::File {
 public:
  // Fd is not overridden, so the base class answers for it; the tests count on that answer being
  // negative.
  explicit noFdFile(std::unique_ptr<util::File> f) : f_(std::move(f)) {}
  io::IOResult Read(std::span<char> buf) override { return f_->Read(buf); }
  Status Close() override { return f_->Close(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return f_->Seek(offset, whence); }
  Result<std::vector<util::FileInfo>> Readdir(int count) override { return f_->Readdir(count); }
  Result<util::FileInfo> Stat() override { return f_->Stat(); }

 private:
  std::unique_ptr<util::File> f_;
};

// A body given in pieces, failing instead of ending when asked to.
class piecesReader final : public io::Reader {
 public:
  piecesReader(std::vector<std::string> pieces, bool fail) : pieces_(std::move(pieces)), fail_(fail) {}
  // Hands over one whole piece for each call, so buf must have room for the longest piece.
  io::IOResult Read(std::span<char> buf) override {
    if (i_ == pieces_.size()) return {0, fail_ ? errors::New("disk gone") : io::ErrEOF};
    const std::string& p = pieces_[i_++];
    std::copy(p.begin(), p.end(), buf.begin());
    return {p.size(), std::nullopt};
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
  bool fail_;
};

class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("letters.txt", kAlphabet);
    write("page.html", "<p>hi</p>");
    write("notes", "plain words");
    fs_ = util::NewDirFileSystem(dir_);
  }
  // A server that can't finish within five seconds, for instance because an exchange hangs, fails
  // the test here.
  void TearDown() override {
    for (auto& s : servers_) EXPECT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
  }

  void write(const std::string& name, const std::string& data) {
    // The temporary stream is closed at the end of this statement. Were it still open below, its
    // last write would change the modification time again.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    // The first entry is the access time, the second the modification time, both at the second of
    // kModTime.
    timespec times[2] = {{1709647629, 0}, {1709647629, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0);
  }

  // Serves the fixture files: "/nofd/<name>" without a descriptor,
  // "/stream/<mode>" from a reader; every file carries ETag "v1".
  std::string serve(const TLSFiles* tls = nullptr) {
    // Port 0 has the system pick a free port, which Address then reports, so that tests can run
    // side by side.
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    // The handler holds a bare pointer to the fixture, which is why TearDown shuts the servers
    // down before the members are destroyed.
    auto s = Serve(rt_, std::move(*l), [this](ResponseWriter& w, Request& r) { handle(w, r); }, tls);
    EXPECT_TRUE(s) << s.error().Message();
    servers_.push_back(*s);
    return (tls ? "https://" : "http://") + (*s)->Address();
  }
  // The curl arguments that reach a server on a Unix socket.
  std::string serveUnix() {
    auto l = ListenUnix(dir_ + "/sock/http.sock");
    EXPECT_TRUE(l) << l.error().Message();
    auto s = Serve(rt_, std::move(*l), [this](ResponseWriter& w, Request& r) { handle(w, r); });
    EXPECT_TRUE(s) << s.error().Message();
    servers_.push_back(*s);
    // The result holds an option as well as a URL, so it must go on a command line without quotes;
    // the curl helper, which quotes its URL, can't take it. The host name is not looked up, as
    // curl connects to the socket.
    return "--unix-socket " + dir_ + "/sock/http.sock http://local";
  }

  void handle(ResponseWriter& w, Request& r) {
    std::string path = r.URL.Path;
    if (path.starts_with("/stream/")) {
      std::string mode = path.substr(8);
      auto reader = std::make_shared<piecesReader>(std::vector<std::string>{"ab", "cd"}, mode == "fail");
      // The pieces make 4 bytes. The mode "fail" promises 6 and breaks off two short, and
      // "chunked" gives -1 for an unknown length.
      w.SendReader(reader, mode == "chunked" ? -1 : 4 + (mode == "fail" ? 2 : 0));
      return;
    }
    bool noFd = path.starts_with("/nofd/");
    // Drops "/nofd" but keeps the slash after it: "/nofd/notes" opens "/notes".
    if (noFd) path = path.substr(5);
    auto f = fs_->Open(path);
    if (!f) {
      w.WriteHeader(404);
      return;
    }
    std::unique_ptr<util::File> opened = std::move(*f);
    std::shared_ptr<util::File> file =
        noFd ? std::make_shared<noFdFile>(std::move(opened)) : std::shared_ptr<util::File>(std::move(opened));
    // Must come before ServeContent, which compares the request's tags with this header.
    w.Header().Set("Etag", "\"v1\"");
    ServeContent(w, r, path, kModTime, file);
  }

  // args is pasted in as shell text, so values with spaces or double quotes need single quotes of
  // their own.
  Reply curl(const std::string& url, const std::string& args = "") {
    auto [rc, out] = RunShell("curl -s -i --max-time 10 " + args + " '" + url + "'");
    return parse(rc, out);
  }

  // One curl run over the requests ({arguments, URL}) in turn: for each,
  // "<status> <new connections>" on a line.
  std::string sequence(const std::vector<std::pair<std::string, std::string>>& requests) {
    std::string cmd = "curl";
    for (size_t i = 0; i < requests.size(); i++) {
      // "--next" starts a new set of options within one curl process. One process is what allows a
      // connection to be used again, and the options have to be repeated for each request.
      if (i > 0) cmd += " --next";
      cmd += " -s --max-time 10 -o /dev/null -w '%{http_code} %{num_connects}\\n' " + requests[i].first + " '" +
             requests[i].second + "'";
    }
    return RunShell(cmd).output;
  }

  // Members are destroyed from the last to the first, so the servers are let go before the
  // directory and the runtime they use.
  std::shared_ptr<Runtime> rt_ = NewRuntime(2, 8);
  // Must stay above dir_, which is initialised from it.
  util::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::shared_ptr<util::FileSystem> fs_;
  std::vector<std::shared_ptr<Server>> servers_;
};

TEST(TypeByExtension, ExtensionsMatchWithoutRegardToCase) {
  // The entry with 40 letters is 41 characters long with its dot, more than the 32-byte buffer in
  // TypeByExtension, and so takes the other path. "js" is unknown because the table's keys begin
  // with the dot.
  const struct {
    std::string ext, want;
  } cases[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".JS", "text/javascript; charset=utf-8"},
      {".HtMl", "text/html; charset=utf-8"},
      {".PNG", "image/png"},
      {".TXT", "text/plain; charset=utf-8"},  // from the system's table
      {"." + std::string(40, 'J'), ""},
      {".nosuchextension", ""},
      {"js", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(TypeByExtension(c.ext), c.want);
  }
}

// Each thread keeps the last second's text: a time in another second, or
// back in one seen before, must never get the text kept for its neighbour.
TEST(FormatHTTPTime, EachCallShowsItsOwnSecond) {
  using std::chrono::system_clock;
  // The order matters, as each call finds the text kept by the one before: 999 ms later it is used
  // again, then it is replaced, then an earlier second comes back. One nanosecond before the epoch
  // must round down to 23:59:59, not towards zero.
  const struct {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {kModTime, kModText},
      {kModTime + 999ms, kModText},
      {kModTime + 1s, "Tue, 05 Mar 2024 14:07:10 GMT"},
      {kModTime - 1h, kHourBefore},
      {kModTime + 1ms, kModText},
      {system_clock::time_point(-1ns), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {system_clock::time_point(), "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatHTTPTime(c.t), c.want);
  }
}

// Both ways of sending a file: from its descriptor and through a reader.
const char* const kModes[] = {"", "/nofd"};

TEST_F(ServeContentTest, AWholeFileCarriesItsTypeLengthAndValidators) {
  const std::string base = serve();
  struct Case {
    std::string name, wantType, wantBody;
  };
  // The built-in table has no ".txt": the type of letters.txt comes from the system's file or else
  // from sniffing, and both give the same text.
  const Case cases[] = {
      {"page.html", "text/html; charset=utf-8", "<p>hi</p>"},
      {"notes", "text/plain; charset=utf-8", "plain words"},  // sniffed
      {"letters.txt", "text/plain; charset=utf-8", kAlphabet},
  };
  for (const char* mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + "/" + c.name);
      Reply r = curl(base + mode + "/" + c.name);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header.Get("Content-Type"), c.wantType);
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(c.wantBody.size()));
      EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header.Get("Last-Modified"), kModText);
      EXPECT_EQ(r.body, c.wantBody);
    }
  }
}

TEST_F(ServeContentTest, SingleRangesAndTheirRefusals) {
  const std::string base = serve();
  struct Case {
    std::string range;
    int wantStatus;
    std::string wantContentRange, wantBody;
  };
  // Worked against 26 bytes, the last at offset 25. "bytes=-100" is cut to the whole file yet
  // stays a 206, while "bytes=26-" starts one past the end and is refused.
  const Case cases[] = {
      {"bytes=2-5", 206, "bytes 2-5/26", "cdef"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=-100", 206, "bytes 0-25/26", kAlphabet},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=24-100", 206, "bytes 24-25/26", "yz"},
      {"bytes= 1-1 , ", 206, "bytes 1-1/26", "b"},
      {"bytes=26-", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=x-2", 416, "", "invalid range\n"},
      {"bytes=3", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      // More bytes than the file: the ranges are ignored.
      {"bytes=0-,0-", 200, "", kAlphabet},
  };
  for (const char* mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.range);
      Reply r = curl(base + mode + "/letters.txt", "-H 'Range: " + c.range + "'");
      EXPECT_EQ(r.status, c.wantStatus);
      EXPECT_EQ(r.header.Get("Content-Range"), c.wantContentRange);
      EXPECT_EQ(r.body, c.wantBody);
      // Refusals are measured too: their body is the message with a newline.
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(c.wantBody.size()));
    }
  }
}

TEST_F(ServeContentTest, SeveralRangesAreSentAsByteRangeParts) {
  const std::string base = serve();
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    // The two ranges become 0-1 and 24-25. Their 4 bytes are fewer than the file's 26, so they are
    // not ignored.
    Reply r = curl(base + mode + "/letters.txt", "-H 'Range: bytes=0-1,-2'");
    EXPECT_EQ(r.status, 206);
    const std::string type = r.header.Get("Content-Type");
    ASSERT_THAT(type, StartsWith("multipart/byteranges; boundary="));
    // The boundary is new for each reply, so the expected body is built from the one in the
    // header.
    const std::string b = type.substr(type.find('=') + 1);
    EXPECT_EQ(b.size(), 60u);
    EXPECT_EQ(r.body, "--" + b + "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab" +
                          "\r\n--" + b + "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nyz" +
                          "\r\n--" + b + "--\r\n");
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(ServeContentTest, ConditionalRequests) {
  const std::string base = serve();
  struct Case {
    std::string args;
    int wantStatus;
    std::string wantBody;
  };
  const std::string ims = std::string("-H 'If-Modified-Since: ") + kModText + "'";
  // A weak tag is enough for If-None-Match but fails If-Match and If-Range. The case with both "x"
  // and a date shows that a tag which does not match overrules a date that alone would give a 304,
  // and the POST shows a match ending in 412 instead.
  const Case cases[] = {
      {ims, 304, ""},
      {std::string("-H 'If-Modified-Since: ") + kHourBefore + "'", 200, kAlphabet},
      {"-H 'If-Modified-Since: yesterday'", 200, kAlphabet},
      {"-H 'If-None-Match: \"x\", \"v1\"'", 304, ""},
      {"-H 'If-None-Match: W/\"v1\"'", 304, ""},
      {"-H 'If-None-Match: *'", 304, ""},
      {"-H 'If-None-Match: \"x\"' " + ims, 200, kAlphabet},
      {"-X POST -H 'If-None-Match: \"v1\"'", 412, ""},
      {"-H 'If-Match: \"x\"'", 412, ""},
      {"-H 'If-Match: W/\"v1\"'", 412, ""},
      {"-H 'If-Match: \"v1\"'", 200, kAlphabet},
      {std::string("-H 'If-Unmodified-Since: ") + kHourBefore + "'", 412, ""},
      {std::string("-H 'If-Unmodified-Since: ") + kModText + "'", 200, kAlphabet},
      {"-H 'Range: bytes=0-0' -H 'If-Range: \"v1\"'", 206, "a"},
      {"-H 'Range: bytes=0-0' -H 'If-Range: \"x\"'", 200, kAlphabet},
      {"-H 'Range: bytes=0-0' -H 'If-Range: W/\"v1\"'", 200, kAlphabet},
      {std::string("-H 'Range: bytes=0-0' -H 'If-Range: ") + kModText + "'", 206, "a"},
      {std::string("-H 'Range: bytes=0-0' -H 'If-Range: ") + kHourBefore + "'", 200, kAlphabet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Reply r = curl(base + "/letters.txt", c.args);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    if (r.status == 304) {
      EXPECT_FALSE(r.header.Has("Content-Type"));
      EXPECT_FALSE(r.header.Has("Content-Length"));
      // The entity tag validates; the date is left out.
      EXPECT_FALSE(r.header.Has("Last-Modified"));
      EXPECT_EQ(r.header.Get("Etag"), "\"v1\"");
    }
  }
}

TEST_F(ServeContentTest, HeadSendsTheLengthWithoutTheBodyAndKeepsTheConnection) {
  const std::string base = serve();
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const std::string url = base + mode + "/letters.txt";
    Reply r = curl(url, "-I");
    EXPECT_EQ(r.status, 200);
    // The length is that of the file though no body follows. Stray body bytes would spoil the next
    // reply on the connection, which the run of requests below would show.
    EXPECT_EQ(r.header.Get("Content-Length"), "26");
    EXPECT_EQ(r.body, "");
    // One connection for a HEAD, a whole file, a range and a refusal.
    EXPECT_EQ(sequence({{"-I", url}, {"", url}, {"-H 'Range: bytes=1-2'", url}, {"-H 'Range: bytes=99-'", url}}),
              "200 1\n200 0\n206 0\n416 0\n");
  }
}

TEST_F(ServeContentTest, LargeFilesArriveWholeOverPlainAndTLSConnections) {
  // Each number is the offset at which it stands, "0,2,4,6,8,10,13,16," and so on, so lost,
  // repeated or shifted bytes show up in the comparison.
  std::string big;
  big.reserve(24 << 20);
  while (big.size() < (24u << 20)) big += std::to_string(big.size()) + ",";
  write("big.bin", big);
  TLSFiles files{dir_ + "/cert.pem", dir_ + "/key.pem", "", ""};
  // The certificate is signed by its own key and made anew for each run, so curl gets -k below to
  // accept it.
  auto [rc, out] = RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                       "/CN=localhost -keyout " + files.keyFile + " -out " + files.certFile + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  for (const std::string& base : {serve(), serve(&files), serveUnix()}) {
    for (const char* mode : kModes) {
      SCOPED_TRACE(base + mode);
      const std::string url = base + mode + "/big.bin";
      // A slow reader makes the listener wait for room on the socket.
      auto [grc, got] = RunShell("curl -sk --max-time 30 --limit-rate 40M " + url);
      EXPECT_EQ(grc, 0);
      // Compared as a bool, so that a failure prints the size and not 24 MiB of text.
      EXPECT_TRUE(got == big) << got.size() << " bytes";
      auto [rrc, part] = RunShell("curl -sk --max-time 30 -H 'Range: bytes=10000000-10000009' " + url);
      // Both ends of the range count, which makes ten bytes.
      EXPECT_EQ(part, big.substr(10000000, 10));
    }
  }
}

TEST_F(ServeContentTest, ReaderBodiesAreSizedOrChunkedAndAFailureCutsTheConnection) {
  const std::string base = serve();
  Reply sized = curl(base + "/stream/sized");
  EXPECT_EQ(sized.rc, 0);
  EXPECT_EQ(sized.header.Get("Content-Length"), "4");
  EXPECT_EQ(sized.body, "abcd");
  // "--raw" leaves the chunk framing in the output: each piece of two bytes is a chunk of its own,
  // and the chunk of size 0 ends the body.
  Reply chunked = curl(base + "/stream/chunked", "--raw");
  EXPECT_EQ(chunked.rc, 0);
  EXPECT_EQ(chunked.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.body, "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");
  // Four of six promised bytes, then the reader fails: curl sees a partial
  // transfer (18), never a whole one.
  Reply failed = curl(base + "/stream/fail");
  EXPECT_EQ(failed.rc, 18);
  // What was read before the failure still reaches the client.
  EXPECT_EQ(failed.body, "abcd");
  // Only the first request opens a connection: a body of either kind, once sent whole, leaves it
  // fit for the next request.
  EXPECT_EQ(sequence({{"", base + "/stream/sized"}, {"", base + "/stream/chunked"}, {"", base + "/stream/sized"}}),
            "200 1\n200 0\n200 0\n");
}

}  // namespace
}  // namespace halyard::http
