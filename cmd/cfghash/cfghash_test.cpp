/*
 * Runs the built cfghash program on small configuration files and compares its exit status,
 * standard output and standard error. Going through the binary covers flag parsing, reading,
 * redaction, merging and JSON writing in one path, as a user meets them. The tests write their
 * input into a temporary folder and pass it with -c. The last test takes its keys from the
 * settings tables instead of a fixed list, so a newly added encrypted setting is checked without
 * an edit here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/testing/program.h"
#include "config/record_gen.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"

namespace halyard::cfghash {
namespace {

using ::testing::HasSubstr;

cmdtest::ProgramRun cfghash(const std::vector<std::string>& args) {
  return cmdtest::RunProgram(CFGHASH_BINARY, args, "", {});
}

// A flag without a value and an empty string leave no list behind, so a file holding nothing else
// gives {}. Redaction looks at the whole key, section included: Monkeys.A is hidden because
// "Monkeys" contains "key", and Sec.Valid because it ends in "id", while Sec.ThingIDs stays
// readable because an "s" follows.
TEST(CfghashTest, FileTextsDigestToSortedRedactedJSON) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"[Sec]\nPath = /x\nHomeURL = y\n", R"({"Sec.HomeURL":["REDACTED"],"Sec.Path":["/x"]})"},
      {"[Sec]\nName = a\nName = \"b\"\n", R"({"Sec.Name":["a","b"]})"},
      {"[Sec \"one\"]\nName = a\n[Sec \"two\"]\nName = b\n", R"({"Sec.Name":["a","b"]})"},
      {"[Sec]\nName = \"\"\nFlag\nEmpty =\n", "{}"},
      {"[Sec]\nA = \"a;b\"\nB = a;b\n", R"({"Sec.A":["a;b"],"Sec.B":["a"]})"},
      {"[Sec]\nA = \"x\" \"y\"\n", R"({"Sec.A":["x\" \"y"]})"},
      {"[Sec]\nA = x\\\"y\n", R"({"Sec.A":["x\\\"y"]})"},
      {"[Sec]\nA = one \\\n two\r\n", R"({"Sec.A":["one \\\n two"]})"},
      {"Top = 1\n[Sec]\nA = 1\n", R"({"Sec.A":["1"]})"},
      {"[Sec]\nValid = 1\nThingIDs = 2\nclientid = 3\nAuthToken = 4\nAdminPassword = 5\nClientSecret = 6\n"
       "EncryptionKey = 7\nApiurl = 8\n",
       R"({"Sec.AdminPassword":["REDACTED"],"Sec.Apiurl":["REDACTED"],"Sec.AuthToken":["REDACTED"],)"
       R"("Sec.ClientSecret":["REDACTED"],"Sec.EncryptionKey":["REDACTED"],"Sec.ThingIDs":["2"],)"
       R"("Sec.Valid":["REDACTED"],"Sec.clientid":["REDACTED"]})"},
      {"[Monkeys]\nA = 1\n", R"({"Monkeys.A":["REDACTED"]})"},
      {"[Server]\nPort = 1\n[server]\nport = 2\n", R"({"Server.Port":["1"],"server.port":["2"]})"},
      {"[Sec]\nA = <&> \xE2\x80\xA8 \xFF\n", R"({"Sec.A":["\u003c\u0026\u003e \u2028 \ufffd"]})"},
      {"[Sec]\n\x01 junk ] A = 1\n", R"({"Sec.A":["1"]})"},
  };
  util::testing::TempDir dir;
  for (const Case& c : cases) {
    // Names the failing input, since the cases have no names of their own.
    SCOPED_TRACE(c.text);
    util::testing::WriteFile(dir / "site.gcfg", c.text);
    cmdtest::ProgramRun r = cfghash({"-c", dir / "site.gcfg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CfghashTest, LaterFilesReplaceWholeListsAndUnreadableFilesAreSkipped) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "a.gcfg", "[S]\nA = 1\nB = 1\n");
  util::testing::WriteFile(dir / "b.gcfg", "[S]\nA = 2\nA = 3\n");
  // The missing file stands between two good ones to show that reading goes on after it. S.A ends
  // as ["2","3"] and not ["1","2","3"], and S.B survives because b.gcfg does not mention it.
  cmdtest::ProgramRun merged = cfghash({"-c", dir / "a.gcfg", "-c", dir / "missing.gcfg", "-c", dir / "b.gcfg"});
  EXPECT_EQ(merged.status, 0);
  EXPECT_EQ(merged.out, "{\"S.A\":[\"2\",\"3\"],\"S.B\":[\"1\"]}\n");
  // Only parts of the report are compared, because the time and the source line in it change.
  EXPECT_THAT(merged.err, HasSubstr("main.cpp:"));
  EXPECT_THAT(merged.err, HasSubstr(": Could not read file: open " + (dir / "missing.gcfg") +
                                        ": no such file or directory\n"));

  cmdtest::ProgramRun none = cfghash({"-c", dir / "missing.gcfg"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{}\n");

  // The trailing word is a positional argument, which must neither fail the run nor be read as a
  // file.
  cmdtest::ProgramRun pretty = cfghash({"-p", "-c", dir / "a.gcfg", "ignored"});
  EXPECT_EQ(pretty.status, 0);
  EXPECT_EQ(pretty.out, "{\n    \"S.A\": [\n        \"1\"\n    ],\n    \"S.B\": [\n        \"1\"\n    ]\n}\n");

  // An undefined flag and a flag without its value are both usage errors with status 2, whereas
  // asking for help ends with 0.
  EXPECT_EQ(cfghash({"-x"}).status, 2);
  EXPECT_EQ(cfghash({"-c"}).status, 2);
  cmdtest::ProgramRun help = cfghash({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, HasSubstr("Paths to configuration files"));
}

// Every secret of the settings catalogue, written in a file, stays hidden.
TEST(CfghashTest, EverySecretSettingComesOutRedacted) {
  util::testing::TempDir dir;
  std::string text;
  std::vector<std::string> keys;
  for (const config::SectionInfo& section : config::SectionTable()) {
    if (section.kind == config::SectionKind::kTemplate) continue;
    std::string header = section.FileName();
    // A named section is written with a subsection, which the digest folds away, so the expected
    // key below leaves "entry" out.
    if (section.kind == config::SectionKind::kNamed) header += " \"entry\"";
    for (const config::KeyInfo& key : section.Keys()) {
      if (!key.ops->encrypted) continue;
      // The header is repeated for each key, so the file does not depend on the order in which the
      // tables list them.
      text += "[" + header + "]\n" + std::string(key.file) + " = plain-secret-value\n";
      keys.push_back(section.FileName() + "." + std::string(key.file));
    }
  }
  // Without one known key here, a table that yielded no encrypted settings would let the checks
  // below pass on nothing.
  ASSERT_THAT(keys, ::testing::Contains("Postgres.Password"));
  // Credentials of other kinds, caught by their names.
  for (const char* key : {"Server.EncryptionKey", "Server.PreviousEncryptionKey", "Postgres.URL"}) {
    std::string_view k(key);
    // Splits at the dot: "Postgres.URL" becomes the header [Postgres] and the line "URL =
    // plain-secret-value".
    text += "[" + std::string(k.substr(0, k.find('.'))) + "]\n" + std::string(k.substr(k.find('.') + 1)) +
            " = plain-secret-value\n";
    keys.emplace_back(key);
  }
  util::testing::WriteFile(dir / "secrets.gcfg", text);
  cmdtest::ProgramRun r = cfghash({"-c", dir / "secrets.gcfg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("plain-secret-value")));
  for (const std::string& key : keys) {
    EXPECT_THAT(r.out, HasSubstr("\"" + key + "\":[\"REDACTED\"]")) << key;
  }
}

}  // namespace
}  // namespace halyard::cfghash
