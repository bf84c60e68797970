#include "util/tail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "util/file_info.h"
#include "util/read_tail.h"
#include "util/testing/fs.h"

namespace halyard::util {
namespace {

class TailTest : public ::testing::Test {
 protected:
  // testing::WriteFile cannot append, and the tail tests grow the file.
  void Write(const std::string& content, bool append = false) {
    std::ofstream out(path_, append ? std::ios::app | std::ios::binary : std::ios::binary);
    out << content;
  }
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = dir_ + "/log";
};

TEST_F(TailTest, ReadTailDropsThePartialFirstLine) {
  Write("one\ntwo\nthree");
  struct Case {
    int64_t size;
    const char* text;
    bool whole;
  } cases[] = {
      {100, "one\ntwo\nthree", true},
      {13, "one\ntwo\nthree", true},
      {12, "two\nthree", false},  // "ne" was a partial line
      {6, "three", false},        // "\nthree"
      {5, "three", false},        // no line feed: nothing to drop
      {0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto got = ReadTail(path_, c.size);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->whole, c.whole);
  }
}

TEST_F(TailTest, ReadTailOfMissingFileFailsWithStat) {
  auto got = ReadTail(dir_ + "/none", 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotExist(got.error()));
  EXPECT_EQ(got.error().Message(), "stat " + dir_ + "/none: no such file or directory");
}

// Tells the test when Tail has moved to the end, so that what is written
// next is certainly new.
class SeekSignal final : public ReadSeeker {
 public:
  explicit SeekSignal(std::shared_ptr<ReadSeeker> r) : r_(std::move(r)) {}
  io::IOResult Read(std::span<char> buf) override { return r_->Read(buf); }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto pos = r_->Seek(offset, whence);
    sought.Send(true);
    return pos;
  }
  Channel<bool> sought{1};

 private:
  std::shared_ptr<ReadSeeker> r_;
};

TEST_F(TailTest, FollowsLinesWrittenAfterStart) {
  Write("old line\n");
  auto file = OpenReadSeekFile(path_);
  ASSERT_TRUE(file);
  auto reader = std::make_shared<SeekSignal>(*file);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto out = MakeChannel<std::string>();
  std::thread tail([&] { Tail(ctx, reader, out); });
  ASSERT_TRUE(reader->sought.ReceiveFor(std::chrono::seconds(5)).ok());

  Write("first\n\nsec", true);
  EXPECT_EQ(out->ReceiveFor(std::chrono::seconds(5)).value, "first");
  // The unfinished line is held back until its line feed arrives.
  EXPECT_EQ(out->ReceiveFor(std::chrono::milliseconds(1500)).status, RecvStatus::kTimeout);
  Write("ond\n", true);
  EXPECT_EQ(out->ReceiveFor(std::chrono::seconds(5)).value, "second");

  cancel();
  // Stopping is noticed within the one-second pause at the end of input.
  EXPECT_EQ(out->ReceiveFor(std::chrono::seconds(3)).status, RecvStatus::kClosed);
  tail.join();
}

TEST_F(TailTest, ClosesOutputWhenSeekFails) {
  Write("x\n");
  auto reader = OpenReadSeekFile(path_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Close());
  auto out = MakeChannel<std::string>();
  Tail(Context::Background(), *reader, out);
  EXPECT_TRUE(out->Closed());
}

}  // namespace
}  // namespace halyard::util
