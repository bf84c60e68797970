/*
 * Feeds INI text to ReadIni and checks the three things that come out: the values stored in a test
 * record, the settings it did not know, and the status. The record gets the catalogue's defaults
 * before the text is read, so expected values may mix both. Unknown settings leave the status Ok,
 * while syntax and conversion errors fail it.
 */
#include "config/schema/reader.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_record_gen.h"

namespace halyard::config {
namespace {

using testrecord::Sections;
using ::testing::ElementsAre;

// One run's outcome; rec is filled even when status is an error, which the last test relies on.
struct Loaded {
  Sections rec;
  std::vector<UnknownSetting> unknown;
  std::vector<std::string> warnings;  // their texts
  Status status;
};

// The checks on a good status belong to the callers, as some of them want a failure. EXPECT is
// used here because ASSERT cannot stand in a function that returns a value.
Loaded read(std::string_view text) {
  Loaded l;
  EXPECT_TRUE(testrecord::ApplyCatalogueDefaults(l.rec).has_value());
  // The file name is just a label: no file is opened, and the name reappears at the head of syntax
  // errors.
  l.status = ReadIni(testrecord::SectionTable(), &l.rec, text, "test.gcfg", l.unknown);
  for (const UnknownSetting& u : l.unknown) l.warnings.push_back(u.Warning());
  return l;
}

TEST(ReadIniTest, ReadsValuesWithQuotesEscapesAndContinuations) {
  // The spellings differ on purpose: [server], DATADIR and preloadapps must match their settings
  // whatever the case. A backslash before the line end joins "/a" and "/b" with nothing between.
  Loaded l = read(
      "; a comment\n"
      "[server]\n"
      "  address = http://example.com:3939/  # trailing comment\n"
      "DATADIR = \"/srv/data dir\" ; quoted keeps blanks\n"
      "TempDir = /a\\\n/b\n"
      "preloadapps\n"
      "timeout = 1d12h\n"
      "port = 8080\n"
      "limit = 0x10\n"
      "ratio = 2.5\n");
  ASSERT_TRUE(l.status.has_value()) << l.status.error().Message();
  EXPECT_TRUE(l.warnings.empty());
  EXPECT_EQ(l.rec.Server.Address, "http://example.com:3939/");
  EXPECT_EQ(l.rec.Server.DataDir, "/srv/data dir");
  EXPECT_EQ(l.rec.Server.TempDir, "/a/b");
  // A key with no '=' is a blank value, which turns a bool on.
  EXPECT_TRUE(l.rec.Server.PreloadApps);
  // 1d12h is 24 + 12 = 36 hours, held in nanoseconds.
  EXPECT_EQ(l.rec.Server.Timeout.Get().ns, 36LL * 3600 * 1000000000LL);
  ASSERT_TRUE(l.rec.Server.Port.has_value());
  EXPECT_EQ(l.rec.Server.Port->Get(), 8080);
  EXPECT_EQ(l.rec.Server.Limit, 16);
  EXPECT_EQ(l.rec.Server.Ratio, 2.5);
}

TEST(ReadIniTest, QuotedEscapesAndLiteralQuote) {
  // Past the C++ escapes the reader sees "a\tb\n\"c\\" \"d. The quoted part closes after the
  // doubled backslash, the blank after it stays because more text follows, and \" outside quotes
  // stands for a plain quote.
  Loaded l = read("[Server]\nAddress = \"a\\tb\\n\\\"c\\\\\" \\\"d\n");
  ASSERT_TRUE(l.status.has_value()) << l.status.error().Message();
  EXPECT_EQ(l.rec.Server.Address, "a\tb\n\"c\\ \"d");
}

TEST(ReadIniTest, ListsAppendToDefaultsAndBlankEmpties) {
  Loaded l = read("[Server]\nTag = c\nTag = d\nExecutable = /usr/bin/R\nExecutable = /opt/R\n");
  ASSERT_TRUE(l.status.has_value());
  // "a" and "b" are the catalogue's defaults, and the text's values go after them. Executables
  // below ends up with the text's values alone.
  EXPECT_THAT(l.rec.Server.Tags, ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(l.rec.Server.Executables.Get(), ElementsAre("/usr/bin/R", "/opt/R"));

  // A blank value empties the list, defaults included, and later lines fill it again: a, b becomes
  // nothing, then z.
  Loaded cleared = read("[Server]\nTag\nTag = z\n");
  ASSERT_TRUE(cleared.status.has_value());
  EXPECT_THAT(cleared.rec.Server.Tags, ElementsAre("z"));
}

TEST(ReadIniTest, NamedEntriesStartFromTheTemplateWhereverItStands) {
  // GroupLimit stands in the template alone, so corp can get 7 from nowhere else. Filter stands in
  // both, and the result must be the template's (a) followed by the entry's (b), even when the
  // entry comes first in the text.
  const char* templateFirst =
      "[Default-LDAP]\nGroupLimit = 7\nFilter = (a)\n"
      "[LDAP \"corp\"]\nServerAddress = ldap.example.com\nFilter = (b)\n";
  const char* entryFirst =
      "[LDAP \"corp\"]\nServerAddress = ldap.example.com\nFilter = (b)\n"
      "[default-ldap]\nGroupLimit = 7\nFilter = (a)\n";
  for (const char* text : {templateFirst, entryFirst}) {
    SCOPED_TRACE(text);
    Loaded l = read(text);
    ASSERT_TRUE(l.status.has_value()) << l.status.error().Message();
    ASSERT_EQ(l.rec.LDAP.count("corp"), 1u);
    const auto& corp = l.rec.LDAP.at("corp");
    EXPECT_EQ(corp.ServerAddress, "ldap.example.com");
    EXPECT_EQ(corp.GroupLimit, 7);
    EXPECT_THAT(corp.Filters, ElementsAre("(a)", "(b)"));
  }
  // A header without a subsection makes an entry under the empty name, beside the named ones.
  Loaded unnamed = read("[Scheduler]\nMaxProcesses = 9\n[Scheduler \"python-api\"]\nMaxProcesses = 2\n");
  ASSERT_TRUE(unnamed.status.has_value());
  EXPECT_EQ(unnamed.rec.Scheduler.at("").MaxProcesses, 9);
  EXPECT_EQ(unnamed.rec.Scheduler.at("python-api").MaxProcesses, 2);
}

TEST(ReadIniTest, UnknownSettingsAreWarnings) {
  Loaded key = read("[Server]\nAdress = x\n[LDAP \"corp\"]\nNope = 1\n");
  ASSERT_TRUE(key.status.has_value());
  EXPECT_THAT(key.warnings,
              ElementsAre("can't store data at section \"Server\", variable \"Adress\"",
                          "can't store data at section \"LDAP\", subsection \"corp\", variable \"Nope\""));
  // The names come over as values, spelled as in the file.
  EXPECT_THAT(key.unknown, ElementsAre(UnknownSetting{"Server", std::nullopt, "Adress"},
                                       UnknownSetting{"LDAP", "corp", "Nope"}));

  // Header and key, once in each round.
  Loaded section = read("[Bogus]\nKey = 1\n");
  // The section itself is unknown, so the warnings for its key name the section and not the key.
  ASSERT_TRUE(section.status.has_value());
  EXPECT_EQ(section.warnings.size(), 4u);
  for (const auto& w : section.warnings) EXPECT_EQ(w, "can't store data at section \"Bogus\"");

  // Server is known but takes no subsection. Neither "x" nor Address shows up in the warnings, and
  // there are two of them where an unknown section gives four.
  Loaded sub = read("[Server \"x\"]\nAddress = y\n");
  ASSERT_TRUE(sub.status.has_value());
  EXPECT_THAT(sub.warnings, ElementsAre("can't store data at section \"Server\"",
                                        "can't store data at section \"Server\""));
  EXPECT_EQ(sub.unknown[0], (UnknownSetting{"Server", std::nullopt, std::nullopt}));
  // The heading is plural for several warnings and singular for one, as the next check shows.
  EXPECT_EQ(ReaderWarnings(sub.unknown).Message(),
            "warnings:\ncan't store data at section \"Server\"\ncan't store data at section \"Server\"");
  EXPECT_EQ(ReaderWarnings({UnknownSetting{"S", std::nullopt, "k"}}).Message(),
            "warning:\ncan't store data at section \"S\", variable \"k\"");
}

TEST(ReadIniTest, SyntaxAndConversionErrorsNameThePlace) {
  // Places are line:column, both counted from 1. In "Address x" the name fills columns 1 to 7 and
  // the blank is 8, so the x where '=' was due is at 2:9. The last three cases parse well but do
  // not convert, and their messages name the setting instead of a place.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Address = x\n", "test.gcfg:1:1: expected section header"},
      {"[Server]\nAddress x\n", "test.gcfg:2:9: expected '='"},
      {"[Server\n", "test.gcfg:1:8: expected subsection name or right bracket"},
      {"[Default_LDAP]\n", "test.gcfg:1:9: expected subsection name or right bracket"},
      {"[ 1x]\n", "test.gcfg:1:3: expected section name"},
      {"[LDAP \"\"]\n", "test.gcfg:1:9: empty subsection name"},
      {"[LDAP \"a\" b]\n", "test.gcfg:1:11: expected right bracket"},
      {"[Server] x\n", "test.gcfg:1:10: expected EOL, EOF, or comment"},
      {"[Server]\n=x\n", "test.gcfg:2:1: expected section header or variable declaration"},
      {"[Server]\nAddress = \"abc\n", "test.gcfg:2:15: string not terminated"},
      {"[Server]\nAddress = \"a\\qb\"\n", "test.gcfg:2:14: unknown escape sequence"},
      {"[Server]\nAddress = a\\b\n", "test.gcfg:2:13: unquoted '\\' must be followed by new line or double quote"},
      {"[Server]\nLimit = many\n", "failed to parse \"many\" as int at section \"Server\", variable \"Limit\""},
      {"[Server]\nAddress\n", "blank value not supported for type at section \"Server\", variable \"Address\""},
      {"[LDAP \"c\"]\nGroupLimit = 1x\n",
       "failed to parse \"1x\" as int: extra characters \"x\" at section \"LDAP\", subsection \"c\", variable \"GroupLimit\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Loaded l = read(text);
    ASSERT_FALSE(l.status.has_value());
    EXPECT_EQ(l.status.error().Message(), want);
  }
}

TEST(ReadIniTest, SkipsAByteOrderMarkAtTheStartOnly) {
  // The mark is the three bytes EF BB BF. In the second text below, the literal is split after it
  // because a hex escape takes as many hex digits as follow, and the A of Address would be one.
  Loaded l = read("\xEF\xBB\xBF[Server]\nAddress = bom\n");
  ASSERT_TRUE(l.status.has_value()) << l.status.error().Message();
  EXPECT_EQ(l.rec.Server.Address, "bom");

  // Anywhere else the mark is not blank space.
  Loaded later = read("[Server]\n\xEF\xBB\xBF" "Address = x\n");
  ASSERT_FALSE(later.status.has_value());
  EXPECT_EQ(later.status.error().Message(), "test.gcfg:2:1: expected section header or variable declaration");
}

// Present when the code under test runs under AddressSanitizer; the test's
// own code is compiled without it.
extern "C" void __asan_init() __attribute__((weak));

TEST(ReadIniTest, ManyKeyLinesUnderOneHeaderReadInLinearTime) {
  std::string text = "[LDAP \"corp\"]\n";
  const int lines = 1000000;
  // Alternates a value that is overwritten with a list that grows, so a slowdown in either kind of
  // store would show.
  for (int i = 0; i < lines; i++) text += i % 2 == 0 ? "GroupLimit = 1\n" : "Filter = (f)\n";
  auto start = std::chrono::steady_clock::now();
  Loaded l = read(text);
  // Building the text falls outside the measured span; applying the defaults falls inside it.
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(l.status.has_value()) << l.status.error().Message();
  // Half of the million lines are Filter, so 500,000 entries show that no line was dropped.
  EXPECT_EQ(l.rec.LDAP.at("corp").Filters.size(), static_cast<size_t>(lines / 2));
  // A quadratic scan takes hours here; the sanitizer build runs about ten
  // times slower.
  EXPECT_LT(took, std::chrono::seconds(&__asan_init != nullptr ? 60 : 5));
}

TEST(ReadIniTest, ValuesBeforeAFailureStay) {
  // Reading stops at the Limit line: Address, before it, is stored, while DataDir, after it, keeps
  // its catalogue default.
  Loaded l = read("[Server]\nAddress = kept\nLimit = bad\nDataDir = never\n");
  ASSERT_FALSE(l.status.has_value());
  EXPECT_EQ(l.rec.Server.Address, "kept");
  EXPECT_EQ(l.rec.Server.DataDir, "/var/lib/halyard-test");
}

}  // namespace
}  // namespace halyard::config
