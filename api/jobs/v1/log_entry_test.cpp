/*
 * Checks the path from raw bytes to JSON one step at a time: splitting into lines, parsing the
 * stamp, filtering, keeping the latest entries, sorting and writing the record. The inputs sit on
 * the edges of those steps, such as a text of exactly 4096 bytes or a ring filled exactly to its
 * size.
 */
#include "api/jobs/v1/log_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "util/io.h"

namespace halyard::api::jobs::v1 {
namespace {

// Hands out a few bytes per read, so lines cross read boundaries.
class trickleReader final : public io::Reader {
 public:
  explicit trickleReader(std::string s) : s_(std::move(s)) {}
  io::IOResult Read(std::span<char> buf) override {
    if (at_ == s_.size()) return {0, io::ErrEOF};
    // Three bytes at most, so "one" and its line break arrive in different reads and EachLine has
    // to join them.
    const size_t n = std::min({buf.size(), s_.size() - at_, size_t{3}});
    s_.copy(buf.data(), n, at_);
    at_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

constexpr std::string_view kStamp = "2024/03/05 14:07:09.123400000";

TEST(ParseLine, ReadsTheStampAndCutsOnlyStampedText) {
  // Used three ways: stamped, it is cut to 4096 bytes plus the mark; its first 4096 bytes with a
  // stamp stay untouched; without a stamp the 5000 bytes stay whole.
  const std::string longText(5000, 'x');
  struct Case {
    std::string line;
    bool stamped;
    std::string data;
  } cases[] = {
      {"", false, ""},
      {"short line", false, "short line"},
      {std::string(kStamp), true, ""},
      {std::string(kStamp) + " ", true, ""},
      {std::string(kStamp) + "|after any separator", true, "after any separator"},
      {"2024/13/05 14:07:09.123400000 month thirteen", false, "2024/13/05 14:07:09.123400000 month thirteen"},
      {"2024-03-05 14:07:09.123400000 other layout", false, "2024-03-05 14:07:09.123400000 other layout"},
      {std::string(kStamp) + " " + longText, true, longText.substr(0, 4096) + " ..."},
      {std::string(kStamp) + " " + longText.substr(0, 4096), true, longText.substr(0, 4096)},
      {longText, false, longText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    auto [t, data] = ParseLine(c.line);
    EXPECT_EQ(t.has_value(), c.stamped);
    EXPECT_EQ(data, c.data);
  }
}

TEST(LogParser, DropsFlushLinesOnlyWhereItsFilterDoes) {
  const LogParser out{"stdout", &FilterReact};
  const LogParser err{"stderr", {}};
  // The two spaces before the line break still match the filter's pattern. Where no filter is set
  // they stay in the text, as only line breaks are stripped.
  const std::string flush = std::string(kStamp) + " _s_flushReact render-tree_1 @ 12.5  \n";
  EXPECT_FALSE(out.Parse(flush));
  auto shown = err.Parse(flush);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Source, "stderr");
  EXPECT_EQ(shown->Data, "_s_flushReact render-tree_1 @ 12.5  ");
  // The words after the number keep the pattern from reaching the end of the line, so the filter
  // lets it through. Both line breaks are removed.
  auto plain = out.Parse(std::string(kStamp) + " _s_flushReact but more after @ 1 words\n\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Data, "_s_flushReact but more after @ 1 words");
}

TEST(LogEntryRing, KeepsTheLatestInOrderAndEverythingWithoutBound) {
  // Size 0 has no bound, 1 and 2 overwrite old slots, 5 is filled exactly and 7 does not fill up.
  for (int64_t size : {0, 1, 2, 5, 7}) {
    SCOPED_TRACE(size);
    LogEntryRing ring(size);
    for (int i = 0; i < 5; i++) ring.Add(LogEntry{"stdout", std::nullopt, std::to_string(i)});
    std::vector<std::string> got;
    for (const LogEntry& e : ring.GetLogEntries()) got.push_back(e.Data);
    std::vector<std::string> want;
    // With size 2 the first entry kept is number 3, so 3 and 4 are wanted.
    const int first = size == 0 || size >= 5 ? 0 : static_cast<int>(5 - size);
    for (int i = first; i < 5; i++) want.push_back(std::to_string(i));
    EXPECT_EQ(got, want);
  }
}

TEST(LogEntry, SortsUnstampedLastAndWritesTheRecord) {
  // Borrows ParseLine to get a time point; the added text is thrown away.
  auto at = [](const char* s) { return ParseLine(std::string(s) + " x").first; };
  std::vector<LogEntry> entries = {
      {"stdout", std::nullopt, "<b>&"},
      {"stderr", at("2024/03/05 14:07:10.000000000"), "later"},
      {"stdout", at("2024/03/05 14:07:09.123400000"), "earlier"},
  };
  // The unstamped entry starts in front, so its place at the end comes from the sort.
  SortByTimestamp(entries);
  EXPECT_EQ(LogJSON(entries),
            R"({"entries":[{"source":"stdout","timestamp":"2024-03-05T14:07:09.1234Z","data":"earlier"},)"
            R"({"source":"stderr","timestamp":"2024-03-05T14:07:10Z","data":"later"},)"
            R"({"source":"stdout","timestamp":null,"data":"\u003cb\u003e\u0026"}]})");
}

TEST(EachLine, HandsOnEveryLineWithItsBreakAndAnUnendedLast) {
  // Covers an empty line, a carriage return that must survive and a last line without a break.
  trickleReader r("one\n\ntwo\r\nlast");
  std::vector<std::string> got;
  ASSERT_TRUE(EachLine(r, [&](std::string_view l) { got.emplace_back(l); }));
  EXPECT_THAT(got, ::testing::ElementsAre("one\n", "\n", "two\r\n", "last"));
}

}  // namespace
}  // namespace halyard::api::jobs::v1
