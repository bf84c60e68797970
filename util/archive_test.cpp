/*
 * Runs Guntar and Zip on real files in temporary directories and checks the resulting trees,
 * modes, times and whole error texts. Tar archives come from writeTar, which uses libarchive's
 * writer; streams that are damaged, cut or sparse are built as bytes and compressed by writeGzip.
 * GuntarTest supplies a target directory and a fixed umask, and table tests that depend on an
 * empty target recreate it for each case. The zip tests collect output in a StringWriter and read
 * it back with readZip.
 */
#include "util/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "util/fmt.h"
#include "util/testing/fs.h"

namespace halyard::util {
namespace {

using testing::LstatOrDie;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

enum class TarFormat { Ustar, Pax, Gnu };

// The defaults describe a regular file, so a test names only what differs. Designated initializers
// must follow the order of the fields.
struct TarEntry {
  std::string name = {};
  mode_t type = AE_IFREG;
  std::string data = {};
  std::string symlink = {};   // for AE_IFLNK
  std::string hardlink = {};  // makes a hard-link entry
  time_t mtime = 1'600'000'000;
};

// Writes entries as a tar file with libarchive's writer, gzip-compressed
// unless told otherwise.
void writeTar(const std::string& path, const std::vector<TarEntry>& entries, TarFormat format = TarFormat::Pax,
              bool gzip = true) {
  archive* a = archive_write_new();
  switch (format) {
    case TarFormat::Ustar:
      archive_write_set_format_ustar(a);
      break;
    case TarFormat::Pax:
      archive_write_set_format_pax_restricted(a);
      break;
    case TarFormat::Gnu:
      archive_write_set_format_gnutar(a);
      break;
  }
  if (gzip) archive_write_add_filter_gzip(a);
  // An ASSERT here ends only writeTar; the calling test goes on and then meets whatever archive
  // was left.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    // A mode that extraction must not pass on: files are expected with 0600 and directories with
    // 0700.
    archive_entry_set_perm(entry, 0777);
    archive_entry_set_mtime(entry, e.mtime, 0);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // A declared size needs matching data, which only regular entries have here; links, folders
    // and devices declare 0.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.data.size() : 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and flushes gzip, so this result covers the tail of
  // the file.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Writes bytes gzip-compressed to path, for tar streams built by hand.
void writeGzip(const std::string& path, const std::string& bytes) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format adds no framing: the bytes of its single entry go straight into the gzip
  // filter, so a broken tar stream arrives unchanged.
  archive_write_set_format_raw(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

// One region of a sparse file that holds data.
struct SparseRegion {
  int64_t offset;
  int64_t length;
};

// A tar stream with one old-style GNU sparse entry (type 'S', up to four
// regions in the header) whose stored data is the regions' bytes in order.
std::string gnuSparseTar(const std::string& name, int64_t real_size, const std::vector<SparseRegion>& regions,
                         const std::string& data) {
  std::string h(512, '\0');
  // Writes v as zero-padded octal, one digit shorter than the field, so that the last byte stays
  // NUL: width 8 and 0644 give "0000644".
  auto octal = [&](size_t at, size_t width, int64_t v) {
    const std::string digits = Sprintf("%0*o", static_cast<int>(width) - 1, v);
    h.replace(at, digits.size(), digits);
  };
  h.replace(0, name.size(), name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  // The stored bytes only; the size with holes goes into the real-size field further down. For an
  // entry that is one hole this is 0.
  octal(124, 12, static_cast<int64_t>(data.size()));
  octal(136, 12, 1'600'000'000);
  h[156] = 'S';
  // The length is given because the text holds a NUL, at which a plain literal would stop.
  h.replace(257, 8, std::string("ustar  \0", 8));
  // Each region takes 24 bytes, offset then length: region 0 at 386 and 398, region 1 at 410 and
  // 422. Four regions end before 482; a fifth would run over the real size at 483.
  for (size_t i = 0; i < regions.size(); i++) {
    octal(386 + 24 * i, 12, regions[i].offset);
    octal(398 + 24 * i, 12, regions[i].length);
  }
  octal(483, 12, real_size);
  // The checksum is the sum of the header with its own field read as spaces, so this must follow
  // all other fields. Six digits and a NUL then replace seven of the eight spaces.
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  h.replace(148, 7, Sprintf("%06o", sum) + std::string(1, '\0'));
  std::string body = data;
  // Data is padded to whole 512-byte blocks: 3 bytes become 512, and 0 stay 0. The two zero blocks
  // added after it end the archive.
  body.resize((data.size() + 511) / 512 * 512, '\0');
  return h + body + std::string(1024, '\0');
}

// Paths below root, sorted because the iterator's order is unspecified, with a slash behind
// directories so that a file and a folder of one name look different.
std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(std::filesystem::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class GuntarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask keeps the expected modes, such as the target's 0755, independent of the
    // environment the tests run in.
    old_umask_ = ::umask(022);
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
  }
  void TearDown() override { ::umask(old_umask_); }

  // Extracts entries into target_ and returns the result.
  Status extract(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::Pax) {
    writeTar(archive_, entries, format);
    return Guntar(archive_, target_);
  }

  // Declared first because archive_ and target_ are built from it, and members are initialized in
  // this order.
  TempDir tmp_;
  std::string archive_ = tmp_ / "bundle.tar.gz";
  std::string target_ = tmp_ / "out";
  mode_t old_umask_ = 022;
};

// Null for success as well as for an error of another kind, so one ASSERT_NE against null rules
// out both. Keep s alive while the pointer is in use.
const TarError* tarError(const Status& s) { return s ? nullptr : errors::As<TarError>(s.error()); }

// Time 0 is a set time, not a missing one, and must reach the file. The archive has no entry for
// d/e, so its 0700 comes from creating the parents of b.txt.
TEST_F(GuntarTest, ExtractsWithFixedModesAndEntryTimes) {
  ASSERT_TRUE(extract({
      {.name = "a.txt", .data = "alpha", .mtime = 0},
      {.name = "d/", .type = AE_IFDIR},
      {.name = "d/e/b.txt", .data = "beta", .mtime = 1'234'567'890},
  }));
  EXPECT_EQ(listTree(target_), (std::vector<std::string>{"a.txt", "d/", "d/e/", "d/e/b.txt"}));
  EXPECT_EQ(ReadFile(target_ + "/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(target_ + "/d/e/b.txt"), "beta");
  EXPECT_EQ(LstatOrDie(target_ + "/a.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(LstatOrDie(target_ + "/d").st_mode & 07777, 0700u);
  EXPECT_EQ(LstatOrDie(target_ + "/d/e").st_mode & 07777, 0700u);
  EXPECT_EQ(LstatOrDie(target_ + "/a.txt").st_mtim.tv_sec, 0);
  EXPECT_EQ(LstatOrDie(target_ + "/d/e/b.txt").st_mtim.tv_sec, 1'234'567'890);
}

TEST_F(GuntarTest, ReadsEveryTarFormatWithLongNames) {
  // 150 bytes exceed the 100-byte name field of a tar header, so pax and GNU need their
  // extensions. deep has 186 bytes, which ustar splits at a slash: 90 go into the prefix and 95
  // into the name.
  const std::string long_name(150, 'n');
  const std::string deep = std::string(90, 'p') + "/" + std::string(90, 'q') + "/file";
  struct Case {
    const char* label;
    TarFormat format;
    std::string name;
  } cases[] = {
      {"pax", TarFormat::Pax, long_name},
      {"gnu", TarFormat::Gnu, long_name},
      {"ustar prefix", TarFormat::Ustar, deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(target_);
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    // Without a second top entry the deep path would be flattened and its file would end up
    // directly in the target.
    ASSERT_TRUE(extract({{.name = c.name, .data = "x"}, {.name = "other", .data = "y"}}, c.format));
    EXPECT_EQ(ReadFile(target_ + "/" + c.name), "x");
  }
}

// "./../out-x" becomes a sibling whose name begins with the target's own, which a bare text prefix
// would let pass. The entry before the refused one stays on disk, as nothing is rolled back.
TEST_F(GuntarTest, RefusesEntriesOutsideTarget) {
  for (const char* name : {"../x", "/../x", "a/../../x", "../../../../../../tmp/x", "./../out-x"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(tmp_ / "x");
    Status s = extract({{.name = "first", .data = "1"}, {.name = name, .data = "evil"}});
    const TarError* err = tarError(s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->UserMessage(), "Prohibited archive path reference");
    EXPECT_EQ(s.error().Message(),
              "Prohibited archive path reference: Archives are not permitted to write outside the target directory");
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "x"));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "out-x"));
    EXPECT_EQ(ReadFile(target_ + "/first"), "1");
  }
}

// "." and "./" resolve to the target itself. An existing directory is left as it is, which the
// unchanged 0755 at the end shows. The absolute name lands below the target.
TEST_F(GuntarTest, ResolvesInnerAndAbsoluteNamesInsideTarget) {
  ASSERT_TRUE(extract({
      {.name = ".", .type = AE_IFDIR},
      {.name = "./", .type = AE_IFDIR},
      {.name = "a/../b", .data = "b"},
      {.name = "/etc/passwd", .data = "not the real one"},
  }));
  EXPECT_EQ(listTree(target_), (std::vector<std::string>{"b", "etc/", "etc/passwd"}));
  EXPECT_EQ(ReadFile(target_ + "/etc/passwd"), "not the real one");
  EXPECT_EQ(LstatOrDie(target_).st_mode & 07777, 0755u);
}

// As the link "up" is skipped, the next entry creates a real directory of that name and its file
// stays inside the target. The hard links are skipped although their entries have the type of a
// regular file.
TEST_F(GuntarTest, SkipsLinksAndDevices) {
  WriteFile(tmp_ / "secret", "secret");
  ASSERT_TRUE(extract({
      {.name = "up", .type = AE_IFLNK, .symlink = ".."},
      {.name = "up/written-through-link", .data = "evil"},
      {.name = "hard", .hardlink = "../secret"},
      {.name = "etc-hard", .hardlink = "/etc/passwd"},
      {.name = "null", .type = AE_IFCHR},
      {.name = "fifo", .type = AE_IFIFO},
      {.name = "plain", .data = "ok"},
  }));
  EXPECT_EQ(listTree(target_), (std::vector<std::string>{"plain", "up/", "up/written-through-link"}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "written-through-link"));
  EXPECT_EQ(ReadFile(tmp_ / "secret"), "secret");
}

// O_NOFOLLOW makes the open fail at the link, and the extraction ends there, so "g" is not
// reached.
TEST_F(GuntarTest, NeverWritesThroughLinkAlreadyInTarget) {
  WriteFile(tmp_ / "victim", "victim");
  ASSERT_EQ(::symlink((tmp_ / "victim").c_str(), (target_ + "/f").c_str()), 0);
  Status s = extract({{.name = "f", .data = "evil"}, {.name = "g", .data = "g"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Unable to open the archive: entry \"f\": a link stands in its path: open " + target_ +
                                    "/f: too many levels of symbolic links");
  EXPECT_EQ(ReadFile(tmp_ / "victim"), "victim");
}

// The nested case takes three rounds, one for each folder. The empty chain ends with an empty
// target, since its last folder is removed as well. With two top entries the first round already
// stops.
TEST_F(GuntarTest, FlattensSingleTopDirectory) {
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
    std::vector<std::string> want;
  } cases[] = {
      {"one top folder",
       {{.name = "app/", .type = AE_IFDIR}, {.name = "app/x", .data = "x"}, {.name = "app/sub/y", .data = "y"}},
       {"sub/", "sub/y", "x"}},
      {"nested single folders", {{.name = "a/b/c/file", .data = "f"}}, {"file"}},
      {"empty folder chain", {{.name = "a/b/", .type = AE_IFDIR}}, {}},
      {"two top entries", {{.name = "a/x", .data = "x"}, {.name = "b", .data = "b"}}, {"a/", "a/x", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Leftovers of the case before would count as further top entries and stop the flattening.
    std::filesystem::remove_all(target_);
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    ASSERT_TRUE(extract(c.entries));
    EXPECT_EQ(listTree(target_), c.want);
  }
}

// Moving app/app up would collide with the folder it comes from, and the interim name ".flatten"
// is taken too. After one round two entries remain, so the inner app stays a folder.
TEST_F(GuntarTest, FlattensFolderHoldingEntryOfItsOwnName) {
  ASSERT_TRUE(extract({{.name = "app/app/file", .data = "f"}, {.name = "app/.flatten", .data = "g"}}));
  EXPECT_EQ(listTree(target_), (std::vector<std::string>{".flatten", "app/", "app/file"}));
}

TEST_F(GuntarTest, StopsAtDeclaredSizeAndEntryBounds) {
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
    // Bytes first, then entries; 0 leaves a bound off.
    GuntarLimits limits;
    std::string want;  // empty: extracts
    // What must remain in the target, also after a failure. In "size over the bound" 5 + 4 = 9
    // passes 8 at the header of "b", so only "a" has been written.
    std::vector<std::string> left;
  } cases[] = {
      {"size exactly at the bound", {{.name = "a", .data = "12345"}, {.name = "b", .data = "678"}}, {8, 0}, "",
       {"a", "b"}},
      {"size over the bound", {{.name = "a", .data = "12345"}, {.name = "b", .data = "6789"}}, {8, 0},
       "The bundle unpacks to more than 8 bytes: unpacked size limit reached", {"a"}},
      {"links and folders carry no size",
       {{.name = "d/", .type = AE_IFDIR}, {.name = "l", .type = AE_IFLNK, .symlink = "d"}, {.name = "a", .data = "1"}},
       {1, 0}, "", {"a", "d/"}},
      {"entries at the bound", {{.name = "d/", .type = AE_IFDIR}, {.name = "a", .data = "1"}}, {0, 2}, "",
       {"a", "d/"}},
      {"one entry too many", {{.name = "a", .data = "1"}, {.name = "b", .data = "2"}, {.name = "c", .data = "3"}},
       {0, 2}, "The bundle holds more than 2 entries: entry limit reached", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(target_);
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    writeTar(archive_, c.entries);
    Status s = Guntar(archive_, target_, c.limits);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_NE(tarError(s), nullptr);
      EXPECT_EQ(s.error().Message(), c.want);
    }
    EXPECT_EQ(listTree(target_), c.left);
  }
}

// The entry stores no data, yet declares 1,000,000 bytes, one more than allowed. The refusal comes
// before the file is created, hence the empty listing.
TEST_F(GuntarTest, SparseEntryCountsItsWholeSize) {
  writeGzip(archive_, gnuSparseTar("sparse", 1'000'000, {{1'000'000, 0}}, ""));
  Status s = Guntar(archive_, target_, {.MaxUnpackedBytes = 999'999});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrUnpackedSizeLimit));
  EXPECT_TRUE(listTree(target_).empty());
}

TEST_F(GuntarTest, RefusesDataThatIsNotGzip) {
  struct Case {
    const char* label;
    // Called inside the loop and not while the table is built, because the cases write to the same
    // archive path in turn.
    std::function<void()> make;
    std::string cause;
  } cases[] = {
      {"empty file", [&] { WriteFile(archive_, ""); }, "EOF"},
      {"short file", [&] { WriteFile(archive_, "\x1f\x8b"); }, "unexpected EOF"},
      {"plain tar", [&] { writeTar(archive_, {{.name = "a", .data = "a"}}, TarFormat::Pax, false); },
       "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.make();
    Status s = Guntar(archive_, target_);
    const TarError* err = tarError(s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(s.error().Message(), "Unable to open the archive as gzip data: " + c.cause);
  }
  EXPECT_TRUE(listTree(target_).empty());
}

TEST_F(GuntarTest, EmptyArchivesExtractNothing) {
  writeTar(archive_, {});
  EXPECT_TRUE(Guntar(archive_, target_));
  // gzip of no bytes at all
  WriteFile(archive_,
            std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
  // No tar block follows the gzip header here, not even the closing ones, so this opens only
  // because extract accepts libarchive's empty format.
  EXPECT_TRUE(Guntar(archive_, target_));
  EXPECT_TRUE(listTree(target_).empty());
}

TEST_F(GuntarTest, CorruptEntriesFailAsUnprocessable) {
  // A header block whose checksum no longer matches.
  writeTar(tmp_ / "plain.tar", {{.name = "a", .data = "a"}}, TarFormat::Ustar, false);
  std::string tar = ReadFile(tmp_ / "plain.tar");
  // Changes the first byte of the name from 'a' to 'b': the sum of the header rises by one while
  // the stored checksum stays the same.
  tar[0] = 'b';
  writeGzip(archive_, tar);

  Status s = Guntar(archive_, target_);
  const TarError* err = tarError(s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->UserMessage(), "Unable to process archive entries: the first header cannot be read");
}

TEST_F(GuntarTest, FailuresNameTheEntryAndWhatIsWrongWithIt) {
  // Sixty pieces of 99 letters and a slash, then "f", make 6,001 bytes: too long as a whole while
  // no single name is over 255. This reaches the second of the two ENAMETOOLONG messages.
  std::string longPath;
  for (int i = 0; i < 60; i++) longPath += std::string(99, 'd') + "/";
  longPath += "f";
  // The first 80 bytes lie within the first piece; the last 40 are 38 letters, the slash and "f".
  const std::string shownLongPath =
      "\"" + std::string(80, 'd') + "..." + std::string(38, 'd') + "/f\"";
  // A plain tar of one 10,000-byte entry, for streams cut or followed by hand.
  writeTar(tmp_ / "plain.tar", {{.name = "big", .data = std::string(10000, 'x')}}, TarFormat::Ustar, false);
  // The header takes 512 bytes and the 10,000 data bytes are padded to 10,240. So 512 + 3000 cuts
  // inside the data, 512 + 10240 right before the end blocks, and 300 inside the header.
  const std::string plain = ReadFile(tmp_ / "plain.tar");
  // A folder entry whose name is taken by a file gives the same words as an entry below a file,
  // since mkdirAll answers both with ENOTDIR.
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string user;  // the whole message users see; "" when extraction succeeds
  } cases[] = {
      {"name over 255 bytes", [&] { writeTar(archive_, {{.name = "ok/" + std::string(256, 'n'), .data = "x"}}); },
       "Unable to open the archive: entry \"ok/" + std::string(80 - 3, 'n') + "..." + std::string(40, 'n') +
           "\": a name in its path is longer than 255 bytes"},
      {"name of 255 bytes", [&] { writeTar(archive_, {{.name = std::string(255, 'n'), .data = "x"}}); }, ""},
      {"6,000-byte path", [&] { writeTar(archive_, {{.name = longPath, .data = "x"}}); },
       "Unable to open the archive: entry " + shownLongPath + ": its path is longer than the 4096 bytes a path may have"},
      {"file, then an entry below it",
       [&] { writeTar(archive_, {{.name = "a", .data = "x"}, {.name = "a/b", .data = "y"}}); },
       "Unable to open the archive: entry \"a/b\": a file of the archive stands where the entry needs a directory"},
      {"file, then a directory of its name",
       [&] { writeTar(archive_, {{.name = "a", .data = "x"}, {.name = "a/", .type = AE_IFDIR}}); },
       "Unable to open the archive: entry \"a/\": a file of the archive stands where the entry needs a directory"},
      {"directory, then a file of its name",
       [&] { writeTar(archive_, {{.name = "d/x", .data = "x"}, {.name = "d", .data = "y"}}); },
       "Unable to open the archive: entry \"d\": a directory of the archive stands where the entry's file goes"},
      {"entry cut off inside its data", [&] { writeGzip(archive_, plain.substr(0, 512 + 3000)); },
       "Unable to open the archive: entry \"big\": its data is cut off or damaged"},
      {"garbage in place of the end blocks", [&] { writeGzip(archive_, plain.substr(0, 512 + 10240) + std::string(3000, 'g')); },
       "Unable to process archive entries: the header after entry \"big\" cannot be read"},
      {"header cut off", [&] { writeGzip(archive_, plain.substr(0, 300)); },
       "Unable to process archive entries: the first header cannot be read"},
      // As tar and gzip do, bytes after the end of the archive are ignored.
      {"garbage after the end blocks", [&] { writeGzip(archive_, plain + std::string(3000, 'g')); }, ""},
      {"garbage after the gzip stream",
       [&] {
         writeTar(archive_, {{.name = "a", .data = "x"}});
         WriteFile(archive_, ReadFile(archive_) + "trailing garbage");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(target_);
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    c.make();
    Status s = Guntar(archive_, target_);
    if (c.user.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    const TarError* err = tarError(s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->UserMessage(), c.user);
    // Users never see where the server unpacks; the log line does.
    EXPECT_EQ(err->UserMessage().find(tmp_.path()), std::string::npos);
    // The full text adds the cause, which may hold the path that the user's message leaves out.
    EXPECT_EQ(s.error().Message(), c.user + ": " + err->Cause().Message());
  }
}

TEST_F(GuntarTest, SparseEntriesGetTheirFullSize) {
  // In "one hole" the reader returns no data and extractFile sets the size with ftruncate. In
  // "data in the middle" the data starts at 65,536, just where a 64 KiB buffer ends, and 65,536 +
  // 2 + 4,462 makes 70,000.
  struct Case {
    const char* label;
    int64_t size;
    std::vector<SparseRegion> regions;
    std::string data;
    std::string want;
  } cases[] = {
      // The map of a file that is one hole holds only its end.
      {"one hole", 100000, {{100000, 0}}, "", std::string(100000, '\0')},
      {"data then hole", 100000, {{0, 3}, {100000, 0}}, "abc", "abc" + std::string(99997, '\0')},
      {"hole then data", 100003, {{100000, 3}}, "xyz", std::string(100000, '\0') + "xyz"},
      {"data in the middle", 70000, {{65536, 2}, {70000, 0}}, "mm",
       std::string(65536, '\0') + "mm" + std::string(4462, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(target_);
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    writeGzip(archive_, gnuSparseTar("sparse", c.size, c.regions, c.data));
    ASSERT_TRUE(Guntar(archive_, target_));
    const std::string got = ReadFile(target_ + "/sparse");
    EXPECT_EQ(got.size(), c.want.size());
    // Compared as a bool, so that a failure does not print 100,000 bytes.
    EXPECT_TRUE(got == c.want) << "the contents differ";
    EXPECT_EQ(LstatOrDie(target_ + "/sparse").st_mode & 07777, 0600u);
  }
}

TEST_F(GuntarTest, TargetAndArchiveMustExist) {
  Status no_archive = Guntar(tmp_ / "missing.tar.gz", target_);
  ASSERT_NE(tarError(no_archive), nullptr);
  EXPECT_EQ(no_archive.error().Message(),
            "Unable to open the archive: open " + (tmp_ / "missing.tar.gz") + ": no such file or directory");

  // extract checks the gzip header before the target, so the archive has to pass that check for
  // the target's own error to appear.
  writeTar(archive_, {{.name = "a", .data = "a"}});
  Status no_target = Guntar(archive_, tmp_ / "missing");
  ASSERT_NE(tarError(no_target), nullptr);
  EXPECT_EQ(no_target.error().Message(),
            "Unable to open the archive: stat " + (tmp_ / "missing") + ": no such file or directory");

  // The archive serves as its own target here: the path exists but is a file.
  Status file_target = Guntar(archive_, archive_);
  ASSERT_NE(tarError(file_target), nullptr);
  EXPECT_EQ(tarError(file_target)->UserMessage(), "Unable to open the archive");
  EXPECT_EQ(file_target.error().Message(), "Unable to open the archive: Target is not a directory: " + archive_);
}

// Reads a zip back: entry names in order and file contents.
struct ZipContents {
  std::vector<std::string> names;
  std::map<std::string, std::string> data;
};

// Uses EXPECT because gtest's ASSERT needs a function returning void. An unreadable entry ends the
// loop just as the end of the zip does, and shows up as names missing from the result.
ZipContents readZip(const std::string& bytes) {
  ZipContents out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    out.names.push_back(name);
    std::string content;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, n);
    if (!name.ends_with("/")) out.data[name] = content;
  }
  archive_read_free(a);
  return out;
}

class StringWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    if (fail) return io::IOResult{0, errors::New("disk full")};
    text.append(p);
    return io::IOResult{p.size(), std::nullopt};
  }
  std::string text;
  bool fail = false;
};

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_ / "d/x.txt", "x contents");
    // Larger than the 64 KiB buffer, so that reading takes more than one round, and uniform, so
    // that deflate brings it far below the 10,000 bytes tested later.
    WriteFile(tmp_ / "d/sub/y.txt", std::string(100000, 'y'));
  }
  TempDir tmp_;
};

TEST_F(ZipTest, DirectoryGetsTopFolderInLexicalOrder) {
  StringWriter w;
  ASSERT_TRUE(Zip(tmp_ / "d", nullptr, w));
  ZipContents z = readZip(w.text);
  EXPECT_EQ(z.names, (std::vector<std::string>{"d/", "d/sub/", "d/sub/y.txt", "d/x.txt"}));
  EXPECT_EQ(z.data["d/x.txt"], "x contents");
  EXPECT_EQ(z.data["d/sub/y.txt"], std::string(100000, 'y'));
  EXPECT_LT(w.text.size(), 10000u);  // deflated
}

// The trailing slash of the source must not reach the names: the root is offered as "d". Declining
// "d/sub" drops the folder's own entry, while y.txt below it is still offered and kept.
TEST_F(ZipTest, FilterSeesNamesAndStillWalksDeclinedDirectories) {
  StringWriter w;
  std::vector<std::string> offered;
  ASSERT_TRUE(Zip(
      tmp_ / "d/",
      [&](std::string_view name) {
        offered.emplace_back(name);
        return name != "d/sub";
      },
      w));
  EXPECT_EQ(offered, (std::vector<std::string>{"d", "d/sub", "d/sub/y.txt", "d/x.txt"}));
  EXPECT_EQ(readZip(w.text).names, (std::vector<std::string>{"d/", "d/sub/y.txt", "d/x.txt"}));
}

TEST_F(ZipTest, SingleFileIsNamedAsPassed) {
  StringWriter w;
  ASSERT_TRUE(Zip(tmp_ / "d/x.txt", nullptr, w));
  ZipContents z = readZip(w.text);
  ASSERT_EQ(z.names.size(), 1u);
  EXPECT_EQ(z.data.begin()->second, "x contents");
  // The whole path stays in the name, as only a directory source gets a top folder in place of its
  // leading directories.
  EXPECT_EQ(z.names[0], tmp_ / "d/x.txt");
}

TEST_F(ZipTest, FailuresEndTheZip) {
  // The name sorts last, so the other files are written before opening the link fails, and w is
  // left with an unfinished zip.
  ASSERT_EQ(::symlink("missing", (tmp_ / "d/zz-dangling").c_str()), 0);
  StringWriter w;
  Status dangling = Zip(tmp_ / "d", nullptr, w);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().Message(), "open " + (tmp_ / "d/zz-dangling") + ": no such file or directory");
  ::unlink((tmp_ / "d/zz-dangling").c_str());

  StringWriter failing;
  failing.fail = true;
  Status full = Zip(tmp_ / "d", nullptr, failing);
  ASSERT_FALSE(full);
  // Zip returns the error object that zipWrite kept in the ZipSink, so the writer's text arrives
  // without additions.
  EXPECT_EQ(full.error().Message(), "disk full");

  // Fails at the Stat of the source, before a libarchive writer exists, so w receives nothing.
  Status missing = Zip(tmp_ / "missing", nullptr, w);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "stat " + (tmp_ / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace halyard::util
