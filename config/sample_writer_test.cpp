/*
 * Exercises the sample writer against a small test schema: exact lines for defaults and changes,
 * the filtering options, and round trips in which the output is read into a fresh default record.
 * The round trips start from defaults on purpose, since a changed value that was wrongly commented
 * out would then come back as its default and fail the comparison. The duration format and the
 * option splitting are tested on their own at the end.
 */
#include "config/sample_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/schema/reader.h"
#include "config/test_record_gen.h"

namespace halyard::config {
namespace {

using testrecord::Sections;
using ::testing::HasSubstr;
using ::testing::Not;

Sections defaults() {
  Sections s;
  EXPECT_TRUE(testrecord::ApplyCatalogueDefaults(s).has_value());
  return s;
}

// The environment is fixed except for TMPDIR, so expected texts do not depend on the machine. A
// failed write is reported here and yields "", so the calling test can go on.
std::string write(const Sections& s, SampleOptions opt = {}) {
  // The defaults took TempDir from the environment; the writer must see the same.
  const char* tmp = std::getenv("TMPDIR");
  SampleEnvironment env{"Orvane Halyard v1.0", "node1", "/work", tmp != nullptr ? tmp : ""};
  auto text = WriteCanonical(testrecord::SectionTable(), &s, opt, env);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

TEST(SampleWriterTest, CommentsOutDefaultsAndWritesChanges) {
  Sections s = defaults();
  s.Server.Address = "https://halyard.example.com/";
  s.Server.Limit = 9;
  std::string text = write(s);
  EXPECT_THAT(text, HasSubstr("[Server]\n"));
  EXPECT_THAT(text, HasSubstr("\nAddress = \"https://halyard.example.com/\"\n"));
  EXPECT_THAT(text, HasSubstr("\n; DataDir = \"/var/lib/halyard-test\"\n"));
  EXPECT_THAT(text, HasSubstr("\n; Timeout = 15m\n"));
  EXPECT_THAT(text, HasSubstr("\nLimit = 9\n"));
  // The record holds the expanded directory; the writer recognises it and shows the variable
  // again.
  EXPECT_THAT(text, HasSubstr("\n; TempDir = \"$TMPDIR\"\n"));
  // Lists equal to their default: commented out, one line per element.
  EXPECT_THAT(text, HasSubstr("; Tag = \"a\"\n; Tag = \"b\"\n"));
  // An empty list: one commented-out line with the empty text.
  EXPECT_THAT(text, HasSubstr("; Executable = \"\"\n"));
  // Internal settings only on request.
  EXPECT_THAT(text, Not(HasSubstr("PreloadApps")));
  // The braces fill SampleOptions in order: modified, internal, document, sections. Here the last
  // two flags are on and nothing is filtered by default or name.
  EXPECT_THAT(write(s, {false, true, true, {}}), HasSubstr("; PreloadApps = true # (internal) Preload applications.\n"));
  // No LDAP entries: the template stands in as the entry "default".
  EXPECT_THAT(text, HasSubstr("[LDAP \"default\"]\n"));
}

TEST(SampleWriterTest, ModifiedLeavesOutDefaultsAndEmptySections) {
  Sections s = defaults();
  s.Server.Address = "x";
  std::string text = write(s, {true, false, false, {}});
  // The whole text is compared: every other section, the LDAP template included, had no lines left
  // and so lost its header. The final blank line closes the section.
  EXPECT_EQ(text, "[Server]\nAddress = \"x\"\n\n");
}

TEST(SampleWriterTest, ZeroValuesThatDifferFromTheirDefaultsSurviveAReadBack) {
  Sections s = defaults();
  // Each of these fields has a nonzero default, so a zero here is a real change that must be
  // written as an active line.
  s.Server.PreloadApps = false;
  s.Server.Timeout = Duration(halyard::Duration(std::chrono::nanoseconds(0)));
  s.Server.DataDir = "";
  s.Server.Limit = 0;
  s.Server.Ratio = 0;
  // Both modes matter: with `modified` a zero taken for a default would be left out, and without
  // it the line would be commented out. Either way the read would bring back the default.
  for (bool modified : {true, false}) {
    SCOPED_TRACE(modified);
    std::string text = write(s, {modified, true, false, {}});
    Sections back = defaults();
    std::vector<UnknownSetting> warnings;
    Status st = ReadIni(testrecord::SectionTable(), &back, text, "sample.gcfg", warnings);
    ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << text;
    EXPECT_FALSE(back.Server.PreloadApps) << text;
    EXPECT_EQ(back.Server.Timeout.Get().ns, 0) << text;
    EXPECT_EQ(back.Server.DataDir, "") << text;
    EXPECT_EQ(back.Server.Limit, 0) << text;
    EXPECT_EQ(back.Server.Ratio, 0) << text;
  }
  // Without a default text a zero value still counts as default.
  EXPECT_EQ(write(defaults(), {true, true, false, {}}), "");
}

TEST(SampleWriterTest, SectionListSelectsOrListsNames) {
  Sections s = defaults();
  s.LDAP["corp"].ServerAddress = "ldap.example.com";
  // An empty first name switches to listing. LDAP appears once, since the template is not listed
  // beside the named section.
  EXPECT_EQ(write(s, {false, false, false, {""}}), "[Server]\n[LDAP]\n[Scheduler]\n");
  std::string ldapOnly = write(s, {false, false, false, {"LDAP"}});
  EXPECT_THAT(ldapOnly, HasSubstr("[LDAP \"corp\"]\nServerAddress = \"ldap.example.com\"\n"));
  EXPECT_THAT(ldapOnly, Not(HasSubstr("[Server]")));
  // The entry "corp" exists, so the template entry "default" must not appear.
  EXPECT_THAT(ldapOnly, Not(HasSubstr("default")));
  // Section names are case-sensitive; a name that matches nothing gives an empty text, not an
  // error.
  EXPECT_EQ(write(s, {false, false, false, {"server"}}), "");
}

TEST(SampleWriterTest, OutputLoadsBack) {
  Sections s = defaults();
  // Quotes must be escaped, and the ";" and "#" inside them must not be read as the start of a
  // comment.
  s.Server.Address = "a \"quoted\" value; with # marks";
  s.Server.Tags = {"x", "y"};
  s.Server.Timeout = Duration(halyard::Duration(std::chrono::hours(36)));
  // The empty name is written as a bare [Scheduler] header and must return under the key "".
  s.Scheduler[""].MaxProcesses = 4;
  s.LDAP["corp"].GroupLimit = 2;
  std::string text = write(s, {false, true, true, {}});

  Sections back = defaults();
  back.Server.Tags.clear();  // the file lists every element
  std::vector<UnknownSetting> warnings;
  Status st = ReadIni(testrecord::SectionTable(), &back, text, "sample.gcfg", warnings);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << text;
  // No warnings means that the reader recognised every setting the writer produced, internal ones
  // and the LDAP template's included.
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(back.Server.Address, s.Server.Address);
  EXPECT_EQ(back.Server.Tags, s.Server.Tags);
  EXPECT_EQ(back.Server.Timeout.Get().ns, s.Server.Timeout.Get().ns);
  EXPECT_EQ(back.Scheduler.at("").MaxProcesses, 4);
  EXPECT_EQ(back.LDAP.at("corp").GroupLimit, 2);
}

TEST(DurationToConfigStringTest, UsesDaysAndCutsZeroUnits) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The pairs mark where the format changes: 24 hours stay "24h" but 25 become "1d1h", and one
  // minute is "60s" while 90 seconds are "1m30s". Zero units are cut at the end, as in "2h", but
  // kept in the middle, as in "2h0m1s".
  const std::vector<std::pair<halyard::Duration, std::string>> cases = {
      {halyard::Duration(0), "0"},          {hours(24), "24h"},
      {hours(25), "1d1h"},                  {hours(36), "1d12h"},
      {hours(24 * 90), "90d"},              {seconds(90), "1m30s"},
      {minutes(1), "60s"},                  {hours(2) + seconds(1), "2h0m1s"},
      {std::chrono::milliseconds(500), "500ms"}, {hours(2), "2h"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationToConfigString(d), want);
}

TEST(SplitOptionsTest, TrimsBlanksOnly) {
  EXPECT_EQ(SplitOptions(" modified , document"), (std::vector<std::string>{"modified", "document"}));
  EXPECT_EQ(SplitOptions("\tServer,\tHTTP \t"), (std::vector<std::string>{"Server", "HTTP"}));
  EXPECT_EQ(SplitOptions("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitOptions(""), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace halyard::config
