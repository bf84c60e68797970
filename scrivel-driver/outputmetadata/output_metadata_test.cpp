/*
 * Exercises output metadata handling from single paths and base64 strings up to a whole validation
 * pass. Path cases run against a real directory tree with symlinks, built anew by the fixture for
 * each test, because the rules depend on what the file system holds. The path table compares exact
 * error texts, and the validation test then expects those same texts at the end of its log lines.
 * Decoding is tested on strings alone, while the reading test rewrites one file in a temporary
 * directory for each case.
 */
#include "scrivel-driver/outputmetadata/output_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "util/fmt.h"
#include "util/testing/fs.h"

namespace halyard::scriveldriver::outputmetadata {
namespace {

using util::testing::TempDir;
using util::testing::WriteFile;

// An output directory with a plain file, a real directory, links to both
// and a link leading into a real directory.
class OutputDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are written before the links because a link inside out can only be created once
    // that directory exists.
    WriteFile(tmp_ / "out/b.txt", "b");
    WriteFile(tmp_ / "out/dir/x.pdf", "x");
    WriteFile(tmp_ / "elsewhere/b/x.pdf", "x");
    std::filesystem::create_symlink(tmp_ / "out/dir", tmp_ / "out/sub");
    std::filesystem::create_symlink(tmp_ / "out/b.txt", tmp_ / "out/link.txt");
    // This link leads out of the output directory: a/b/x.pdf reaches a real file in elsewhere, so
    // a refusal can't be put down to a missing target.
    std::filesystem::create_symlink(tmp_ / "elsewhere", tmp_ / "out/a");
    // Here the output directory itself is reached through a link, while b.txt inside it stays a
    // plain file.
    std::filesystem::create_symlink(tmp_ / "out", tmp_ / "linked-out");
  }
  std::string out() const { return tmp_ / "out"; }

  TempDir tmp_;
};

// The expected results also fix the order of the checks. "a/../b.txt" passes although a is a link,
// so ".." is folded away before components are examined. "/nowhere" gets the same message as
// "/etc/passwd", so an absolute path is refused whether or not it exists. For "a/b/x.pdf" the
// error names a, the component that is the link, and not the full path.
TEST_F(OutputDirFixture, LocalPathsFollowTheContainmentRules) {
  struct Case {
    std::string path;
    std::string want;  // the relative result, or "error: " and the message
  } cases[] = {
      {"b.txt", "b.txt"},
      {"a/../b.txt", "b.txt"},
      {"./dir//x.pdf", "dir/x.pdf"},
      {"../secret.txt", "error: path must be under output directory"},
      {"dir/../../out/b.txt", "b.txt"},  // leaves and re-enters, lexically inside
      {"dir/../../elsewhere/b/x.pdf", "error: path must be under output directory"},
      {"/etc/passwd", "error: path cannot be absolute"},
      {"/nowhere", "error: path cannot be absolute"},
      {"sub/x.pdf", "error: path cannot contain a symlink: sub"},
      {"a/b/x.pdf", "error: path cannot contain a symlink: a"},
      {"missing/x.pdf", "error: path component does not exist: missing"},
      {"b.txt/x.pdf", "error: path component is not a directory: b.txt"},
      {"dir", "error: cannot be a directory"},
      {"link.txt", "error: cannot be a symlink"},
      {"nothing.txt", "error: does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ResolveLocalPath(out(), c.path);
    // Folding success and failure into one string lets a single comparison cover both; the "error:
    // " prefix keeps a message from passing as a path.
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
  }
}

// A file directly in the output directory has "." as its parent, so the link is reported under
// that name and not as linked-out.
TEST_F(OutputDirFixture, AnOutputDirectoryThatIsALinkFailsItsDirectFiles) {
  Result<std::string> got = ResolveLocalPath(tmp_ / "linked-out", "b.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "path cannot contain a symlink: .");
}

// Padding depends on the character count, line breaks included. "aGVsbA" has six characters and
// gains two "=". "aGVs\nbA==" has nine, which is no multiple of four, so it is decoded as unpadded
// text and its "=" signs make it fail. On success the expected text holds no line break.
TEST(PadBase64String, PadsShortTextAndRejectsWhatDoesNotDecode) {
  struct Case {
    std::string text;
    std::string want;  // padded text, or "error"
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "aGVsbG8="},
      {"aGVsbA", "aGVsbA=="},
      {"aGVs\nbA", "aGVsbA=="},  // line breaks are skipped by the decoder...
      {"aGVs\nbA==", "error"},   // ...yet counted: nine characters are decoded unpadded
      {"aGV*bA==", "error"},
      {"aGVsb=", "error"},
      {"a", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = PadBase64String(c.text);
    EXPECT_EQ(got ? *got : "error", c.want);
  }
}

// Covers how the version decides which members are kept.
TEST(UnmarshalJSON, ReadsTheMembersOfItsVersion) {
  // The version is the string "2" here, not the number, so the text is read as version 1 and the
  // field stays 0. The word after the closing brace must not cause an error, since decoding ends
  // with the first value.
  Result<OutputMetadata> v1 = UnmarshalJSON(
      R"({"hlx_email_subject":"S","hlx_email_attachments":["a.pdf"],"hlx_email_images":{"i":"aGk="},)"
      R"("hlx_email_suppress_scheduled":true,"hlx_output_files":["o.csv"],"hlx_email_version":"2"} trailing)");
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ(v1->HlxEmailVersion, 0);
  EXPECT_EQ(v1->HlxEmailSubject, "S");
  EXPECT_THAT(v1->HlxEmailAttachments, ::testing::ElementsAre("a.pdf"));
  EXPECT_EQ(v1->HlxEmailImages.at("i"), "aGk=");
  EXPECT_TRUE(v1->HlxEmailSuppressScheduled);
  EXPECT_THAT(v1->HlxOutputFiles, ::testing::ElementsAre("o.csv"));

  // With the number 2, the top-level subject and attachments are dropped and mail content comes
  // from emails. EMAIL_ID and Attachments show that member names match without regard to case.
  Result<OutputMetadata> v2 = UnmarshalJSON(
      R"({"hlx_email_version":2,"hlx_email_subject":"S","hlx_email_attachments":["../x"],"hlx_output_files":["o"],)"
      R"("emails":[{"EMAIL_ID":7,"subject":"one","images":{"k":"v"}},{"email_id":8,"Attachments":["p.pdf"]}]})");
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ(v2->HlxEmailVersion, 2);
  EXPECT_EQ(v2->HlxEmailSubject, "");
  EXPECT_TRUE(v2->HlxEmailAttachments.empty());
  // An ASSERT, because the lines below index into Emails and would read past its end if there were
  // fewer than two.
  ASSERT_EQ(v2->Emails.size(), 2u);
  EXPECT_EQ(v2->Emails[0].EmailID, 7);
  EXPECT_EQ(v2->Emails[0].Images.at("k"), "v");
  EXPECT_THAT(v2->Emails[1].Attachments, ::testing::ElementsAre("p.pdf"));
}

// An absent file is a success with found false, whereas an empty one is a parse error. A bare null
// counts as a found file, but an array or a subject of the wrong type does not decode.
TEST(NewOutputMetadata, ReportsMissingEmptyAndUnreadableFiles) {
  TempDir tmp;
  Result<Found> missing = NewOutputMetadata(tmp.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);

  struct Case {
    std::string content;
    bool ok;
  } cases[] = {{"", false}, {"[1,2]", false}, {"{\"hlx_email_subject\":3}", false}, {"null", true}, {"{}", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(tmp / ".output_metadata.json", c.content);
    Result<Found> got = NewOutputMetadata(tmp.path());
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_TRUE(got->found);
    } else {
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith("Error parsing JSON from .output_metadata.json: "));
    }
  }
}

TEST_F(OutputDirFixture, ValidationLogsEveryProblemInOnePass) {
  std::vector<std::string> lines;
  // The lambda copies the view into a string, as the viewed text need not outlive the call.
  LogFunc log = [&lines](std::string_view l) { lines.emplace_back(l); };
  OutputMetadata m;
  // The map iterates in key order, so bad is visited before good; only bad produces a line.
  m.HlxEmailImages = {{"good", "aGk="}, {"bad", "a*b="}};
  m.HlxEmailAttachments = {"b.txt", "../secret.txt", "/abs"};
  m.HlxOutputFiles = {"dir"};
  Status st = Validate(log, out(), m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to validate output metadata");
  // One opening line, one image, two attachments and one output file make five; b.txt and the good
  // image add nothing, and no success line follows a failure.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Validating output metadata...");
  EXPECT_THAT(lines[1], ::testing::StartsWith("Field hlx_email_images: invalid item bad: "));
  EXPECT_EQ(lines[2], "Field hlx_email_attachments: invalid file ../secret.txt: path must be under output directory");
  EXPECT_EQ(lines[3], "Field hlx_email_attachments: invalid file /abs: path cannot be absolute");
  EXPECT_EQ(lines[4], "Field hlx_output_files: invalid file dir: cannot be a directory");

  lines.clear();
  OutputMetadata v2;
  v2.HlxEmailVersion = 2;
  v2.HlxEmailAttachments = {"../ignored"};  // not read from a version 2 file, so never checked
  v2.Emails.resize(2);
  // Four characters is a valid length, so this item fails on its alphabet and not on its padding.
  v2.Emails[1].Images = {{"k", "@@@@"}};
  v2.Emails[0].Attachments = {"b.txt"};
  v2.Emails[1].Attachments = {"sub/x.pdf"};
  ASSERT_FALSE(Validate(log, out(), v2));
  // Printing the lines on a mismatch shows which one is extra or absent. The index in emails[1]
  // counts from zero, and that mail's images are reported before its attachments.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[2], ::testing::StartsWith("Field emails[1].images: invalid item k: "));
  EXPECT_EQ(lines[3], "Field emails[1].attachments: invalid file sub/x.pdf: path cannot contain a symlink: sub");

  lines.clear();
  OutputMetadata good;
  // Unpadded base64 and a path that passes lexically through the link a are both acceptable, so
  // only the opening and closing lines are logged.
  good.HlxEmailImages = {{"short", "aGVsbA"}};
  good.HlxOutputFiles = {"dir/x.pdf", "a/../b.txt"};
  EXPECT_TRUE(Validate(log, out(), good));
  EXPECT_THAT(lines, ::testing::ElementsAre("Validating output metadata...", "Successfully validated output metadata"));
}

}  // namespace
}  // namespace halyard::scriveldriver::outputmetadata
