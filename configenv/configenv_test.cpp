/*
 * Checks how environment variables are laid over a configuration record that already holds
 * catalogue defaults and INI text. Each override test goes through applyEnv, which hands back the
 * record together with the status, so a test can look at the values and at the error. The cases
 * cover value conversion, the naming of entries in named sections, and the form used for an entry
 * with an empty name. The last test takes the map builder by itself, without a record.
 */
#include "configenv/configenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_record_gen.h"

namespace halyard::configenv {
namespace {

using config::testrecord::Sections;
using ::testing::ElementsAre;

struct Applied {
  Sections rec;
  Status status;
};

// Defaults go in first because list keys add to what is already there: the tags expected below
// begin with entries that neither the file nor the environment supplies. Reader warnings are
// collected and dropped.
Applied applyEnv(std::string_view file, const Environment& env) {
  Applied a;
  EXPECT_TRUE(config::testrecord::ApplyCatalogueDefaults(a.rec).has_value());
  std::vector<config::UnknownSetting> warnings;
  a.status = ReadWithMapInto(config::testrecord::SectionTable(), &a.rec, file, env, "HALYARD", warnings);
  return a;
}

// Variable names must match in capitals, so the mixed-case DataDir variable leaves the default
// standing. List values split at commas with nothing trimmed or removed: "d,, e" adds "d", "" and
// " e". The bool accepts surrounding spaces and mixed case, 0x10 reads as hexadecimal 16, and 90d
// becomes 90 * 24 = 2160 hours.
TEST(EnvOverridesTest, ReplacesScalarsAndExtendsLists) {
  Applied a = applyEnv("[Server]\nAddress = from-file\nTag = c\n",
                    {{"HALYARD_SERVER_ADDRESS", "from-env"},
                     {"HALYARD_Server_DataDir", "ignored: not capitals"},
                     {"HALYARD_SERVER_EXECUTABLE", "/usr/bin/R,/opt/R"},
                     {"HALYARD_SERVER_TAG", "d,, e"},
                     {"HALYARD_SERVER_PRELOADAPPS", " Yes "},
                     {"HALYARD_SERVER_LIMIT", "0x10"},
                     {"HALYARD_SERVER_TIMEOUT", "90d"}});
  ASSERT_TRUE(a.status.has_value()) << a.status.error().Message();
  EXPECT_EQ(a.rec.Server.Address, "from-env");
  EXPECT_EQ(a.rec.Server.DataDir, "/var/lib/halyard-test");
  EXPECT_THAT(a.rec.Server.Executables.Get(), ElementsAre("/usr/bin/R", "/opt/R"));
  EXPECT_THAT(a.rec.Server.Tags, ElementsAre("a", "b", "c", "d", "", " e"));
  EXPECT_TRUE(a.rec.Server.PreloadApps);
  EXPECT_EQ(a.rec.Server.Limit, 16);
  EXPECT_EQ(a.rec.Server.Timeout.String(), "2160h0m0s");
}

TEST(EnvOverridesTest, ConversionErrorsStopTheStep) {
  struct Case {
    Environment env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"HALYARD_SERVER_PRELOADAPPS", "enabled"}}, "failed to parse bool `enabled`"},
      {{{"HALYARD_SERVER_LIMIT", "010x"}}, "failed to parse \"010x\" as int: extra characters \"x\""},
      {{{"HALYARD_SERVER_LIMIT", "abc"}}, "failed to parse \"abc\" as int: invalid syntax"},
      {{{"HALYARD_SERVER_LIMIT", ""}}, "failed to parse \"\" as int: invalid syntax"},
      {{{"HALYARD_SERVER_LIMIT", "99999999999999999999"}},
       "failed to parse \"99999999999999999999\" as int: value out of range"},
      {{{"HALYARD_SERVER_RATIO", "half"}}, "failed to parse \"half\" as float64: invalid syntax"},
      {{{"HALYARD_SERVER_RATIO", "1e999"}}, "failed to parse \"1e999\" as float64: value out of range"},
      {{{"HALYARD_SERVER_PORT", "70000"}}, "70000 is not a valid port number"},
  };
  for (const Case& c : cases) {
    Applied a = applyEnv("", c.env);
    ASSERT_FALSE(a.status.has_value());
    EXPECT_EQ(a.status.error().Message(), c.want);
  }
  // A leading zero does not select octal: 010 is ten, not eight.
  EXPECT_EQ(applyEnv("", {{"HALYARD_SERVER_LIMIT", "010"}}).rec.Server.Limit, 10);
}

// Entry names keep their case, so Corp is a new entry beside corp. It is made after the template
// override has taken effect and therefore starts with 99, while corp was copied earlier and stays
// at 10.
TEST(EnvOverridesTest, NamedEntriesAreFoundOrMadeFromTheTemplate) {
  Applied a = applyEnv("[LDAP \"corp\"]\nServerAddress = file.example.com\n",
                    {{"HALYARD_LDAP_corp_SERVERADDRESS", "env.example.com"},
                     {"HALYARD_LDAP_Corp_SERVERADDRESS", "other.example.com"},
                     {"HALYARD_LDAP_a_GROUPLIMIT_GROUPLIMIT", "4"},
                     {"HALYARD_DEFAULT_LDAP_GROUPLIMIT", "99"},
                     {"HALYARD_LDAP_corp_NOSUCHKEY", "ignored"}});
  ASSERT_TRUE(a.status.has_value()) << a.status.error().Message();
  EXPECT_EQ(a.rec.LDAP.at("corp").ServerAddress, "env.example.com");
  // Entries read from the file keep what they copied from the template.
  EXPECT_EQ(a.rec.LDAP.at("corp").GroupLimit, 10);
  EXPECT_EQ(a.rec.LDAP.at("Corp").ServerAddress, "other.example.com");
  EXPECT_EQ(a.rec.LDAP.at("Corp").GroupLimit, 99);
  // The entry name is everything before the final key suffix.
  EXPECT_EQ(a.rec.LDAP.at("a_GROUPLIMIT").GroupLimit, 4);
  // The three are corp, Corp and a_GROUPLIMIT; the variable with an unknown key neither fails nor
  // creates an entry.
  EXPECT_EQ(a.rec.LDAP.size(), 3u);
}

// The short form without an entry name changes an existing unnamed entry but does not create one,
// so the section header in the file decides whether the value lands.
TEST(EnvOverridesTest, EmptyNamedEntryTakesTheShortForm) {
  Applied without = applyEnv("", {{"HALYARD_SCHEDULER_MAXPROCESSES", "7"}});
  ASSERT_TRUE(without.status.has_value());
  EXPECT_TRUE(without.rec.Scheduler.empty());

  Applied with = applyEnv("[Scheduler]\n", {{"HALYARD_SCHEDULER_MAXPROCESSES", "7"}});
  ASSERT_TRUE(with.status.has_value());
  EXPECT_EQ(with.rec.Scheduler.at("").MaxProcesses, 7);
}

TEST(EnvOverridesTest, MapFromEnvironSkipsMalformedAndKeepsLast) {
  Environment env = MapFromEnviron({"A=1", "B", "A=2=3", "C="});
  EXPECT_EQ(env.size(), 2u);
  EXPECT_EQ(env["A"], "2=3");
  EXPECT_EQ(env["C"], "");
}

}  // namespace
}  // namespace halyard::configenv
