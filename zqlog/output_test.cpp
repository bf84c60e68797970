/*
 * Exercises the builders and the fan-out, with real files and descriptors for the builder tests.
 * The fixture gives each test a fresh temporary directory and captures the default logger's
 * notices, so a typical test builds a writer, sends a line through it, then checks file content,
 * stream text and the exact notices. Standard streams are swapped with FdCapture and restored
 * before their text is checked.
 */
#include "zqlog/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/fmt.h"
#include "zqlog/test_support.h"

namespace halyard::zqlog {
namespace {

namespace fs = std::filesystem;
using testing::DefaultLoggerCapture;
using testing::FdCapture;
using testing::kFakeStamp;
using testing::Lines;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OutputBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zqlog-output-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Builds the expected TEXT line; the fixed stamp matches because the capture installs the fake
  // clock.
  std::string notice(const std::string& level, const std::string& msg) const {
    return Sprintf("time=\"%s\" level=%s msg=%s", kFakeStamp, level, GoQuote(msg));
  }

  fs::path dir_;
  DefaultLoggerCapture notices_;
};

TEST_F(OutputBuilderTest, StdoutAndFileGetEveryLineAndTheFileIsPrivateAndAppended) {
  std::string file = path("server.log");
  { std::ofstream(file) << "earlier\n"; }
  ::chmod(file.c_str(), 0600);
  std::string fresh = path("fresh.log");

  // Redirecting descriptor 1 works although the stdout writer is shared by the whole process, as
  // that writer uses the number 1 and holds no duplicate of it.
  FdCapture out(1);
  auto builder = NewOutputLogBuilder(CategoryServer, path("default.log"));
  auto w = builder->Build({{LogOutputStdout, "", ""}, {LogOutputFile, file, ""}, {LogOutputFile, fresh, ""}});
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Write("one line\n"));
  out.Restore();

  EXPECT_EQ(out.Text(), "one line\n");
  EXPECT_EQ(readFile(file), "earlier\none line\n");
  EXPECT_EQ(readFile(fresh), "one line\n");
  // The builder creates files with 0600, so only the owner's read and write bits may be set.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path("default.log")));
  // Only the two files leave notices; the stdout destination adds none.
  EXPECT_EQ(Lines(notices_.Text()),
            (std::vector<std::string>{notice("info", Sprintf("Using file %s to store Server Logs.", file)),
                                      notice("info", Sprintf("Using file %s to store Server Logs.", fresh))}));
}

TEST_F(OutputBuilderTest, BlankPathFallsBackToTheDefaultFile) {
  std::string def = path("default.log");
  // Three spaces are trimmed to nothing, so the path counts as not provided.
  auto w = NewOutputLogBuilder(CategoryServer, def)->Build({{LogOutputFile, "   ", ""}});
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Write("x\n"));
  EXPECT_EQ(readFile(def), "x\n");
  EXPECT_EQ(Lines(notices_.Text()),
            (std::vector<std::string>{notice("warning", "Logging output is set to FILE, but no path was provided."),
                                      notice("info", Sprintf("Attempting to use default logging file %q", def))}));
}

TEST_F(OutputBuilderTest, MissingDirectoryFailsWithoutTryingTheDefault) {
  std::string def = path("default.log");
  auto w = NewOutputLogBuilder(CategoryAccess, def)->Build({{LogOutputFile, path("x/access.log"), ""}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), Sprintf("The specified logs destination directory %q does not exist.", path("x")));
  EXPECT_FALSE(fs::exists(def));
  // The builder returns before logging anything, so neither a fallback notice nor the default file
  // appears.
  EXPECT_EQ(notices_.Text(), "");
}

TEST_F(OutputBuilderTest, UnopenableFileFallsBackAndFailsWhenTheDefaultFailsToo) {
  // A directory in place of the file cannot be opened for writing, even by root.
  std::string blocked = path("blocked");
  fs::create_directory(blocked);
  std::string openErr = Sprintf("open %s: is a directory", blocked);

  std::string def = path("default.log");
  // Nothing is written through this writer: opening with O_CREAT is enough to make the default
  // file exist.
  auto ok = NewOutputLogBuilder(CategoryServer, def)->Build({{LogOutputFile, blocked, ""}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(fs::exists(def));
  EXPECT_EQ(Lines(notices_.Text()),
            (std::vector<std::string>{
                notice("error", Sprintf("Not possible to open the logging file %q. Error: %s.", blocked, openErr)),
                notice("info", Sprintf("Attempting to use default logging file %q", def))}));

  // The configured file is unopenable in both cases, so the result rests on the default: a
  // directory gives EISDIR, and an empty name gives ENOENT, with a blank where the path would
  // stand.
  struct Case {
    const char* name;
    LogCategory category;
    std::string defaultFile;
    std::string want;
  } cases[] = {
      {"default unopenable", CategoryServer, blocked,
       Sprintf("Not possible to open the default logging file %s. Error: %s.", blocked, openErr)},
      {"content has no default", CategoryContent, "",
       "Not possible to open the default logging file . Error: open : no such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = NewOutputLogBuilder(c.category, c.defaultFile)->Build({{LogOutputFile, blocked, ""}});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.want);
  }
}

TEST_F(OutputBuilderTest, KindsAreComparedExactly) {
  auto builder = NewOutputLogBuilder(CategoryServer, "");
  // Building does no case folding; "stdout" is accepted only after UnmarshalText has turned it
  // into "STDOUT".
  auto lower = builder->Build({{"stdout", "", ""}});
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Message(),
            "The output \"stdout\" provided for the logging output configuration field isn't supported.");

  LogOutputType parsed;
  ASSERT_TRUE(parsed.UnmarshalText("stdout"));
  EXPECT_EQ(parsed.String(), "STDOUT");
  auto bad = parsed.UnmarshalText("/var/log/x.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid LogOutputType value '/var/log/x.log'. Allowed values are [STDOUT FILE STDERR]");

  // DEFAULT and STDERR lead to the same writer, and the fan-out doesn't remove duplicates, so one
  // line arrives twice.
  FdCapture err(2);
  auto w = builder->Build({{LogOutputDefault, "", ""}, {LogOutputStderr, "", ""}});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("e\n"));
  err.Restore();
  EXPECT_EQ(err.Text(), "e\ne\n");
}

TEST_F(OutputBuilderTest, NoDestinationsDropEverything) {
  auto w = NewOutputLogBuilder(CategoryServer, "")->Build({});
  ASSERT_TRUE(w);
  io::IOResult r = (*w)->Write("dropped\n");
  EXPECT_TRUE(r);
  // "dropped\n" is 7 letters and a newline, so the fan-out without members reports all 8 bytes as
  // written.
  EXPECT_EQ(r.n, 8u);
}

TEST(LogCategoryTest, TextIsTheTitledPhrase) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {{CategoryServer, "Server Logs"},
               {CategoryAccess, "Access Logs"},
               {CategoryAudit, "Audit Logs"},
               {CategoryContent, "Content Logs"}};
  for (const Case& c : cases) EXPECT_EQ(LogCategory(c.in).Text(), c.want);
}

class failingWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view) override { return io::IOResult{0, errors::New("disk full")}; }
};

TEST(FanOutWriterTest, FlattensMembersAndStopsAtTheFirstFailure) {
  auto a = std::make_shared<testing::MemoryWriter>();
  auto b = std::make_shared<testing::MemoryWriter>();
  auto inner = NewFanOutWriter({a, std::make_shared<failingWriter>()});
  auto outer = NewFanOutWriter({inner, b});
  // The inner fan-out dissolves into its two members, giving a, the failing writer and b. The
  // write reaches a, fails at the second member and never gets to b.
  ASSERT_EQ(outer->Members().size(), 3u);
  io::IOResult r = outer->Write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err->Message(), "disk full");
  EXPECT_EQ(a->Text(), "x");
  EXPECT_EQ(b->Text(), "");
}

}  // namespace
}  // namespace halyard::zqlog
