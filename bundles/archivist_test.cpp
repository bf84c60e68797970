/*
 * Runs the archivist against a real temporary data directory: uploads through WriteBundle,
 * unpacking through ExtractBundle, then a look at the files left after success and failure. The
 * fixture installs a process-wide configuration with test limits and points the store at the same
 * data directory, and TearDown restores an earlier configuration if there was one. The tests on
 * hostile archives build their input with a script and need python3.
 */
#include "bundles/archivist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "bundles/testdata/hostile_archives.h"
#include "config/configuration.h"
#include "store/content_config.h"
#include "util/archive.h"
#include "util/fd_reader.h"
#include "util/fmt.h"
#include "util/testing/fs.h"

namespace halyard::bundles {
namespace {

namespace fs = std::filesystem;
using util::testing::ReadFile;
using util::testing::TempDir;
using util::testing::WriteFile;

// Reads a string in small pieces, then fails or ends.
class PieceReader final : public io::Reader {
 public:
  PieceReader(std::string data, std::optional<Error> fail = {}) : data_(std::move(data)), fail_(std::move(fail)) {}
  io::IOResult Read(std::span<char> buf) override {
    // The end or the failure comes alone, after the last data byte, and repeats on later calls.
    if (off_ >= data_.size()) return {0, fail_ ? *fail_ : io::ErrEOF};
    // With at most 7 bytes a call, "hello world" arrives as 7 and then 4, so WriteBundle has to
    // join several reads.
    const std::size_t n = std::min({buf.size(), data_.size() - off_, std::size_t{7}});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::optional<Error> fail_;
  std::size_t off_ = 0;
};

class ArchivistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = config::Config();
    for (const char* d : {"data/apps", "data/bundles", "outside", "archives"}) fs::create_directories(tmp_ / d);
    // A marker beside the data directory: an archive that escapes its bundle directory could
    // change it or add files next to it.
    WriteFile(tmp_ / "outside/secret", "secret");
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    (*cfg)->Server.DataDir = tmp_ / "data";
    (*cfg)->Applications.BundleMaxUnpackedSize = config::ByteSize(testdata::kUnpackedBound);
    (*cfg)->Applications.BundleMaxEntries = testdata::kEntryBound;
    config::SetConfig(*cfg);
    const std::string data = tmp_ / "data";
    // The path is captured by value because the source outlives SetUp. It must match the
    // configuration's DataDir, since the permissions manager is built from the configuration while
    // the archivist's paths come from the store's record.
    store::SetContentSettingsSource([data] { return store::ContentSettings{.DataDir = data}; });
    app_.Id = 7;
  }
  void TearDown() override {
    store::SetContentSettingsSource({});
    if (previous_) config::SetConfig(previous_);
  }

  std::unique_ptr<Archivist> archivist(int64_t bundle) {
    return NewArchivist(app_, store::storetypes::BundleId(bundle));
  }

  // Uploads the file at path through WriteBundle, then unpacks it.
  Status upload(Archivist& a, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    auto reader = util::NewFdReader(fd, path);
    auto digests = a.WriteBundle(*reader, "");
    (void)reader->Close();
    if (!digests) return Unexpected(digests.error());
    return a.ExtractBundle();
  }

  TempDir tmp_;
  store::AppRecord app_;
  std::shared_ptr<const config::Configuration> previous_;
};

TEST_F(ArchivistTest, PathsComeFromTheDataDirectory) {
  auto a = archivist(12);
  EXPECT_EQ(a->SourceArchive(), std::string(tmp_ / "data/bundles/app-7-12.tar.gz"));
  EXPECT_EQ(a->TargetDir(), std::string(tmp_ / "data/apps/7/12"));
}

// Both failing rows spell the right MD5 in another form: 32 hexadecimal digits, or base64 without
// its two padding signs, 22 characters instead of 24. They show that the comparison is on the
// exact text.
TEST_F(ArchivistTest, WriteBundleStoresStreamWithBothDigests) {
  // md5("hello world") = 5eb63bbbe01eeed093cb22bb8f5acdc3, base64 XrY7u+Ae7tCTyyK7j1rNww==
  struct Case {
    const char* label;
    std::string data;
    std::string expected;
    std::string wantErr;
  } cases[] = {
      {"no checksum", "hello world", "", ""},
      {"matching checksum", "hello world", "XrY7u+Ae7tCTyyK7j1rNww==", ""},
      {"hexadecimal checksum", "hello world", "5eb63bbbe01eeed093cb22bb8f5acdc3",
       "The X-Content-Checksum header does not match the content MD5 sum"},
      {"unpadded checksum", "hello world", "XrY7u+Ae7tCTyyK7j1rNww",
       "The X-Content-Checksum header does not match the content MD5 sum"},
      {"empty stream", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row writes bundle 1 again, so the file check also shows that a longer earlier archive
    // is replaced: the last row must leave an empty file.
    auto a = archivist(1);
    PieceReader in(c.data);
    auto got = a->WriteBundle(in, c.expected);
    // The archive holds the whole stream even when the checksum differs.
    EXPECT_EQ(ReadFile(a->SourceArchive()), c.data);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
      EXPECT_NE(errors::As<WriteError>(got.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.data.empty()) {
      EXPECT_EQ(got->MD5, "d41d8cd98f00b204e9800998ecf8427e");
      EXPECT_EQ(got->SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    } else {
      EXPECT_EQ(got->MD5, "5eb63bbbe01eeed093cb22bb8f5acdc3");
      EXPECT_EQ(got->SHA1, "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed");
    }
  }
}

TEST_F(ArchivistTest, WriteBundleFailures) {
  {
    SCOPED_TRACE("reader fails");
    auto a = archivist(2);
    PieceReader in("partial", errors::New("connection reset"));
    auto got = a->WriteBundle(in, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Cannot write bundle to disk");
    // The bytes read before the failure are on disk because WriteBundle joins its writing thread
    // before it returns.
    EXPECT_EQ(ReadFile(a->SourceArchive()), "partial");
  }
  {
    SCOPED_TRACE("the client's body is malformed");
    auto a = archivist(7);
    PieceReader in("partial", errors::Wrap("request body: bad chunk", io::ErrBadInput));
    auto got = a->WriteBundle(in, "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), io::ErrBadInput));
    EXPECT_EQ(errors::As<WriteError>(got.error()), nullptr);
  }
  {
    SCOPED_TRACE("over the size bound");
    auto a = archivist(3);
    // Fourteen reads of 7 bytes make 98, and the last 2 bytes exceed the 1 left under the bound of
    // 99. The 99-byte stream below ends with a single byte and just fits.
    PieceReader in(std::string(100, 'x'));
    auto got = a->WriteBundle(in, "", 99);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrArchiveTooLarge));
    EXPECT_EQ(got.error().Message(), "The bundle is larger than the maximum of 99 bytes");
    PieceReader exact(std::string(99, 'x'));
    EXPECT_TRUE(archivist(4)->WriteBundle(exact, "", 99));
  }
  {
    SCOPED_TRACE("disk full while the reads go on");
    auto a = archivist(6);
    // Opening the archive follows this link, and /dev/full answers writes with "no space left".
    // Only four pieces circulate, so the fifth read needs one the writing thread has given back,
    // and that thread stores the error first. The failure therefore shows by the sixth pass, long
    // before the 9363 reads that 64 KiB at 7 bytes would take.
    fs::create_symlink("/dev/full", a->SourceArchive());
    PieceReader in(std::string(64 * 1024, 'x'));
    auto got = a->WriteBundle(in, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Cannot write bundle to disk");
  }
  {
    SCOPED_TRACE("bundles directory missing");
    // Kept last because the other cases write to this directory. O_CREAT makes a missing file but
    // not its parent, so the open itself fails.
    fs::remove_all(tmp_ / "data/bundles");
    PieceReader in("x");
    auto got = archivist(5)->WriteBundle(in, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Cannot create bundle on disk");
  }
}

// Every archive the maker writes, with what unpacking it answers and leaves.
TEST_F(ArchivistTest, HostileArchivesStayInsideTheBundleDirectory) {
  const std::string archives = tmp_ / "archives";
  const std::string cmd = Sprintf("python3 %s %s %s", std::string(HALYARD_TESTDATA "/make_archives.py"),
                                  archives, std::string(tmp_ / "outside"));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  int64_t bundle = 100;
  for (const auto& c : testdata::HostileArchives()) {
    SCOPED_TRACE(c.archive);
    // Each archive gets a new bundle id, starting at 101, because ExtractBundle refuses a
    // directory that already exists.
    auto a = archivist(++bundle);
    Status s = upload(*a, archives + "/" + c.archive + ".tar.gz");
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      EXPECT_NE(errors::As<ExtractError>(s.error()), nullptr);
    }
    std::vector<std::string> tree = testdata::ListTree(a->TargetDir());
    if (c.archive == "many") {
      EXPECT_EQ(tree.size(), static_cast<size_t>(testdata::kEntryBound));  // the entries before the bound stay
    } else {
      EXPECT_EQ(tree, c.tree);
    }
    // Checked after each archive rather than once at the end, so the trace names the one that
    // escaped.
    EXPECT_EQ(testdata::ListTree(tmp_ / "outside"), std::vector<std::string>{"secret"});
    EXPECT_EQ(ReadFile(tmp_ / "outside/secret"), "secret");
  }
  // Only bundle directories beside each other, and nothing else written.
  for (const auto& e : fs::directory_iterator(tmp_ / "data/apps/7")) {
    EXPECT_TRUE(e.is_directory() && !e.is_symlink()) << e.path();
  }
  // The listing of data/apps holds one entry more than that of data/apps/7, namely 7 itself; a
  // stray file or second directory beside it would break the equality.
  EXPECT_EQ(testdata::ListTree(tmp_ / "data/apps").size(), testdata::ListTree(tmp_ / "data/apps/7").size() + 1);
}

// ExtractError replaces the tar error's type, so this checks that callers can still tell which of
// the two limits stopped the extraction.
TEST_F(ArchivistTest, BoundsTravelWithTheExtractError) {
  const std::string archives = tmp_ / "archives";
  ASSERT_EQ(std::system(Sprintf("python3 %s %s %s", std::string(HALYARD_TESTDATA "/make_archives.py"),
                                archives, std::string(tmp_ / "outside"))
                            .c_str()),
            0);
  auto bomb = archivist(1);
  Status s = upload(*bomb, archives + "/bomb.tar.gz");
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), util::ErrUnpackedSizeLimit));
  auto many = archivist(2);
  s = upload(*many, archives + "/many.tar.gz");
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), util::ErrEntryLimit));
}

TEST_F(ArchivistTest, SecondExtractionOfOneBundleFails) {
  auto a = archivist(9);
  // An empty archive uploads without error, so the first extraction gets as far as making the
  // directory before it fails, and the second stops at that directory.
  PieceReader in("");
  ASSERT_TRUE(a->WriteBundle(in, ""));
  ASSERT_FALSE(a->ExtractBundle());  // not gzip, but the directory now exists
  Status s = a->ExtractBundle();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Cannot create target directory");
}

}  // namespace
}  // namespace halyard::bundles
