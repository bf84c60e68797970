/*
 * Checks the query helpers against tables of input and expected output, and TotalCount against an
 * opened store. The language table runs its lines through both TokenizeQuery and ParseQuery, so a
 * failure shows whether splitting or filter recognition went wrong, while the value table tests
 * the CSV step alone. The pure functions use TEST; TotalCountTest is a TEST_P suite and depends on
 * the instantiation at the end.
 */
#include "search/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/testing/backend.h"

namespace halyard::search {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<std::string> kContentKeys = {"bookmarked", "image", "locked",    "owner", "package", "published",
                                               "python",     "r",     "scheduled", "tag",   "type"};

// A filter as "[-]key=v1|v2".
std::string Show(const store::filter::EntityFilter& f) {
  // std::get throws if an element isn't a string; ParseQuery puts in nothing else.
  std::string out = (f.Negate ? "-" : "") + f.Field + "=";
  for (size_t i = 0; i < f.Elements.size(); ++i) {
    if (i > 0) out += "|";
    out += std::get<std::string>(f.Elements[i]);
  }
  return out;
}

// Some rows pin down which step handles a character. In tag\:x the backslash hides the colon from
// the tokenizer, yet ParseQuery still finds it and makes a filter. tag:"a\"\"b" loses its
// backslashes to the tokenizer, and the CSV reader then turns the doubled quote into one, giving
// a"b. tag:a"b gets a closing quote, fails the CSV rules and leaves neither filter nor keyword.
TEST(QueryLanguageTest, TokensKeywordsAndFiltersOfTheTable) {
  struct Case {
    std::string query;
    std::vector<std::string> tokens;
    std::vector<std::string> keywords;
    std::vector<std::string> filters;
  } cases[] = {
      {"sales report", {"sales", "report"}, {"sales", "report"}, {}},
      {"\"sales report\" q3", {"sales report", "q3"}, {"sales report", "q3"}, {}},
      {"tag:finance,\"data science\" owner:@me",
       {"tag:finance,\"data science\"", "owner:@me"},
       {},
       {"tag=data science|finance", "owner=@me"}},
      {"tag:\"a b\",c x", {"tag:\"a b\",c", "x"}, {"x"}, {"tag=a b|c"}},
      {"tag:\"a b\"x", {"tag:\"a b\"", "x"}, {"x"}, {"tag=a b"}},
      {"-type:app", {"-type:app"}, {}, {"-type=app"}},
      {"is:locked", {"is:locked"}, {}, {"locked=true"}},
      {"not:bookmarked", {"not:bookmarked"}, {}, {"bookmarked=false"}},
      {"-is:published", {"-is:published"}, {}, {"-published=true"}},
      {"Tag:Finance", {"Tag:Finance"}, {}, {"tag=Finance"}},
      {"foo:bar", {"foo:bar"}, {"foo:bar"}, {}},
      {"12:\"a b\"", {"12:a b"}, {"12:a b"}, {}},
      {"a\\ b", {"a b"}, {"a b"}, {}},
      {"tag\\:x", {"tag:x"}, {}, {"tag=x"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}, {"say", "\"hi\""}, {}},
      {"abc\"def ghi\"", {"abc\"def", "ghi\""}, {"abc\"def", "ghi\""}, {}},
      {"\"tag:x\"", {"tag:x"}, {}, {"tag=x"}},
      {"\"\"", {""}, {""}, {}},
      {"\"unterminated phrase", {"unterminated phrase"}, {"unterminated phrase"}, {}},
      {"tag:\"unterminated", {"tag:\"unterminated\""}, {}, {"tag=unterminated"}},
      {"tag:a\"b", {"tag:a\"b\""}, {}, {}},
      {"tag:\"a\"\"b\"", {"tag:\"a\"", "b"}, {"b"}, {"tag=a"}},
      {"tag:\"a\\\"\\\"b\"", {"tag:\"a\"\"b\""}, {}, {"tag=a\"b"}},
      {"", {}, {}, {}},
      {" \t\n ", {}, {}, {}},
  };
  // Values come out sorted, so the expected filter has data science before finance although the
  // query has them the other way round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(TokenizeQuery(c.query), c.tokens);
    ParsedQuery q = ParseQuery(c.query, kContentKeys);
    EXPECT_EQ(q.Keywords, c.keywords);
    std::vector<std::string> filters;
    for (const auto& f : q.Filters) filters.push_back(Show(f));
    EXPECT_EQ(filters, c.filters);
  }
}

// An invalid byte becomes U+FFFD, a no-break space separates as a blank does, and a NUL is an
// ordinary character.
TEST(QueryLanguageTest, OddInputStillTokenizes) {
  EXPECT_THAT(TokenizeQuery("a\\"), ElementsAre("a"));
  EXPECT_THAT(TokenizeQuery("1\"a b\""), ElementsAre("1a b"));
  EXPECT_THAT(TokenizeQuery("x\xffy"), ElementsAre("x\xef\xbf\xbdy"));
  // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
  EXPECT_THAT(TokenizeQuery("a\xc2\xa0"
                            "b"),
              ElementsAre("a", "b"));
  // The explicit length keeps the text after the NUL, where a plain C string would end.
  EXPECT_THAT(TokenizeQuery(std::string("a\0b", 3)), ElementsAre(std::string("a\0b", 3)));
  std::string big(64 * 1024, 'z');
  EXPECT_THAT(TokenizeQuery(big + " " + big), ElementsAre(big, big));
  // "tag:" has no values and vanishes, "owner:," has two empty fields that merge into one, and
  // type:"" has a single empty field.
  ParsedQuery q = ParseQuery("tag: owner:, type:\"\"", kContentKeys);
  EXPECT_THAT(q.Keywords, IsEmpty());
  ASSERT_EQ(q.Filters.size(), 2u);
  EXPECT_EQ(Show(q.Filters[0]), "owner=");
  EXPECT_EQ(Show(q.Filters[1]), "type=");
}

// Blanks around a comma belong to the value. Two records of equal length merge into one list, but
// a,b followed by a lone c is malformed and yields nothing.
TEST(QueryLanguageTest, FilterValuesFollowTheCsvRules) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {"finance,\"data science\",finance", {"data science", "finance"}},
      {"a,,b", {"", "a", "b"}},
      {" a, b", {" a", " b"}},
      {"\"x\"\"y\"", {"x\"y"}},
      {"\"a,b\"", {"a,b"}},
      {"a\"b", {}},
      {"\"a\"b", {}},
      {"\"open", {}},
      {"a,b\nc,d", {"a", "b", "c", "d"}},
      {"a,b\nc", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseFilterValues(c.value), c.want);
  }
}

// One leading dash is the negation, so --x still searches for -x. Mixed case such as tRUE is not a
// boolean.
TEST(QueryLanguageTest, KeywordsEscapeForLikeAndBooleansAreExact) {
  EXPECT_EQ(ProcessKeyword("-50%_off"), (std::pair<std::string, std::string>{"50\\%\\_off", "NOT "}));
  EXPECT_EQ(ProcessKeyword("a\\b"), (std::pair<std::string, std::string>{"a\\\\b", ""}));
  EXPECT_EQ(ProcessKeyword("--x"), (std::pair<std::string, std::string>{"-x", "NOT "}));
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(BoolValue(t), true) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(BoolValue(f), false) << f;
  for (std::string n : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(BoolValue(n), std::nullopt) << n;
}

// Page -3 with size 0 falls back to page 1 of 20, offset 0. The largest page number times 500
// would overflow, so the offset stops at INT64_MAX.
TEST(QueryLanguageTest, PageWindowDefaultsAndArguments) {
  struct Case {
    int64_t page, size, wantSize, wantOffset;
  } cases[] = {
      {-3, 0, 20, 0},
      {3, 50, 50, 100},
      {1, 1, 1, 0},
      {INT64_MAX, 500, 500, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::string q = "SELECT 1";
    // One argument is there beforehand, to show that size and offset land behind it at positions 1
    // and 2.
    std::vector<store::SqlValue> args{store::SqlValue::Text("x")};
    Paginator{}.Paginate(c.page, c.size, q, args);
    EXPECT_EQ(q, "SELECT 1 LIMIT ? OFFSET ?");
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1].AsInt(), c.wantSize);
    EXPECT_EQ(args[2].AsInt(), c.wantOffset);
  }
}

class TotalCountTest : public store::testing::BackendTest {};

// Of the rows t0, t1 and t2 the condition leaves out t1, so the count is 2.
TEST_P(TotalCountTest, CountsTheRowsOfTheStatementBeforePaging) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->Exec(store->Rebind("INSERT INTO tags (name) VALUES (?)"), "t" + std::to_string(i)));
  }
  EXPECT_EQ(
      store::testing::ValueOf(TotalCount(*store, "SELECT id FROM tags WHERE name != ?", {store::SqlValue::Text("t1")})),
      2);
  // A statement that fails must come back as an error, not as a count of 0.
  auto bad = TotalCount(*store, "SELECT nothing FROM missing_table", {});
  EXPECT_FALSE(bad);
}

HALYARD_INSTANTIATE_BACKENDS(TotalCountTest);

}  // namespace
}  // namespace halyard::search
