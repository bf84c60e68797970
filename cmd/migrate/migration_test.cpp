/*
 * Checks, on hand-made values, what a copy between SQLite and PostgreSQL relies on: value
 * equality, row order, option and answer parsing, GUID conversion and statement sizing. The sort
 * test builds on the equality rules, as it sorts two dumps and then compares them position by
 * position. The GUID test picks the stored form through calls that take no object, so its
 * assertions depend on the order of those calls. The table test reads schema files below
 * HALYARD_SOURCE_ROOT, and the last test covers the flag listing that usage texts print.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>

#include "cmd/migrate/migration/common.h"
#include "cmd/migrate/migration/migrate.h"
#include "cmd/migrate/migration/verify.h"
#include "flag/cmdset.h"
#include "store/guid.h"
#include "store/table_set.h"

namespace halyard::migration {
namespace {

using store::SqlValue;
using namespace std::chrono_literals;

// Builds a time value from text, optionally with a fraction of a second. The stream parse ends at
// the whole seconds, so the fraction is picked up separately below.
SqlValue at(const char* when) {
  std::tm tm{};
  std::istringstream in(when);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  // timegm reads the fields as UTC, so the result does not depend on the time zone of the machine.
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm));
  const char* dot = strchr(when, '.');
  // The fraction must be a single digit counting tenths: ".9" gives 9 * 100 = 900 ms.
  if (dot) t += std::chrono::milliseconds(std::atoi(dot + 1) * 100);
  return SqlValue::Time(t);
}

// Two rules are easy to break here. Times are cut to the second, not compared with a tolerance:
// 00.1 and 00.9 match although 0.8 s apart, while 00.9 and 01.1 differ at 0.2 s. And the side
// matters: SQLite bytes match PostgreSQL text of the same content, but SQLite text does not match
// PostgreSQL bytes.
TEST(MigrationEquals, FollowsTheComparisonRulesWhicheverSideIsSQLite) {
  struct Case {
    const char* name;
    SqlValue sqlite;
    SqlValue postgres;
    bool equal;
  } cases[] = {
      {"float and numeric text", SqlValue::Float(1.5), SqlValue::Text("1.50"), true},
      {"float and other text", SqlValue::Float(1.5), SqlValue::Text("abc"), false},
      {"times in one second", at("2026-01-02 10:00:00.1"), at("2026-01-02 10:00:00.9"), true},
      {"times across a second", at("2026-01-02 10:00:00.9"), at("2026-01-02 10:00:01.1"), false},
      {"bytes TRUE and true", SqlValue::Blob("TRUE"), SqlValue::Bool(true), true},
      {"bytes 1 and true", SqlValue::Blob("1"), SqlValue::Bool(true), false},
      {"JSON in another key order", SqlValue::Text(R"({"a": 1, "b": [1, 2]})"), SqlValue::Text(R"({"b":[1,2],"a":1})"),
       true},
      {"JSON numbers 1 and 1.0", SqlValue::Text("1"), SqlValue::Text("1.0"), true},
      {"JSON arrays in another order", SqlValue::Text("[1,2]"), SqlValue::Text("[2,1]"), false},
      {"bytes and text", SqlValue::Blob("plain"), SqlValue::Text("plain"), true},
      {"text and bytes that are no JSON", SqlValue::Text("plain"), SqlValue::Blob("plain"), false},
      {"integer and its digits", SqlValue::Int(7), SqlValue::Text("7"), false},
      {"null and null", SqlValue::Null(), SqlValue::Null(), true},
      {"null and empty text", SqlValue::Null(), SqlValue::Text(""), false},
      {"equal integers", SqlValue::Int(42), SqlValue::Int(42), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The SQLite value is the source toward PostgreSQL and the target back.
    EXPECT_EQ(equals(c.sqlite, c.postgres, false), c.equal);
    // Operands and flag are swapped together, so the flag tells which operand came from SQLite and
    // the verdict must not change.
    EXPECT_EQ(equals(c.postgres, c.sqlite, true), c.equal);
  }
}

// A dump of rows over columns given in name order.
Dump dump(std::vector<std::string> columns, std::vector<std::vector<SqlValue>> rows) {
  return Dump{std::move(columns), std::move(rows)};
}

// Two dumps can only be compared row by row if sorting puts matching rows at the same index on
// both sides, even where the databases hold a value in different types.
TEST(MigrationSort, PairsEqualRowsWhateverOrderTheyCameIn) {
  // By integer id.
  Dump a = dump({"id"}, {{SqlValue::Int(3)}, {SqlValue::Int(1)}, {SqlValue::Int(2)}});
  sortDump(a);
  EXPECT_EQ(a.rows[0][0].AsInt(), 1);
  EXPECT_EQ(a.rows[2][0].AsInt(), 3);

  // Without ids, by every column: rows that tie on their integers and texts
  // still pair by their float, time and bytes, also when one side keeps a
  // float as numeric text.
  auto make = [](bool asText) {
    Dump d = dump({"at", "group_id", "raw", "score"}, {});
    // Rows go in as 2, 0, 1, so an unsorted dump cannot pass by luck.
    for (int i : {2, 0, 1}) {
      // Row 0 has the earlier time. Rows 1 and 2 tie on time and group_id, leaving raw ("b", "c")
      // and score to order them. For row 2 the score is the float 2.5 or the text "2.50".
      d.rows.push_back({at(i == 0 ? "2026-01-01 00:00:00" : "2026-01-01 00:00:05"), SqlValue::Int(1),
                        SqlValue::Blob(std::string(1, static_cast<char>('a' + i))),
                        asText ? SqlValue::Text(std::to_string(i) + ".50") : SqlValue::Float(i + 0.5)});
    }
    return d;
  };
  Dump sqlite = make(false);
  Dump postgres = make(true);
  // The SQLite side stays 2, 0, 1 while this side becomes 1, 0, 2.
  std::swap(postgres.rows[0], postgres.rows[2]);
  sortDump(sqlite);
  sortDump(postgres);
  for (size_t i = 0; i < sqlite.rows.size(); i++) {
    SCOPED_TRACE(i);
    for (size_t c = 0; c < sqlite.columns.size(); c++) {
      // Uses equals rather than identity because the score cells differ in type: 1.5 has to pair
      // with "1.50".
      EXPECT_TRUE(equals(sqlite.rows[i][c], postgres.rows[i][c], false)) << sqlite.columns[c];
    }
  }
  // Nulls first.
  Dump n = dump({"x"}, {{SqlValue::Int(1)}, {SqlValue::Null()}});
  sortDump(n);
  EXPECT_TRUE(n.rows[0][0].IsNull());
}

// Database names are trimmed and lower-cased before the lookup, which is why "MySQL" is reported
// as mysql. "sqlite" becomes sqlite3 before the two names are compared, so "sqlite" and "sqlite3"
// count as the same database.
TEST(MigrationOptions, TargetsDataKindsAndAnswers) {
  struct Target {
    const char* from;
    const char* to;
    const char* want;  // "from>to" or the error
  } targets[] = {
      {" SQLite3 ", "postgres", "sqlite3>postgres"},
      {"postgres", "sqlite", "postgres>sqlite3"},
      {"postgresql", "sqlite", "Invalid 'from': Unknown database: postgresql"},
      {"sqlite", "MySQL", "Invalid 'to': Unknown database: mysql"},
      {"sqlite", "sqlite3", "The 'from' and 'to' arguments must not match"},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.from);
    auto r = ValidateDatabaseTargets(t.from, t.to);
    // Folds both outcomes into one string, so a single column of the table can hold either the
    // resolved pair or the error text.
    EXPECT_EQ(r ? r->first + ">" + r->second : r.error().Message(), t.want);
  }
  for (const char* ok : {"core", "instrumentation", "all"}) EXPECT_TRUE(ValidateDataType(ok)) << ok;
  // Unlike database names, data types are matched with their case.
  EXPECT_EQ(ValidateDataType("Core").error().Message(), "data type 'Core' not recognized");

  struct Answer {
    std::string in;
    bool accepted;
  } answers[] = {{"y\n", true}, {"  YES \n", true}, {"Yes\nmore", true}, {"\n", false},
                 {"n\n", false}, {"yep\n", false},  {"yes", false},       {"", false}};
  // Only the first line counts, and it needs its newline: "Yes\nmore" is accepted, but "yes" cut
  // off by the end of input is not.
  for (const auto& a : answers) {
    SCOPED_TRACE(a.in);
    io::StringReader in(a.in);
    io::StringWriter out;
    auto yes = AskForConfirmation("Do you wish to continue?", in, out);
    // Even empty input has to give an answer, namely no, and not an error.
    ASSERT_TRUE(yes);
    EXPECT_EQ(*yes, a.accepted);
    // The exact match also proves that an unknown answer such as "yep" does not bring the question
    // up again.
    EXPECT_EQ(out.out, "Do you wish to continue? [y/N]: ");
  }
}

// A column qualifies by the lower-case name guid or the ending _guid; the letters appearing
// elsewhere, as in guid_list, are not enough.
TEST(MigrationGUIDs, OnlyGUIDColumnsAreConvertedAndBadOnesRefused) {
  for (const char* yes : {"guid", "app_guid", "user_guid"}) EXPECT_TRUE(isGUIDColumn(yes)) << yes;
  for (const char* no : {"GUID", "guid_list", "App_GUID", "guidance"}) EXPECT_FALSE(isGUIDColumn(no)) << no;
  // The forced form decides what the conversion produces: text here, 16 raw bytes after
  // ForceBinaryGUID below.
  store::ForceTextGUID();
  // The length is given because the value contains zero bytes; without it the string would end
  // after the first four.
  const std::string bytes("\x5b\x1a\x0c\x2e\x00\x00\x40\x00\x80\x00\x00\x00\x00\x00\x00\x01", 16);
  bool failed = false;
  auto text = GUIDDatabaseValue(SqlValue::Blob(bytes), failed);
  ASSERT_TRUE(text) << text.error().Message();
  // The bytes appear in their stored order, with no swapping inside the groups: 5b 1a 0c 2e
  // becomes 5b1a0c2e.
  EXPECT_EQ(text->AsText(), "5b1a0c2e-0000-4000-8000-000000000001");
  store::ForceBinaryGUID();
  auto back = GUIDDatabaseValue(SqlValue::Text("5b1a0c2e-0000-4000-8000-000000000001"), failed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AsText(), bytes);
  // Malformed text must both return an error and raise the flag.
  EXPECT_FALSE(GUIDDatabaseValue(SqlValue::Text("not-a-guid"), failed));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(GUIDDatabaseValue(SqlValue::Int(3), failed));
}

// With 3 columns the cap of 500 rows decides, since 1500 parameters are far below the limit. With
// 200 columns the parameters decide: at most 163 rows fit, using 32600. A row too wide for the
// limit still gives 1, never 0.
TEST(MigrationStatements, StayUnderTheParameterLimits) {
  EXPECT_EQ(rowsPerStatement(3), 500u);
  EXPECT_LE(rowsPerStatement(200) * 200, 32766u);
  EXPECT_EQ(rowsPerStatement(40000), 1u);
}

// Every table the copy walks exists in both schemas the server installs.
TEST(MigrationTables, EveryTableOfBothSetsIsInBothCanonicalSchemas) {
  for (const store::TableSet* set : {&store::CoreDB, &store::InstrumentationDB}) {
    for (const char* suffix : {"lite", "pg"}) {
      const std::string file = std::string(HALYARD_SOURCE_ROOT) + "/share/db/" + set->Name() + "/halyarddb." + suffix +
                               ".sql";
      std::ifstream in(file);
      ASSERT_TRUE(in) << file;
      std::stringstream text;
      text << in.rdbuf();
      const std::string sql = text.str();
      std::set<std::string> created;
      // The raw string needs its own delimiter because the pattern contains a parenthesis followed
      // by a quote. Group 1 is the optional clause, so the table name is group 2.
      const std::regex create(R"re(CREATE TABLE (IF NOT EXISTS )?"?([a-z_0-9]+)"?)re", std::regex::icase);
      // The iterator refers to both sql and create, so both must be named objects that outlive the
      // loop.
      for (auto it = std::sregex_iterator(sql.begin(), sql.end(), create); it != std::sregex_iterator(); ++it) {
        created.insert((*it)[2].str());
      }
      // The check runs one way: a table in the schema that the set does not list passes.
      for (const auto& table : set->TableNames()) EXPECT_TRUE(created.contains(table)) << table << " in " << file;
    }
  }
}

// "from" is passed as a hidden name: it is still parsed into its variable but is absent from the
// listing.
TEST(CmdSetTest, ListsWhatIsNotHiddenWithTheValuesParsedSoFar) {
  flag::CmdSet set("migrate db", flag::ErrorHandling::kContinueOnError, {"from"});
  std::string data, from;
  bool verify = false;
  set.StringVar(&data, "data", "all", "Data to migrate.");
  set.StringVar(&from, "from", "sqlite", "Source.");
  set.BoolVar(&verify, "verify", false, "Verify only.");
  ASSERT_TRUE(set.Flags().Parse({"-data", "core", "-verify", "-from", "postgres"}));
  EXPECT_EQ(from, "postgres");
  // The listing shows the variables' current values, not the registered ones: data was registered
  // with "all" but appears as "core" once parsed.
  EXPECT_EQ(set.DefaultsIgnoringHidden(),
            "  -data string\n    \tData to migrate. (default \"core\")\n  -verify\n    \tVerify only. (default true)\n");
}

}  // namespace
}  // namespace halyard::migration
