/*
 * Exercises environment updates and reads on the instantiated back ends, through a store that
 * shares its crypter with the fixture. Update applies a change to the one item and yields the
 * audit, and Plain reads the rows back and decrypts them, so tests compare plain values while the
 * database holds sealed ones. The last test interleaves two updates by hooking the statement that
 * moves the version on.
 */
#include "store/app_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/errors.h"
#include "store/testing/content_test_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class AppEnvironmentTest : public testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    crypter_ = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
    // The crypter has to be in the options before OpenStore, since updates take it from the
    // store's options.
    options_.Crypter = crypter_;
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    app_ = NewApp("app");
  }
  AppEnvironmentAudit Update(AppEnvironmentUpdate u, bool total = false) {
    return ValueOf(UpdateAppEnvironment(*store_, app_.Id, u, total));
  }
  std::map<std::string, std::string> Plain() {
    std::map<std::string, std::string> out;
    for (const auto& [name, sealed] : ValueOf(GetAppEnvironmentById(*store_, app_.Id)).Values) {
      // Decrypting with the crypter that sealed the value shows that the stored form is complete,
      // not merely present.
      out[name] = ValueOf(crypter_->Decrypt(sealed));
    }
    return out;
  }
  std::shared_ptr<keysmith::crypt::Crypter> crypter_;
  AppRecord app_;
};

TEST_P(AppEnvironmentTest, UpdatesReportTheirNamesAndMoveTheVersionOn) {
  AppEnvironment fresh = ValueOf(GetAppEnvironment(*store_, app_));
  EXPECT_EQ(fresh.Version, 0);
  EXPECT_TRUE(fresh.Values.empty());
  EXPECT_EQ(ApiCode(GetAppEnvironmentById(*store_, 9999)), 4);

  // The audit's members are Added, Removed and Changed in that order; names given as B, A come
  // back as A, B.
  EXPECT_EQ(Update({{{"B", "two"}, {"A", "one"}}, {}}), (AppEnvironmentAudit{{"A", "B"}, {}, {}}));
  EXPECT_EQ(ValueOf(GetAppEnvironment(*store_, app_)).Version, 1);
  // Same value still counts as changed; a name set and deleted stays set;
  // deleting an unknown name is not reported.
  EXPECT_EQ(Update({{{"A", "one"}, {"C", "three"}}, {"C", "nope"}}), (AppEnvironmentAudit{{"C"}, {}, {"A"}}));
  EXPECT_EQ(Plain(), (std::map<std::string, std::string>{{"A", "one"}, {"B", "two"}, {"C", "three"}}));
  EXPECT_EQ(Update({{}, {"B"}}), (AppEnvironmentAudit{{}, {"B"}, {}}));
  EXPECT_EQ(Update({}), AppEnvironmentAudit{});
  // Four updates have run, and the empty one moved the version on as well: 0 to 4.
  EXPECT_EQ(ValueOf(GetAppEnvironment(*store_, app_)).Version, 4);

  // The item's copy holds the sealed values.
  AppRecord stored = ValueOf(GetAppRecord(*store_, app_.Id));
  ASSERT_TRUE(stored.EnvironmentJson.Valid);
  auto copy = nlohmann::json::parse(stored.EnvironmentJson.String);
  EXPECT_EQ(copy, nlohmann::json(ValueOf(GetAppEnvironment(*store_, app_)).Values));
  EXPECT_THAT(stored.EnvironmentJson.String, Not(HasSubstr("one")));

  // B went earlier, so with total the names left over beside D are A and C.
  EXPECT_EQ(Update({{{"D", "four"}}, {}}, true), (AppEnvironmentAudit{{"D"}, {"A", "C"}, {}}));
  EXPECT_EQ(Update({}, true), (AppEnvironmentAudit{{}, {"D"}, {}}));
  stored = ValueOf(GetAppRecord(*store_, app_.Id));
  // An aggregate over no rows is NULL with array_agg and an empty object with json_group_object.
  if (IsPostgres()) {
    EXPECT_FALSE(stored.EnvironmentJson.Valid);
  } else {
    EXPECT_EQ(stored.EnvironmentJson.String, "{}");
  }
}

TEST_P(AppEnvironmentTest, HostileValuesRoundTripAndNoPlainValueReachesAColumn) {
  // One MiB in a single value. The NUL entry below passes its length 3, as a bare literal would
  // end at the NUL and store only "a".
  std::string big(1 << 20, 'v');
  std::map<std::string, std::string> values = {
      {"QUOTES", "it's \"x\""}, {"PERCENT", "100%_%"}, {"NUL", std::string("a\0b", 3)}, {"BIG", big}};
  Update({values, {}});
  EXPECT_EQ(Plain(), values);
  std::string dump;
  std::vector<std::string> cells;
  ASSERT_TRUE(store_->Select(cells, "SELECT value FROM app_environment_variables"));
  // The newline keeps a match from running across two neighbouring cells.
  for (const auto& c : cells) dump += c + "\n";
  std::string json;
  ASSERT_TRUE(store_->Get(json, "SELECT environment_json FROM apps"));
  dump += json;
  for (const auto& [name, plain] : values) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dump.find(plain), std::string::npos);
  }
}

TEST_P(AppEnvironmentTest, TwoUpdatesFromOneVersionLoseNothing) {
  Update({{{"BASE", "0"}}, {}});
  // The first update, stopped just before it moves the version on, lets a
  // second one run to the end from the same version.
  std::atomic<bool> once{false};
  Status second = Ok();
  auto faulty = testing::OpenFaultyDB(options_, Provider(), [&](std::string_view q) -> std::optional<Error> {
    // The second update goes through store_, not the hooked connection, and once lets it start a
    // single time. On SQLite it is left out: the first update already holds the write lock and
    // could not release it before this hook returns.
    if (q.find("SET version = version + 1") != std::string_view::npos && !once.exchange(true)) {
      if (IsPostgres()) {
        auto r = UpdateAppEnvironment(*store_, app_.Id, AppEnvironmentUpdate{{{"SECOND", "2"}}, {}}, false);
        second = r ? Ok() : Status(Unexpected(r.error()));
      }
    }
    // No error is injected; the first update's own statement goes ahead and meets the version the
    // second one left.
    return std::nullopt;
  });
  auto db = CreateHalyardDbConn(NewBaseConn(faulty), options_);
  auto first = UpdateAppEnvironment(*db, app_.Id, AppEnvironmentUpdate{{{"FIRST", "1"}}, {}}, false);
  ASSERT_TRUE(db->Close());
  if (IsPostgres()) {
    ASSERT_TRUE(second) << second.error().Message();
    ASSERT_FALSE(first);
    // The first read version 1, which the second has since moved to 2, so its UPDATE matches no
    // row and its FIRST variable is rolled back.
    EXPECT_EQ(first.error().Message(), Sprintf("Failed to increment app.environment_version for app %d", app_.Id));
    EXPECT_EQ(Plain(), (std::map<std::string, std::string>{{"BASE", "0"}, {"SECOND", "2"}}));
  } else {
    // Immediate transactions run one update after the other: both stand.
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(Plain(), (std::map<std::string, std::string>{{"BASE", "0"}, {"FIRST", "1"}}));
  }
  // BASE made it 1 and exactly one later update stands on either back end, hence 2.
  EXPECT_EQ(ValueOf(GetAppEnvironment(*store_, app_)).Version, 2);

  auto tx = store_->BeginTransaction();
  ASSERT_TRUE(tx);
  // Even an empty update opens a transaction, so it is refused inside one that is already open.
  auto nested = UpdateAppEnvironment(**tx, app_.Id, {}, false);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "nested transactions are not supported.");
  Status none = Ok();
  (*tx)->CompleteTransaction(&none);
}

HALYARD_INSTANTIATE_BACKENDS(AppEnvironmentTest);

}  // namespace
}  // namespace halyard::store
