/*
 * Checks how chunks written to a line writer reach its target, and what happens when the target
 * fails to write or close. recordingWriter keeps each write as a separate string, so the tests see
 * where the stream was cut and not just its bytes. The writes are compared before and after Close,
 * since Close is what sends the tail. The last test covers neighbouring helpers: a string buffer,
 * logged closing and a reader whose seek does nothing.
 */
#include "util/line_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/fmt.h"
#include "util/io_adaptors.h"

namespace halyard::util {
namespace {

// Records every write it receives; can fail the nth write and its close.
class recordingWriter final : public io::WriteCloser {
 public:
  io::IOResult Write(std::string_view p) override {
    writes.emplace_back(p);
    // The write is recorded before it can fail, and failWrite counts from 1, so the default 0
    // matches no write.
    if (static_cast<int>(writes.size()) == failWrite) return {0, errors::New("disk full")};
    return {p.size(), std::nullopt};
  }
  Status Close() override {
    closed++;
    if (failClose) return Unexpected(errors::New("close failed"));
    return Ok();
  }

  std::vector<std::string> writes;
  int failWrite = 0;
  bool failClose = false;
  int closed = 0;
};

TEST(LineWriterTest, DeliversWholeLinesOfAtMost1024Bytes) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> beforeClose;
    std::vector<std::string> afterClose;
  };
  const std::string k1024(1024, 'x');
  // A piece goes out at 1024 bytes even when the next byte is the line feed, which then travels
  // alone. In the case with 1000 z held, 24 of the next 30 complete a piece and six remain for the
  // line.
  const std::vector<Case> cases = {
      {"tail waits for close", {"ab", "c\nd"}, {"abc\n"}, {"abc\n", "d"}},
      {"several lines in one write",
       {"a\nb\n\nc"},
       {"a\n", "b\n", "\n"},
       {"a\n", "b\n", "\n", "c"}},
      {"long run without line feed",
       {std::string(2500, 'y')},
       {std::string(1024, 'y'), std::string(1024, 'y')},
       {std::string(1024, 'y'), std::string(1024, 'y'), std::string(452, 'y')}},
      {"exactly 1024 then line feed", {k1024 + "\n"}, {k1024, "\n"}, {k1024, "\n"}},
      {"buffered part counts toward the limit",
       {std::string(1000, 'z'), std::string(30, 'z') + "\n"},
       {std::string(1024, 'z'), "zzzzzz\n"},
       {std::string(1024, 'z'), "zzzzzz\n"}},
      {"nothing written", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = std::make_shared<recordingWriter>();
    auto lw = NewLineWriter(target);
    for (const std::string& chunk : c.chunks) {
      io::IOResult r = lw->Write(chunk);
      EXPECT_FALSE(r.err);
      // The whole chunk counts as written even if its tail is still held back.
      EXPECT_EQ(r.n, chunk.size());
    }
    EXPECT_EQ(target->writes, c.beforeClose);
    EXPECT_TRUE(lw->Close());
    EXPECT_EQ(target->writes, c.afterClose);
    EXPECT_EQ(target->closed, 1);
  }
}

TEST(LineWriterTest, TargetWriteFailureEmptiesBufferAndCountsTakenBytes) {
  auto target = std::make_shared<recordingWriter>();
  target->failWrite = 2;
  auto lw = NewLineWriter(target);
  // Write stops at the first failure, so "three\n" is never sent and its six bytes are not
  // counted.
  io::IOResult r = lw->Write("one\ntwo\nthree\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "disk full");
  EXPECT_EQ(r.n, 8u);  // "one\n" and the failed "two\n"
  EXPECT_EQ(target->writes, (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_TRUE(lw->Close());  // nothing left over from the failed line
  EXPECT_EQ(target->writes.size(), 2u);
}

TEST(LineWriterTest, CloseReturnsTailWriteErrorAndOnlyWarnsOnTargetClose) {
  auto target = std::make_shared<recordingWriter>();
  target->failWrite = 1;
  target->failClose = true;
  std::vector<std::string> warnings;
  auto lw = NewLineWriter(target, [&](const std::string& w) { warnings.push_back(w); });
  // Without a line feed this is only buffered, so the target's first write, the one set to fail,
  // happens in Close.
  ASSERT_FALSE(lw->Write("partial").err);
  Status st = lw->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Warning: Unable to close line-writer target: close failed"});

  // Without a callback the warning goes to the process-wide sink.
  std::vector<std::string> sunk;
  SetWarningSink([&](const std::string& w) { sunk.push_back(w); });
  auto quiet = std::make_shared<recordingWriter>();
  quiet->failClose = true;
  EXPECT_TRUE(NewLineWriter(quiet)->Close());
  // The sink refers to the local sunk, so it must be removed before the test returns.
  SetWarningSink(nullptr);
  EXPECT_EQ(sunk,
            std::vector<std::string>{"Warning: Unable to close line-writer target: close failed"});
}

TEST(LineWriterTest, PlainWriterTargetIsNotClosed) {
  std::string got;
  auto lw = NewLineWriter(NewWriterFunc([&](std::string_view p) {
    got.append(p);
    return io::IOResult{p.size(), std::nullopt};
  }));
  ASSERT_FALSE(lw->Write("a\nb").err);
  EXPECT_TRUE(lw->Close());
  // The "b" goes out as it is; Close adds no line feed.
  EXPECT_EQ(got, "a\nb");
}

TEST(IOAdaptorsTest, BufferSyncLoggedCloseAndNopSeekCloser) {
  auto buf = NewBufferSync();
  ASSERT_FALSE(buf->Write("ab").err);
  ASSERT_FALSE(buf->Write("cd").err);
  EXPECT_EQ(buf->String(), "abcd");

  recordingWriter ok, bad;
  bad.failClose = true;
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };
  LoggedClose("job log", ok, warn);
  LoggedClose("job log", bad, warn);
  // Only the failing close adds a warning, which names the target by the text passed in.
  EXPECT_EQ(warnings, std::vector<std::string>{"Warning: Unable to close job log: close failed"});

  class oneShot final : public io::Reader {
   public:
    io::IOResult Read(std::span<char> b) override {
      if (done) return {0, io::ErrEOF};
      done = true;
      b[0] = 'q';
      return {1, std::nullopt};
    }
    bool done = false;
  };
  auto rsc = NopSeekCloser(std::make_shared<oneShot>());
  char c[4];
  ASSERT_EQ(rsc->Read(c).n, 1u);
  EXPECT_EQ(c[0], 'q');
  // The result is 0 although 10 was asked for: the seek succeeds without moving anything.
  auto pos = rsc->Seek(10, kSeekStart);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 0);
  EXPECT_TRUE(rsc->Close());
  EXPECT_TRUE(errors::Is(*rsc->Read(c).err, io::ErrEOF));  // the seek did not rewind
}

}  // namespace
}  // namespace halyard::util
