/*
 * Exercises the package records against a real store through the content fixture, apart from one
 * plain test of name normalisation. The store tests create an item and its bundles first, since
 * package rows refer to them, then check results both through the query functions and with direct
 * row counts. Between them they cover searching and paging, all-or-nothing inserts and the three
 * kinds of deletion.
 */
#include "store/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "store/errors.h"
#include "store/testing/content_test_fixture.h"
#include "versioning/specifier.h"

namespace halyard::store {
namespace {

using testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(PackageNameTest, PythonNamesNormaliseAsOnePackage) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Requests", "requests"}, {"zope.interface", "zope-interface"},
               {"typing_extensions", "typing-extensions"}, {"Foo.Bar__baz", "foo-bar-baz"},
               {"a-_.b", "a-b"}, {"", ""}};
  // The table includes a run of mixed separators, which must shrink to one dash, and the empty
  // name, which must stay empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePythonPackageName(c.in), c.want);
  }
}

class PackagesTest : public testing::ContentTest {
 protected:
  // Id and Hash keep their defaults, so these records are inserted without a hash.
  PackageRecord Package(storetypes::BundleId b, std::string_view lang, std::string name, std::string version) {
    PackageRecord p;
    p.BundleId = b;
    p.Language = std::string(lang);
    p.Name = std::move(name);
    p.Version = std::move(version);
    return p;
  }
};

TEST_P(PackagesTest, NamesAreStoredNormalisedAndSearchedPerLanguage) {
  AppRecord app = NewApp("app");
  BundleRecord b1 = NewBundle(app.Id);
  BundleRecord b2 = NewBundle(app.Id);
  // The same name appears in several spellings and both languages, so that the searches below can
  // tell normalised Python matching from exact R matching.
  std::vector<PackageRecord> list = {
      Package(b1.Id, PackageLanguagePython, "Requests", "2.31.0"),
      Package(b1.Id, PackageLanguagePython, "zope.interface", "6.0"),
      Package(b1.Id, PackageLanguagePython, "typing_extensions", "4.7.1"),
      Package(b1.Id, PackageLanguageR, "data.table", "1.14.8"),
      Package(b1.Id, PackageLanguageR, "Zope.Interface", "1.0"),
      Package(b2.Id, PackageLanguageR, "zope.interface", "1.0"),
      Package(b2.Id, PackageLanguagePython, "zope-interface", "5.4"),
  };
  ASSERT_TRUE(CreatePackageRecords(*store_, list));
  // The caller's own list is changed, not just the stored rows.
  EXPECT_EQ(list[1].Name, "zope-interface");
  std::vector<std::string> names;
  for (const auto& p : ValueOf(GetPackageRecordsByBundleId(*store_, b1.Id))) names.push_back(p.Name);
  // "python" sorts before "r", and names sort without regard to case within each language. The R
  // names keep their dots and capitals.
  EXPECT_THAT(names, ElementsAre("requests", "typing-extensions", "zope-interface", "data.table", "Zope.Interface"));

  std::vector<int64_t> ids;
  for (auto id : ValueOf(GetBundleIdsByPackage(*store_, "Zope.Interface", nullptr))) ids.push_back(id.Int64());
  // b1 matches twice, by its Python package and by its R package of exactly this spelling. b2
  // matches only through Python, because its R name is in lower case.
  EXPECT_THAT(ids, UnorderedElementsAre(b1.Id.Int64(), b1.Id.Int64(), b2.Id.Int64()));
  auto spec = ValueOf(versioning::NewSpecifierSet(">=6", false));
  ids.clear();
  for (auto id : ValueOf(GetBundleIdsByPackage(*store_, "zope_interface", &spec))) ids.push_back(id.Int64());
  // Of the Python versions 6.0 and 5.4 only the first satisfies >=6. No R package is spelled with
  // an underscore, so R adds nothing.
  EXPECT_THAT(ids, ElementsAre(b1.Id.Int64()));
  auto none = ValueOf(versioning::NewSpecifierSet(">=99", false));
  EXPECT_TRUE(ValueOf(GetBundleIdsByPackage(*store_, "requests", &none)).empty());

  paging::OffsetParams page{1, 2, true};
  auto [rows, info] = ValueOf(GetExtendedPackageRecordsByName(*store_, "Zope.Interface", page));
  // The total covers all matches, not only the two rows on this page.
  EXPECT_EQ(info.TotalCount, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Package.Language, "python");
  EXPECT_EQ(rows[0].AppGuid, app.Guid);
  // Page 9 of size 20 skips 160 rows while only 7 exist: this gives an empty page with the right
  // total, not an error.
  auto [beyond, beyondInfo] = ValueOf(GetExtendedPackageRecordsByName(*store_, "", paging::OffsetParams{9, 20, true}));
  EXPECT_TRUE(beyond.empty());
  EXPECT_EQ(beyondInfo.TotalCount, 7);
  auto bad = GetExtendedPackageRecordsByName(*store_, "", paging::OffsetParams{0, 20, true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "PageNumber cannot be less than 1");

  // Normalises to the zope-interface already stored for b2 with version 5.4. The new version does
  // not help, as uniqueness ignores it.
  std::vector<PackageRecord> twice = {Package(b2.Id, PackageLanguagePython, "Zope.Interface", "6.1")};
  Status dup = CreatePackageRecords(*store_, twice);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrorUniqueConstraint));
  std::vector<PackageRecord> empty;
  EXPECT_TRUE(CreatePackageRecords(*store_, empty));
}

TEST_P(PackagesTest, SixtyThousandPackagesGoInAllOrNone) {
  AppRecord app = NewApp("app");
  BundleRecord bundle = NewBundle(app.Id);
  // At 6,000 rows a statement this makes ten full chunks; the extra duplicate below falls alone
  // into an eleventh.
  constexpr int kPackages = 60000;  // 300,000 parameters
  std::vector<PackageRecord> list;
  for (int i = 0; i < kPackages; i++) list.push_back(Package(bundle.Id, PackageLanguageR, "pkg" + std::to_string(i), "1.0"));
  // A duplicate in the last chunk undoes the chunks before it.
  std::vector<PackageRecord> withDuplicate = list;
  withDuplicate.push_back(withDuplicate.front());
  Status dup = CreatePackageRecords(*store_, withDuplicate);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrorUniqueConstraint));
  // The duplicate is found only after ten chunks were accepted, so a count of zero proves that
  // they were rolled back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packages"), 0);

  auto start = std::chrono::steady_clock::now();
  Status s = CreatePackageRecords(*store_, list);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(s) << s.error().Message();
  // The time is only printed; no limit is asserted, so a slow machine does not fail the test.
  std::printf("%d packages in one call: %.2f s\n", kPackages, took);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packages"), kPackages);

  // Inside a transaction that rolls back, nothing stays either.
  std::vector<PackageRecord> more;
  // 7,000 rows exceed one statement, so the call takes its transactional path while already inside
  // the caller's transaction.
  for (int i = 0; i < 7000; i++) more.push_back(Package(bundle.Id, PackageLanguagePython, "more" + std::to_string(i), "1"));
  Status rolled = InNewTransaction(*store_, [&](Store& tx) -> Status {
    HY_TRY(CreatePackageRecords(tx, more));
    // The insert has succeeded by now; it is the caller's own error that must undo it. Had the
    // chunks been committed separately, the count below would be higher.
    return Unexpected(errors::New("caller gives up"));
  });
  ASSERT_FALSE(rolled);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packages"), kPackages);
}

TEST_P(PackagesTest, DeletionsByBundleLanguageAndEnvironment) {
  AppRecord app = NewApp("app");
  BundleRecord a = NewBundle(app.Id);
  BundleRecord b = NewBundle(app.Id);
  // Iterates over pointers so that a and b themselves are updated. Both get the same path, which
  // lets one deletion by environment reach two bundles.
  for (BundleRecord* x : {&a, &b}) {
    x->VenvPath = NullString{"/venvs/shared", true};
    x->PackagesMigrated = NullBool{true, true};
    ASSERT_TRUE(UpdateBundleRecord(*store_, *x));
  }
  std::vector<PackageRecord> list = {Package(a.Id, PackageLanguagePython, "numpy", "1.26"),
                                     Package(a.Id, PackageLanguageR, "quillpress", "1.7"),
                                     Package(b.Id, PackageLanguagePython, "numpy", "1.26"),
                                     Package(b.Id, PackageLanguageR, "quillpress", "1.7")};
  ASSERT_TRUE(CreatePackageRecords(*store_, list));
  ASSERT_TRUE(DeletePackageRecordsByVenvPath(*store_, "/venvs/shared"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packages WHERE language = 'python'"), 0);
  ASSERT_TRUE(DeletePackageRecordsByBundleIdAndLanguage(*store_, b.Id, PackageLanguageR));
  // What remains is the R package of a, which neither deletion so far was meant to touch.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packages"), 1);
  ASSERT_TRUE(DeleteAllPackageInfoByBundleId(*store_, a.Id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packages"), 0);
  BundleRecord cleared = ValueOf(GetBundle(*store_, a.Id));
  EXPECT_FALSE(cleared.VenvPath.Valid);
  EXPECT_FALSE(cleared.PackagesMigrated.Valid);
  // Clearing a must leave b's columns alone, even though both named the same environment.
  EXPECT_TRUE(ValueOf(GetBundle(*store_, b.Id)).VenvPath.Valid);
}

// TEST_P only defines the tests; they need this instantiation to run.
HALYARD_INSTANTIATE_BACKENDS(PackagesTest);

}  // namespace
}  // namespace halyard::store
