/*
 * Checks how a render's metadata file is turned into an OutputMetadata, in three layers. The
 * decoding tests feed JSON text straight to UnmarshalOutputMetadata, the padding test calls
 * padBase64 alone, and the fixture tests use a real directory tree with links in it. Within the
 * fixture, attachment names go first to resolveAttachments by themselves and then through
 * NewOutputMetadata, which combines decoding, padding and resolving. The last test swaps the
 * process-wide osOpen hook, so it has to put the old one back before it can return.
 */
#include "reports/output_metadata.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "reports/internal/output_metadata.h"
#include "util/file_info.h"
#include "util/testing/fs.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;

TEST(OutputMetadataDecoding, FollowsTheVersionAndTheKeyRules) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> wantErr;  // a part of the message
    int64_t wantVersion = 0;
    std::string wantSubject;
    size_t wantEmails = 0;
    bool wantCustom = false;
  };
  // Only the integer 2 switches to the entries: "2", 2.5 and 3 all decode as version 0, where
  // "emails" is ignored and the version-1 keys count. In version 2 the subject at the top is
  // ignored in turn, and a file with no entries is not custom.
  const std::vector<Case> cases = {
      {"empty object", "{}", std::nullopt, 0, "", 0, false},
      {"version 1", R"({"hlx_email_subject":"Weekly","hlx_email_suppress_report_attachment":true})", std::nullopt, 0,
       "Weekly", 0, true},
      {"version 2 ignores version-1 keys",
       R"({"hlx_email_version":2,"hlx_email_subject":"ignored","emails":[{"subject":"a"},{"Subject":"b"}]})",
       std::nullopt, 2, "", 2, true},
      {"version 2 without mails", R"({"hlx_email_version":2})", std::nullopt, 2, "", 0, false},
      {"version as text", R"({"hlx_email_version":"2","emails":[{}],"hlx_email_subject":"s"})", std::nullopt, 0, "s",
       0, true},
      {"version 3", R"({"hlx_email_version":3,"emails":[{}]})", std::nullopt, 0, "", 0, false},
      {"version with a fraction", R"({"hlx_email_version":2.5,"emails":[{}]})", std::nullopt, 0, "", 0, false},
      {"top-level keys are exact", R"({"HLX_EMAIL_SUBJECT":"no"})", std::nullopt, 0, "", 0, false},
      {"null keeps the default", R"({"hlx_email_subject":null,"hlx_email_images":null})", std::nullopt, 0, "", 0,
       false},
      {"flag as text", R"({"hlx_email_suppress_scheduled":"true"})", "cannot unmarshal string", 0, "", 0, false},
      {"subject as number", R"({"hlx_email_subject":3})", "cannot unmarshal number", 0, "", 0, false},
      {"attachment not text", R"({"hlx_email_attachments":[1]})", "cannot unmarshal number", 0, "", 0, false},
      {"entry id as text", R"({"hlx_email_version":2,"emails":[{"email_id":"1"}]})", "cannot unmarshal string", 0,
       "", 0, false},
      {"array document", "[]", "cannot unmarshal array", 0, "", 0, false},
      {"invalid JSON", "{", "parse error", 0, "", 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = UnmarshalOutputMetadata(tc.json);
    // An expected failure is matched by a part of its message, so text around that part may
    // change. The loop then moves on, because a failed result has no record to compare.
    if (tc.wantErr) {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().Message().find(*tc.wantErr), std::string::npos) << m.error().Message();
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->HlxEmailVersion, tc.wantVersion);
    EXPECT_EQ(m->HlxEmailSubject, tc.wantSubject);
    EXPECT_EQ(m->Emails.size(), tc.wantEmails);
    EXPECT_EQ(m->IsCustomEmail(), tc.wantCustom);
  }
}

// The first entry spells its keys in mixed case and leaves out the send flag, so it covers both
// the key matching and the default. The other three entries give the flag as false, true and null.
TEST(OutputMetadataDecoding, EntriesMatchKeysWithoutCaseAndAttachByDefault) {
  auto m = UnmarshalOutputMetadata(
      R"({"hlx_email_version":2,"emails":[
          {"EMAIL_ID":7,"Body_Text":"t","images":{"logo":"abc"},"suppress_scheduled":true},
          {"send_report_as_attachment":false},
          {"send_report_as_attachment":true},
          {"send_report_as_attachment":null}]})");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Emails.size(), 4u);
  EXPECT_EQ(m->Emails[0].EmailID, 7);
  EXPECT_EQ(m->Emails[0].BodyText, "t");
  EXPECT_EQ(m->Emails[0].Images.at("logo"), "abc");
  EXPECT_TRUE(m->Emails[0].SuppressScheduled);
  // True attaches, false does not, absent and null attach.
  EXPECT_TRUE(m->Emails[0].SendReportAsAttachment);
  EXPECT_FALSE(m->Emails[1].SendReportAsAttachment);
  EXPECT_TRUE(m->Emails[2].SendReportAsAttachment);
  EXPECT_TRUE(m->Emails[3].SendReportAsAttachment);
}

// Padding depends on the length modulo 4 and not on the content: 5 characters leave 1 and gain
// three signs, 6 leave 2 and gain two, 7 leave 3 and gain one. Lengths 0 and 4 stay as they are.
TEST(OutputMetadataImages, PaddingFollowsTheLength) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""}, {"abcd", "abcd"}, {"abcde", "abcde==="}, {"abcdef", "abcdef=="},
                                         {"abcdefg", "abcdefg="}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(padBase64(c.in), c.want);
  }
}

// Lays out an output directory with two ordinary files, next to a file outside it that only links
// and parent steps can reach. One link points at that outside file and the other at the directory
// holding it, so both a linked last element and a linked parent are covered.
class OutputMetadataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories come first: an ofstream does not create missing parents and would fail
    // without a word.
    fs::create_directories(out_ + "/figures");
    std::ofstream(out_ + "/report.csv") << "a\n";
    std::ofstream(out_ + "/figures/plot.png") << "png";
    std::ofstream(tmp_ / "secret") << "server only";
    fs::create_symlink(tmp_ / "secret", out_ + "/link.txt");
    fs::create_symlink(tmp_.path(), out_ + "/linkdir");
  }
  void write(const std::string& json) { std::ofstream(out_ + "/.output_metadata.json") << json; }

  // Declared before out_, whose initialiser reads it; members are initialised in declaration
  // order.
  util::testing::TempDir tmp_;
  std::string out_ = tmp_ / "out";
};

TEST_F(OutputMetadataFiles, AttachmentsResolveInsideTheOutputOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> wantErr;
  };
  // A parent step is accepted when the result stays inside, as in "figures/../report.csv". The
  // empty name gets the "not in the output directory" error and not the directory one, and
  // "report.csv/x" covers a regular file used as a parent.
  const std::vector<Case> cases = {
      {"report.csv", std::nullopt},
      {"figures/../report.csv", std::nullopt},
      {"figures/plot.png", std::nullopt},
      {"../secret", "attachment is not in the output directory: ../secret"},
      {"../../etc/passwd", "attachment is not in the output directory: ../../etc/passwd"},
      {"/etc/passwd", "attachment is not in the output directory: /etc/passwd"},
      {"missing.csv", "attachment is not in the output directory: missing.csv"},
      {"link.txt", "attachment is not in the output directory: link.txt"},
      {"linkdir/secret", "attachment is not in the output directory: linkdir/secret"},
      {"report.csv/x", "attachment is not in the output directory: report.csv/x"},
      {"", "attachment is not in the output directory: "},
      {"figures", "attachment cannot be a directory: figures"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = resolveAttachments({tc.name}, out_);
    if (tc.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), *tc.wantErr);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->size(), 1u);
      // The expected path is the normalised one: "figures/../report.csv" must come back as
      // report.csv directly under out_.
      EXPECT_EQ(fs::path((*r)[0]), fs::weakly_canonical(out_ + "/" + tc.name));
    }
  }
}

TEST_F(OutputMetadataFiles, ReadingPadsImagesAndResolvesEveryEntryInOrder) {
  // Has to run before the first write, while the metadata file is still absent; the empty record
  // must then come back as a success.
  EXPECT_FALSE(NewOutputMetadata(out_)->IsCustomEmail());

  write(R"({"hlx_email_attachments":["report.csv","figures/plot.png"],"hlx_email_images":{"a":"abcdef"}})");
  auto v1 = NewOutputMetadata(out_);
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ(v1->HlxEmailAttachments, (std::vector<std::string>{out_ + "/report.csv", out_ + "/figures/plot.png"}));
  EXPECT_EQ(v1->HlxEmailImages.at("a"), "abcdef==");

  // Opening the stream truncates the file, so nothing of the version-1 text above remains. The
  // empty second entry must survive as an entry of its own.
  write(R"({"hlx_email_version":2,"emails":[{"attachments":["report.csv"],"images":{"b":"abcde"}},{}]})");
  auto v2 = NewOutputMetadata(out_);
  ASSERT_TRUE(v2) << v2.error().Message();
  ASSERT_EQ(v2->Emails.size(), 2u);
  EXPECT_EQ(v2->Emails[0].Attachments, std::vector<std::string>{out_ + "/report.csv"});
  EXPECT_EQ(v2->Emails[0].Images.at("b"), "abcde===");

  // One failing entry fails the whole file.
  write(R"({"hlx_email_version":2,"emails":[{"attachments":["report.csv"]},{"attachments":["link.txt"]}]})");
  auto bad = NewOutputMetadata(out_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "attachment is not in the output directory: link.txt");
}

TEST_F(OutputMetadataFiles, AnOpenFailureOtherThanAbsenceIsReturned) {
  auto saved = osOpen;
  osOpen = [](const std::string& path) -> Result<int> { return Unexpected(util::NewPathError("open", path, EACCES)); };
  auto m = NewOutputMetadata(out_);
  // Restored before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the failing hook in place for later tests.
  osOpen = saved;
  ASSERT_FALSE(m);
  EXPECT_EQ(util::ErrnoOf(m.error()), EACCES);
}

}  // namespace
}  // namespace halyard::reports
