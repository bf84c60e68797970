/*
 * Checks that helper output written in arbitrary chunks comes out as whole info entries, and that
 * the line logger prints bare text. Each test collects the output in memory or from a captured
 * descriptor and compares it exactly.
 */
#include "logger/logger_writer.h"

#include <gtest/gtest.h>

#include "logger/line_logger.h"
#include "util/fmt.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/test_support.h"

namespace halyard::logger {
namespace {

using zqlog::testing::FdCapture;
using zqlog::testing::kFakeStamp;
using zqlog::testing::Lines;
using zqlog::testing::MemoryWriter;

std::string line(const std::string& rest) { return Sprintf("time=\"%s\" %s", kFakeStamp, rest); }

TEST(LoggerWritersTest, EachChildLineBecomesOneInfoEntryWithItsStream) {
  auto out = std::make_shared<MemoryWriter>();
  auto base = zqlog::testing::NewTestLogger(out);
  auto [stdoutW, stderrW] = NewLoggerWriters(base);
  ASSERT_TRUE(stdoutW->Write("ab"));
  // Completes "abc" from two writes and leaves "de" held; the later "f" and Close turn that into
  // "def".
  ASSERT_TRUE(stdoutW->Write("c\nde"));
  // The second newline ends an empty line, which is logged as well, without a msg key.
  ASSERT_TRUE(stderrW->Write("oops\n\n"));
  ASSERT_TRUE(stdoutW->Write("f"));
  EXPECT_EQ(Lines(out->Text()),
            (std::vector<std::string>{line("level=info msg=abc stream=stdout"),
                                      line("level=info msg=oops stream=stderr"), line("level=info stream=stderr")}));
  out->Reset();
  ASSERT_TRUE(stdoutW->Close());
  ASSERT_TRUE(stderrW->Close());
  EXPECT_EQ(Lines(out->Text()), (std::vector<std::string>{line("level=info msg=def stream=stdout")}));
}

TEST(LoggerWritersTest, LongOutputIsCutInto1024BytePieces) {
  auto capture = zqlog::NewCapturingLogger({zqlog::LogLevelInfo, false});
  auto w = NewLoggerWriter(capture);
  // There is no newline at all: two full pieces of 1024 leave 3000 - 2048 = 952 bytes, the tail
  // that Close logs.
  io::IOResult r = w->Write(std::string(3000, 'x'));
  EXPECT_TRUE(r);
  EXPECT_EQ(r.n, 3000u);
  ASSERT_TRUE(w->Close());
  std::vector<size_t> sizes;
  for (const std::string& m : capture->Messages()) sizes.push_back(m.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 952}));
}

TEST(LineLoggerTest, PrintsTheBareMessageOnStandardOutput) {
  FdCapture out(1);
  lineLogger l;
  zqlog::DeprecatedLogger& printer = l;
  printer.Logf("version %s", "1.2");
  // Descriptor 1 is given back before the check, so the test's own report is not captured.
  out.Restore();
  EXPECT_EQ(out.Text(), "version 1.2\n");
}

}  // namespace
}  // namespace halyard::logger
