#include "util/csv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halyard::util {
namespace {

using Record = std::vector<std::string>;

class textReader final : public io::Reader {
 public:
  explicit textReader(std::string t, size_t step = 5) : text_(std::move(t)), step_(step) {}
  io::IOResult Read(std::span<char> buf) override {
    if (pos_ == text_.size()) return {0, io::ErrEOF};
    size_t n = std::min({step_, buf.size(), text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(CSVWriterTest, QuotesOnlyWhereNeeded) {
  struct Case {
    Record in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a", "b c", ""}, "a,b c,\n"},
      {{"x,y", "say \"hi\"", "two\nlines", "cr\rhere"},
       "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\rhere\"\n"},
      {{" lead", "\ttab", "trail ", "\xc2\xa0nbsp"},
       "\" lead\",\"\ttab\",trail ,\"\xc2\xa0nbsp\"\n"},
      {{"\\.", "\\.x", "a\\."}, "\"\\.\",\\.x,a\\.\n"},
      {{}, "\n"},
      {{""}, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = FormatCSVRecord(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CSVWriterTest, SeparatorAndCRLFOptions) {
  std::string out;
  struct sink final : io::Writer {
    explicit sink(std::string& s) : s(s) {}
    io::IOResult Write(std::string_view p) override {
      s.append(p);
      return {p.size(), std::nullopt};
    }
    std::string& s;
  };
  CSVWriter w(std::make_shared<sink>(out));
  w.comma = ';';
  w.useCRLF = true;
  ASSERT_TRUE(w.WriteAll({{"a;b", "c,d", "e\r\nf", "g\nh"}, {"z"}}));
  EXPECT_EQ(out, "\"a;b\";c,d;\"e\r\nf\";\"g\r\nh\"\r\nz\r\n");

  EXPECT_EQ(*FormatCSVRecord({"x\xe2\x80\xa2y", "p"}, 0x2022), "\"x\xe2\x80\xa2y\"\xe2\x80\xa2p\n");
  for (uint32_t bad : {uint32_t{0}, uint32_t{'"'}, uint32_t{'\n'}, uint32_t{'\r'}, uint32_t{0xFFFD},
                       uint32_t{0xD800}, uint32_t{0x110000}}) {
    SCOPED_TRACE(bad);
    Result<std::string> r = FormatCSVRecord({"a"}, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrCSVInvalidDelim));
    EXPECT_EQ(r.error().Message(), "csv: invalid field or comment delimiter");
  }
}

TEST(CSVReaderTest, ReadsQuotedFieldsAndLineEnds) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<Record> want;
  };
  const std::vector<Case> cases = {
      {"simple", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"no final line end", "a,b", {{"a", "b"}}},
      {"CRLF and final CR", "a,b\r\nc,d\r", {{"a", "b"}, {"c", "d"}}},
      {"empty lines skipped", "\n\na\n\r\n\nb\n", {{"a"}, {"b"}}},
      {"empty fields", ",,\n", {{"", "", ""}}},
      {"quoted specials", "\"a,b\",\"say \"\"hi\"\"\",\"\"\n", {{"a,b", "say \"hi\"", ""}}},
      {"quoted line breaks",
       "\"two\nlines\",\"crlf\r\ninside\"\nnext,row\n",
       {{"two\nlines", "crlf\ninside"}, {"next", "row"}}},
      {"blank kept outside quotes", " a , b \n", {{" a ", " b "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSVReader r(std::make_shared<textReader>(c.in));
    auto got = r.ReadAll();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CSVReaderTest, ReportsParseErrorsWithPositions) {
  struct Case {
    std::string in;
    Error sentinel;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a,b\"c\n", ErrCSVBareQuote, "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"ok\nx,\"a\"b\n", ErrCSVQuote,
       "parse error on line 2, column 5: extraneous or missing \" in quoted-field"},
      {"\"open\nstill open", ErrCSVQuote,
       "record on line 1; parse error on line 2, column 11: extraneous or missing \" in "
       "quoted-field"},
      {"a,b\nc\n", ErrCSVFieldCount, "record on line 2: wrong number of fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    CSVReader r(std::make_shared<textReader>(c.in));
    auto got = r.ReadAll();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), c.sentinel));
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_NE(errors::As<CSVParseError>(got.error()), nullptr);
  }
}

TEST(CSVReaderTest, OptionsChangeWhatIsAccepted) {
  {
    SCOPED_TRACE("lazy quotes");
    CSVReader r(std::make_shared<textReader>("a\"b,\"c\"d\"\n"));
    r.lazyQuotes = true;
    auto got = r.ReadAll();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<Record>{{"a\"b", "c\"d"}}));
  }
  {
    SCOPED_TRACE("comments, separator, trimming, free field count");
    CSVReader r(std::make_shared<textReader>("# note\n  a;\t\"b\"\n#x;y\nc\n"));
    r.comma = ';';
    r.comment = '#';
    r.trimLeadingSpace = true;
    r.fieldsPerRecord = -1;
    auto got = r.ReadAll();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<Record>{{"a", "b"}, {"c"}}));
  }
  {
    SCOPED_TRACE("same rune for comma and comment");
    CSVReader r(std::make_shared<textReader>("a\n"));
    r.comment = ',';
    auto got = r.Read();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrCSVInvalidDelim));
  }
}

TEST(CSVTest, WrittenRecordsReadBackUnchanged) {
  const std::vector<Record> records = {
      {"plain", "", " spaced", "q\"uote", "multi\nline", "\\.", "comma,inside"},
      {"", "", "", "", "", "", ""},
  };
  std::string text;
  for (const Record& rec : records) text += *FormatCSVRecord(rec);
  CSVReader r(std::make_shared<textReader>(text, 3));
  auto got = r.ReadAll();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, records);
}

}  // namespace
}  // namespace halyard::util
