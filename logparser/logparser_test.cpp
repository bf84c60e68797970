#include "logparser/logparser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "util/file_info.h"
#include "util/io.h"

namespace halyard::logparser {
namespace {

std::optional<std::string> codeAfter(const std::shared_ptr<LogParser>& p, const std::vector<std::string>& lines) {
  for (const auto& l : lines) p->ParseLine(l);
  auto e = p->GetPrimaryError();
  if (!e) return std::nullopt;
  return e->Code;
}

const std::string kSystemLib = "No package 'libxml-2.0' found";            // python 5, R 3
const std::string kSharedObject = "libgdal.so.30: cannot open shared object file: No such file or directory";  // python 12
const std::string kNoDistribution = "No matching distribution found for nosuch==1.0 (from -r requirements.txt (line 3))";
const std::string kRefused = "curl: (7) Failed to connect to cran.example port 443: Connection refused";  // R 19 and 23

TEST(LogParserTest, LowestIndexWinsWhateverTheOrder) {
  const struct {
    std::string name;
    std::shared_ptr<LogParser> (*make)();
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {"python nothing", NewPythonBuildLogParser, {"Collecting numpy", "Installing collected packages"}, std::nullopt},
      {"python 12 then 3", NewPythonBuildLogParser, {kSharedObject, kNoDistribution}, "python-package-not-available"},
      {"python 3 then 12", NewPythonBuildLogParser, {kNoDistribution, kSharedObject}, "python-package-not-available"},
      {"python system lib", NewPythonBuildLogParser, {kSystemLib}, "python-missing-system-library"},
      // pip's own lines for a name no index holds and for a missing version.
      {"python no such name", NewPythonBuildLogParser,
       {"ERROR: Could not find a version that satisfies the requirement nosuch==9.9 (from versions: none)",
        "ERROR: No matching distribution found for nosuch==9.9"},
       "python-package-not-available"},
      // An index that cannot be reached, in pip's current and older forms:
      // the missing package that follows is its consequence.
      {"python index unreachable", NewPythonBuildLogParser,
       {"WARNING: Retrying (Retry(total=4, connect=None, read=None, redirect=None, status=None)) after connection "
        "broken by 'NewConnectionError('<pip._vendor.urllib3.connection.HTTPSConnection object at 0x7f>: Failed to "
        "establish a new connection: [Errno -3] Temporary failure in name resolution')': /simple/requests/",
        "ERROR: Could not find a version that satisfies the requirement requests (from versions: none)",
        "ERROR: No matching distribution found for requests"},
       "python-cannot-access-repo"},
      {"python index unreachable, older pip", NewPythonBuildLogParser,
       {"Retrying (Retry(total=4, connect=None, read=None, redirect=None)) after connection broken by "
        "'NewConnectionError('<pip._vendor.urllib3.connection.VerifiedHTTPSConnection object at 0x7f>: Failed to "
        "establish a new connection: [Errno 111] Connection refused',)': /simple/requests/",
        kNoDistribution},
       "python-cannot-access-repo"},
      {"python no such version", NewPythonBuildLogParser,
       {"ERROR: Could not find a version that satisfies the requirement foo==2.0 (from versions: 1.0, 1.1)",
        "ERROR: No matching distribution found for foo==2.0"},
       "python-package-version-not-available"},
      {"r system lib", NewRBuildLogParser, {kSystemLib}, "r-missing-system-library"},
      {"r refused matches 19 and 23", NewRBuildLogParser, {kRefused}, "r-cannot-access-repo"},
      {"r compiler then gcc", NewRBuildLogParser,
       {"ERROR: compilation failed for package 'x'", "#error Must have C++17 or newer"}, "r-gcc-too-old"},
      {"render before start", NewRenderLogParser, {"Error in f() : boom", "done"}, std::nullopt},
      {"render start line itself", NewRenderLogParser, {"processing file: Error in f() : boom"}, "render-r-code-error"},
      {"render traceback then r", NewRenderLogParser,
       {"Converting notebook x.ipynb", "Traceback (most recent call last)", "Error in g(x) : bad"}, "render-r-code-error"},
      {"render r then traceback", NewRenderLogParser,
       {"Starting R with process ID: '12'", "Error in g(x) : bad", "Traceback (most recent call last)"},
       "render-r-code-error"},
      {"render python error", NewRenderLogParser,
       {"Running 'scrivel render'", "ValueError: no such column"}, "render-python-code-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeAfter(c.make(), c.lines), c.want);
  }
}

TEST(LogParserTest, RefusedConnectionRecordsIndex19) {
  // Index 19 recorded: a later line matching only 20..23 changes nothing,
  // while one of a lower index still replaces it.
  auto p = NewRBuildLogParser();
  p->ParseLine(kRefused);
  p->ParseLine("curl: (6) Could not resolve host: cran.example");  // 22
  EXPECT_EQ(p->GetPrimaryError()->Code, "r-cannot-access-repo");
  p->ParseLine("curl: (5) Could not resolve proxy: proxy.example");  // 15
  EXPECT_EQ(p->GetPrimaryError()->Code, "r-proxy-unreachable");
}

TEST(LogParserTest, ParsersByTag) {
  EXPECT_EQ(NewParser("run_python_api"), nullptr);
  EXPECT_EQ(NewParser(""), nullptr);
  for (const char* tag : {"run_app", "run_api", "build_report", "build_site", "build_jupyter"}) {
    SCOPED_TRACE(tag);
    auto p = NewParser(tag);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(codeAfter(p, {"processing file: a.Xdm", "there is no package called 'zzz'"}), "render-missing-r-package");
  }
  EXPECT_EQ(codeAfter(NewParser("python_restore"), {kSystemLib}), "python-missing-system-library");
  EXPECT_EQ(codeAfter(NewParser("stowaway_restore"), {kSystemLib}), "r-missing-system-library");
}

TEST(LogParserTest, ErrorTextJSONAndLog) {
  const auto e = NewLoggedError("r-compiler-failure", "An error occurred while building your content.");
  EXPECT_EQ(e.Error(), "An error occurred while building your content. (Error code: r-compiler-failure)");
  EXPECT_EQ(e.HelpURL, std::string(kDocsBase) + "/halyard/user/troubleshooting/#r-compiler-failure");
  EXPECT_EQ(LoggedError{}.JSON(), R"({"code":"","summary":"","help_url":""})");

  struct rec final : job::jogger::OutputLogger {
    void Output(job::jogger::Source s, std::string_view line) override { lines.push_back(std::string(s) + ":" + std::string(line)); }
    std::vector<std::string> lines;
  } out;
  e.Log(out);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"stdout:An error occurred while building your content.",
                                                  "stdout:This link offers advice for this kind of error:",
                                                  "stdout:    " + e.HelpURL}));
  out.lines.clear();
  LoggedError{"c", "only summary", ""}.Log(out);
  EXPECT_EQ(out.lines, std::vector<std::string>{"stdout:only summary"});
}

TEST(LogParserTest, JobLogFeedsTheParser) {
  auto p = NewRBuildLogParser();
  auto log = job::jogger::NewLogger();
  log->AddListener(job::jogger::NewListener(p, {"stdout"}));
  log->Output(job::jogger::SourceStdout, "ERROR: compilation failed for package 'x'");
  log->Output(job::jogger::SourceStderr, "No package 'zlib' found");  // not its source
  EXPECT_EQ(p->GetPrimaryError()->Code, "r-compiler-failure");
  EXPECT_EQ(p->WithFields({{"a", Value(1)}}).get(), p.get());
}

TEST(LogParserTest, LongLinesAreMatchedOnTheirFirstChunkOnly) {
  const auto path = std::filesystem::temp_directory_path() / ("logparser-" + std::to_string(::getpid()));
  {
    std::ofstream f(path);
    // A lower index lies past the first 65,536 bytes of the long line; the
    // next line is read whole.
    f << std::string(70000, 'x') << "No package 'zlib' found\n";
    f << "ERROR: compilation failed for package 'x'\r\n";
  }
  auto p = NewRBuildLogParser();
  ASSERT_TRUE(ParseFile(path.string(), *p));
  EXPECT_EQ(p->GetPrimaryError()->Code, "r-compiler-failure");
  std::filesystem::remove(path);

  auto missing = ParseFile(path.string(), *p);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));
}

TEST(LogParserTest, ReadErrorsAreReturned) {
  struct failing final : io::Reader {
    io::IOResult Read(std::span<char> buf) override {
      if (sent) return {0, errors::New("disk on fire")};
      sent = true;
      const std::string_view line = "ERROR: compilation failed for package 'x'\n";
      std::copy(line.begin(), line.end(), buf.begin());
      return {line.size(), std::nullopt};
    }
    bool sent = false;
  };
  auto p = NewRBuildLogParser();
  auto st = ParseReader(*p, std::make_shared<failing>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk on fire");
  EXPECT_EQ(p->GetPrimaryError()->Code, "r-compiler-failure");
}

}  // namespace
}  // namespace halyard::logparser
