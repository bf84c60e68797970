/*
 * Runs the line readers and the copy loop over in-memory text. chunkReader feeds the text in small
 * chunks, linesOf wraps it in a buffered reader, and drain collects the pieces up to the end of
 * input so that a test can compare them with a list, prefix flags included. Buffers of 16 bytes
 * let short texts produce lines of several pieces, and chunkReader's failure plays the part of a
 * read error.
 */
#include "util/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halyard::util {
namespace {

// Serves text in chunks of at most `step` bytes; the last chunk comes with
// ErrEOF, as many readers do, or with `failure` when one is set.
class chunkReader final : public io::Reader {
 public:
  chunkReader(std::string text, size_t step, std::optional<Error> failure = std::nullopt)
      : text_(std::move(text)), step_(step), failure_(std::move(failure)) {}
  io::IOResult Read(std::span<char> buf) override {
    size_t n = std::min({step_, buf.size(), text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    // The error comes along with the final bytes, so a reader must use n before it looks at the
    // error. Empty text gives 0 bytes and the error on the first call, and calls after the end
    // repeat that.
    if (pos_ < text_.size()) return {n, std::nullopt};
    return {n, failure_.value_or(io::ErrEOF)};
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<Error> failure_;
};

std::shared_ptr<ReadLineReader> linesOf(std::string text, size_t bufSize = 4096, size_t step = 7) {
  return NewBufferedReadLineReader(std::make_shared<chunkReader>(std::move(text), step), bufSize);
}

struct piece {
  std::string line;
  bool prefix;
  bool operator==(const piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const piece& p) {
  return os << "{\"" << p.line << "\", " << (p.prefix ? "prefix" : "end") << "}";
}

// Every piece up to the end of input, which must be a clean ErrEOF.
std::vector<piece> drain(ReadLineReader& r) {
  std::vector<piece> out;
  // The bound turns a reader that never ends into a test failure instead of a hang.
  for (int i = 0; i < 10000; i++) {
    ReadLineResult res = r.ReadLine();
    if (res.err) {
      EXPECT_TRUE(errors::Is(*res.err, io::ErrEOF)) << res.err->Message();
      EXPECT_EQ(res.line, "");
      return out;
    }
    out.push_back({res.line, res.isPrefix});
  }
  ADD_FAILURE() << "no end of input";
  return out;
}

TEST(BufferedReadLineReaderTest, SplitsLinesLikeABufferedReader) {
  struct Case {
    std::string name;
    std::string input;
    size_t bufSize;
    std::vector<piece> want;
  };
  // A piece is flagged as prefix once 16 bytes are held with no line feed among them. So 16 y fill
  // the buffer before their line feed is seen, and the feed then yields an empty closing piece.
  // With 15 z and "\r" in the buffer the "\r" is handed back, the piece has 15 bytes, and the next
  // round meets "\r\n" as one line end.
  const std::vector<Case> cases = {
      {"empty input", "", 16, {}},
      {"line ends dropped",
       "a\r\nb\n\nc",
       16,
       {{"a", false}, {"b", false}, {"", false}, {"c", false}}},
      {"long line in pieces",
       std::string(40, 'x') + "\nend\n",
       16,
       {{std::string(16, 'x'), true},
        {std::string(16, 'x'), true},
        {std::string(8, 'x'), false},
        {"end", false}}},
      {"line filling the buffer exactly",
       std::string(16, 'y') + "\n",
       16,
       {{std::string(16, 'y'), true}, {"", false}}},
      {"CRLF across the buffer edge is kept whole",
       std::string(15, 'z') + "\r\nw",
       16,
       {{std::string(15, 'z'), true}, {"", false}, {"w", false}}},
      {"lone CR stays in the line", "a\rb\n", 16, {{"a\rb", false}}},
      {"tiny buffer raised to 16",
       std::string(20, 'k'),
       1,
       {{std::string(16, 'k'), true}, {"kkkk", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = linesOf(c.input, c.bufSize);
    EXPECT_EQ(drain(*r), c.want);
    EXPECT_TRUE(errors::Is(*r->ReadLine().err, io::ErrEOF));  // and it stays at the end
  }
}

TEST(BufferedReadLineReaderTest, ReportsReadErrorAfterTheDataBeforeIt) {
  const Error disk = errors::New("disk gone");
  // One read delivers all five bytes together with the error, which the buffered reader holds back
  // until "ab" and the unfinished "cd" have been returned.
  auto r = NewBufferedReadLineReader(std::make_shared<chunkReader>("ab\ncd", 100, disk), 16);
  EXPECT_EQ(r->ReadLine().line, "ab");
  ReadLineResult res = r->ReadLine();
  EXPECT_EQ(res.line, "cd");
  EXPECT_FALSE(res.err);
  res = r->ReadLine();
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(errors::Is(*res.err, disk));
  EXPECT_EQ(res.line, "");
}

TEST(FilteredReadLineReaderTest, DropsWholeLinesEvenWhenLong) {
  // With a 4096-byte buffer these 10004 bytes come as 4096, 4096 and 1812. Only the first piece
  // starts with "DROP", so testing each piece would let the other two through.
  const std::string longDrop = "DROP" + std::string(10000, 'd');
  const std::string longKeep = "keep" + std::string(9000, 'k');
  auto in =
      linesOf("first\n" + longDrop + "\nsecond\n" + longKeep + "\nDROP short\nlast", 4096, 500);
  int filterCalls = 0;
  auto r = NewFilteredReadLineReader(in, [&](std::string_view line) {
    filterCalls++;
    return line.starts_with("DROP");
  });
  std::vector<piece> got = drain(*r);
  std::string joined;
  std::vector<std::string> lines;
  for (const piece& p : got) {
    joined += p.line;
    if (!p.prefix) {
      lines.push_back(joined);
      joined.clear();
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", longKeep, "last"}));
  EXPECT_EQ(filterCalls, 6);  // once per line, not per piece
}

TEST(InterleavingReadLineReaderTest, MergesInOrderWithoutSplittingLines) {
  {
    SCOPED_TRACE("time stamps");
    auto out = linesOf("2024-05-01T08:00:00 out one\n2024-05-02T08:00:00 out two\n");
    auto err = linesOf("2024-05-01T09:00:00 err one\n");
    auto r = NewInterleavingReadLineReader(out, err);
    EXPECT_EQ(drain(*r), (std::vector<piece>{{"2024-05-01T08:00:00 out one", false},
                                             {"2024-05-01T09:00:00 err one", false},
                                             {"2024-05-02T08:00:00 out two", false}}));
  }
  {
    SCOPED_TRACE("ties go to the first input");
    auto r = NewInterleavingReadLineReader(linesOf("same\n"), linesOf("same\n"));
    auto first = r->ReadLine();
    EXPECT_EQ(first.line, "same");
    EXPECT_EQ(drain(*r).size(), 1u);
  }
  {
    SCOPED_TRACE("long line of b stays together");
    const std::string longB = "b" + std::string(30, 'b');
    auto r = NewInterleavingReadLineReader(linesOf("a1\nz9\n", 16), linesOf(longB + "\n", 16));
    EXPECT_EQ(drain(*r), (std::vector<piece>{{"a1", false},
                                             {longB.substr(0, 16), true},
                                             {longB.substr(16, 15), false},
                                             {"z9", false}}));
  }
  {
    SCOPED_TRACE("long line of a stays together");
    // The 16-byte buffer cuts this into "m" with 15 a, which sorts before "n", and 15 z, which
    // sorts after it.
    const std::string longA = "m" + std::string(15, 'a') + std::string(15, 'z');
    auto r = NewInterleavingReadLineReader(linesOf(longA + "\n", 16), linesOf("n\n", 16));
    // "n" sorts before the second piece but must wait for the whole line.
    EXPECT_EQ(drain(*r),
              (std::vector<piece>{
                  {longA.substr(0, 16), true}, {longA.substr(16, 15), false}, {"n", false}}));
  }
  {
    SCOPED_TRACE("one input empty");
    auto r = NewInterleavingReadLineReader(linesOf(""), linesOf("x\ny"));
    EXPECT_EQ(drain(*r), (std::vector<piece>{{"x", false}, {"y", false}}));
  }
}

TEST(InterleavingReadLineReaderTest, PassesOnReadErrors) {
  const Error bad = errors::New("bad sector");
  auto failing = NewBufferedReadLineReader(std::make_shared<chunkReader>("", 4, bad), 16);
  // The merge needs the next line of both inputs before it can choose, so the second input's error
  // comes out ahead of the "a" already read.
  auto r = NewInterleavingReadLineReader(linesOf("a\n"), failing);
  ReadLineResult res = r->ReadLine();
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(errors::Is(*res.err, bad));
  EXPECT_EQ(res.line, "");
}

class stringWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    // failAfter is the number of writes that succeed before all later ones fail; a negative value
    // never fails and leaves writes uncounted.
    if (failAfter >= 0 && writes++ >= failAfter) return {0, errors::New("pipe closed")};
    text.append(p);
    return {p.size(), std::nullopt};
  }
  std::string text;
  int failAfter = -1;
  int writes = 0;
};

TEST(CopyReadLineToWriterTest, WritesLinesWithLineFeeds) {
  stringWriter out;
  // The 40 L arrive as 16, 16 and 8 bytes with a line feed only after the last; "\r\n" becomes
  // "\n", and "last" gains a line feed the input lacks.
  auto in = linesOf("one\r\n" + std::string(40, 'L') + "\nlast", 16);
  ASSERT_TRUE(CopyReadLineToWriter(*in, out));
  EXPECT_EQ(out.text, "one\n" + std::string(40, 'L') + "\nlast\n");

  stringWriter broken;
  // Text and line feed are separate writes, so the second write, the feed after "a", is the one
  // that fails.
  broken.failAfter = 1;
  Status st = CopyReadLineToWriter(*linesOf("a\nb\n"), broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pipe closed");
  EXPECT_EQ(broken.text, "a");

  const Error bad = errors::New("bad sector");
  stringWriter sink;
  st = CopyReadLineToWriter(
      *NewBufferedReadLineReader(std::make_shared<chunkReader>("x\n", 4, bad), 16), sink);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), bad));
  EXPECT_EQ(sink.text, "x\n");
}

}  // namespace
}  // namespace halyard::util
