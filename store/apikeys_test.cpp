/*
 * Exercises hashing, lookup, lifetime and scopes of API keys, in two groups. The hash tests work
 * on strings alone and share the process-wide settings source and cache of verified pairs, so a
 * test that raises the bcrypt cost puts both back at cost 4 before it ends. The database tests run
 * once per backend: they create keys through CreateKey, then check the effect through the read
 * functions or by plain SQL where those would hide the stored form. Ages and last-use times come
 * from a replaceable clock, which has to be set before the call that reads it.
 */
#include "store/apikeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "store/errors.h"
#include "store/identity_config.h"
#include "store/schema.h"
#include "store/testing/identity_test_fixture.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ApiCode;
using testing::ValueOf;

// A hash of this key made by another bcrypt implementation (the OpenBSD
// code in Python's bcrypt package, not the libxcrypt we call).
constexpr std::string_view kForeignKey = "Vb7kQ2mXp9LtR4wZc8NhJ3sYf6DgA1eU";
// A bare bcrypt string without an identity, so the tests prepend getKeyIdentity(kForeignKey) to
// get a valid stored form. Its cost of 10 is part of the string and applies whatever UseCost has
// set.
constexpr std::string_view kForeignHash = "$2a$10$xj/WIS5Do4WJfAGMdCDWm.sgvy0/p9manqCJ0qvAyN7Rf.NT8fT32";

// Replaces the settings source for the whole process, leaving every setting but the bcrypt cost at
// its default. The lambda holds cost by value because it is called long after this function has
// returned.
void UseCost(int cost) {
  SetIdentitySettingsSource([cost] {
    IdentitySettings s;
    s.APIKeyBcryptCost = cost;
    return s;
  });
}

// Runs each test at cost 4, the lowest that is not replaced by 10, to keep hashing quick. The
// source is global, so TearDown has to remove it or later tests would inherit the cost.
class APIKeyHashTest : public ::testing::Test {
 protected:
  void SetUp() override { UseCost(4); }
  void TearDown() override { SetIdentitySettingsSource(nullptr); }
};

TEST_F(APIKeyHashTest, StoredFormIsIdentityThenBcrypt2a) {
  std::string key = "abcdefghijklmnopqrstuvwxyz01WXYZ";
  std::string stored = ValueOf(HashAPIKey(key));
  // 8 identity characters plus 60 of bcrypt: "$2a$04$" is 7 and salt with digest 53. The last four
  // characters WXYZ are the bytes 57 58 59 5a, which gives the identity below.
  EXPECT_EQ(stored.size(), 68u);
  EXPECT_EQ(stored.substr(0, 8), "5758595a");
  EXPECT_TRUE(std::regex_match(stored.substr(8), std::regex(R"(\$2a\$04\$[./A-Za-z0-9]{53})"))) << stored;
  EXPECT_EQ(ValueOf(reverseKeyIdentity(stored)), "WXYZ");
  EXPECT_TRUE(CheckAPIKeyHash(key, stored));
  EXPECT_TRUE(errors::Is(CheckAPIKeyHash("abcdefghijklmnopqrstuvwxyz01wxyz", stored).error(),
                         ErrMismatchedHashAndPassword));
  // With fewer than four bytes the identity covers the whole key: 'a' is 61 and 'b' is 62.
  EXPECT_EQ(getKeyIdentity("ab"), "6162");

  UseCost(10);
  EXPECT_THAT(ValueOf(HashAPIKey(key)), HasSubstr("$2a$10$"));
  // A cost of 3 falls back to 10 without an error, while 32 is refused outright; the fallback
  // covers only the low end.
  UseCost(3);
  EXPECT_THAT(ValueOf(HashAPIKey(key)), HasSubstr("$2a$10$"));
  UseCost(32);
  EXPECT_EQ(HashAPIKey(key).error().Message(), "crypto/bcrypt: cost 32 is outside allowed range (4,31)");
}

TEST_F(APIKeyHashTest, VerifiesAHashMadeElsewhere) {
  std::string stored = getKeyIdentity(kForeignKey) + std::string(kForeignHash);
  EXPECT_TRUE(CheckAPIKeyHash(kForeignKey, stored));
  // Dropping the first character keeps the last four, so the identity still agrees and the refusal
  // has to come from the bcrypt comparison.
  EXPECT_FALSE(CheckAPIKeyHash(std::string(kForeignKey).substr(1), stored));
}

TEST_F(APIKeyHashTest, KeysBeyondBcryptsReachAreRefused) {
  // 72 bytes is the longest key that can be hashed; one more byte has to fail rather than be cut
  // off.
  std::string key72(72, 'k');
  std::string stored = ValueOf(HashAPIKey(key72));
  auto tooLong = HashAPIKey(key72 + "k");
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(errors::Is(tooLong.error(), ErrAPIKeyTooLong));
  EXPECT_EQ(tooLong.error().Message(), "bcrypt: password length exceeds 72 bytes");
  // bcrypt reads 72 bytes: a longer key with the same start and the same
  // last four characters must not pass as this one.
  EXPECT_TRUE(errors::Is(CheckAPIKeyHash(key72 + "k", stored).error(), ErrAPIKeyTooLong));
  EXPECT_TRUE(CheckAPIKeyHash(key72, stored));
}

TEST_F(APIKeyHashTest, MalformedStoredFormsFailWithoutCrashing) {
  EXPECT_FALSE(reverseKeyIdentity("abc"));
  EXPECT_EQ(reverseKeyIdentity("zz000000$2a$").error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_FALSE(CheckAPIKeyHash("key", "short"));
  // Eight zeros are a well-formed identity, so this gets past the length and fails on the part
  // that should be a bcrypt hash.
  EXPECT_FALSE(CheckAPIKeyHash("key", "00000000not-a-hash"));
  // Scrubbing works in place and is not undone on failure: 41424344 has already become ABCD when
  // the second record stops the loop.
  std::vector<APIKeyRecord> recs(2);
  recs[0].HashedKey = "41424344$2a$...";
  recs[1].HashedKey = "bad";
  EXPECT_FALSE(scrubHashedKeys(recs));
  EXPECT_EQ(recs[0].HashedKey, "ABCD");
}

TEST_F(APIKeyHashTest, ACachedPairWaitsTheMeasuredCheckTime) {
  UseCost(10);
  zqlog::testing::DefaultLoggerCapture log;
  ASSERT_TRUE(InitAPIKeyCache(10, *zqlog::DefaultLogger()));
  std::smatch m;
  std::string text = log.Text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(API key check took (\d+) ms at cost setting 10)"))) << text;
  // The measured time is only available here as the whole milliseconds in the log line, so it is
  // read back from there.
  auto measured = std::chrono::milliseconds(std::stoi(m[1]));

  std::string key = "cachedkeycachedkeycachedkeyCACHE";
  std::string stored = ValueOf(HashAPIKey(key));
  // This first check runs bcrypt and puts the pair in the cache; only the second is timed. No
  // pause is passed, so the call sleeps by itself and its duration can be compared directly.
  ASSERT_TRUE(CheckAPIKeyHash(key, stored));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(CheckAPIKeyHash(key, stored));
  EXPECT_GE(std::chrono::steady_clock::now() - start, measured);
  // A pair that failed is not remembered.
  EXPECT_FALSE(CheckAPIKeyHash("cachedkeycachedkeycachedkeyXACHE", stored));
  // Keep later tests' hits quick.
  UseCost(4);
  // The measured time is process-wide too. Left at the cost 10 value, every later cache hit would
  // sleep that long.
  ASSERT_TRUE(InitAPIKeyCache(4, *zqlog::DefaultLogger()));
}

TEST_F(APIKeyHashTest, ChecksOfOnePairAtOnceMakeOneBcrypt) {
  UseCost(10);
  ASSERT_TRUE(InitAPIKeyCache(10, *zqlog::DefaultLogger()));
  // CPU time of the whole process, summed over its threads. Threads that sleep or wait add next to
  // nothing, so the figure tells how many bcrypts really ran, which elapsed time could not.
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const std::string stored = ValueOf(HashAPIKey(kForeignKey));
  // The cost of one check, measured on a pair of its own.
  const std::string alone = ValueOf(HashAPIKey("alonekeyalonekeyalonekeyalonekey"));
  // A separate pair is used because checking the real one here would cache it, and the threads
  // below would then run no bcrypt at all.
  auto before = cpu();
  ASSERT_TRUE(CheckAPIKeyHash("alonekeyalonekeyalonekeyalonekey", alone));
  const auto one = cpu() - before;

  constexpr int kAtOnce = 8;
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "matching key" : "wrong key");
    const std::string key = right ? std::string(kForeignKey) : "wrongkeywrongkeywrongkeywrongkey";
    std::vector<std::thread> threads;
    // Each thread writes only its own index in these vectors, so no lock is needed; they are read
    // after every thread has been joined.
    std::vector<Status> results(kAtOnce, Ok());
    std::vector<std::chrono::nanoseconds> took(kAtOnce);
    std::vector<std::chrono::nanoseconds> pauses(kAtOnce);
    before = cpu();
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&, i] {
        std::chrono::nanoseconds pause{0};
        const auto start = std::chrono::steady_clock::now();
        results[i] = CheckAPIKeyHash(key, stored, &pause);
        // The pause is time the caller still owes, not time spent in the call, so it is added to
        // get the least a reply would take.
        took[i] = std::chrono::steady_clock::now() - start + pause;
        pauses[i] = pause;
      });
    }
    for (auto& t : threads) t.join();
    // Eight separate checks would cost about 8 times one. The bound of 3 leaves room for thread
    // overhead and noise around a single bcrypt.
    EXPECT_LT(cpu() - before, 3 * one);
    int full = 0;
    int checked = 0;
    for (int i = 0; i < kAtOnce; ++i) {
      EXPECT_EQ(bool(results[i]), right);
      // Counts replies that take about a full check. The tenth of slack absorbs variation: with a
      // measured 60 ms, 54 ms still counts.
      full += took[i] >= APIKeyCheckTime().chrono() * 9 / 10;
      // A waiter's caller counts the pause from its own start, which came
      // before the wait: the whole check's time, as for a hit.
      if (pauses[i].count() == 0) {
        // A zero pause marks the thread that ran bcrypt itself, as the cache has been measured and
        // a waiter would owe a nonzero time.
        checked++;
      } else {
        EXPECT_EQ(pauses[i], APIKeyCheckTime().chrono());
      }
    }
    EXPECT_LE(checked, 1);
    // Whoever waited owes a check's time from its start. Only the one that
    // made the check may be quicker, when the measured time was slower than
    // its own bcrypt.
    if (right) {
      EXPECT_GE(full, kAtOnce - 1);
    }
  }
  UseCost(4);
  ASSERT_TRUE(InitAPIKeyCache(4, *zqlog::DefaultLogger()));
}

TEST_F(APIKeyHashTest, DumpProcessorHashesTheFirstQuotedText) {
  // The processor must also be registered under this name and version, not merely be callable.
  ASSERT_TRUE(FindDumpProcessor("core", 590));
  // Three kinds of line: two quoted texts, of which only the first is hashed; no quotes; and a
  // single quote, which opens no pair and leaves the line as it was.
  std::string out = ValueOf(coreDumpProcessor590(
      "INSERT INTO api_keys VALUES (1, 'plainkeyplainkeyplainkeyplainKEYS', 'x');\nno quotes here\n'one\n"));
  std::vector<std::string> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(INSERT INTO api_keys VALUES \(1, '([^']+)', 'x'\);)")));
  EXPECT_TRUE(CheckAPIKeyHash("plainkeyplainkeyplainkeyplainKEYS", m[1].str()));
  EXPECT_EQ(lines[1], "no quotes here");
  EXPECT_EQ(lines[2], "'one");
  // getline drops line ends, so the final newline has to be checked on the raw output.
  EXPECT_EQ(out.back(), '\n');
  // An 80-byte key cannot be hashed, and that fails the whole dump instead of passing the plain
  // key through.
  EXPECT_FALSE(coreDumpProcessor590("('" + std::string(80, 'k') + "')"));
}

TEST(APIKeyRecordValues, TypeColumnAndAuditIdentity) {
  APIKeyType t;
  // The column is accepted as a blob as well as a string type would be, but an integer is refused
  // with the driver-style message below.
  ASSERT_TRUE(t.Scan(SqlValue::Blob("service")));
  EXPECT_EQ(t, APIKeyTypeService);
  EXPECT_EQ(t.Scan(SqlValue::Int(3)).error().Message(), "sql: cannot convert int64 to APIKeyType");
  APIKeyRecord r;
  r.Id = APIKeyRecordId(4);
  r.Name = "deploy";
  EXPECT_EQ(r.AsAuditObject().ObjectType, "API key");
  EXPECT_EQ(r.AsAuditObject().ObjectDesc, "deploy");
  EXPECT_EQ(r.AsAuditObject().ObjectId, 4);
  EXPECT_TRUE(r.AuditLogFields().empty());
}

// Database fixture, run for each backend. The base SetUp must come first because MakeUser needs
// its store, and the cost is lowered before any key is made. TearDown removes the global settings
// and clock before the base cleans up. Inside this namespace testing is halyard::store::testing,
// hence the leading :: for the gtest names.
class APIKeysTest : public testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    UseCost(4);
    user_ = MakeUser("ann");
  }
  void TearDown() override {
    SetIdentitySettingsSource(nullptr);
    SetIdentityClockForTesting(nullptr);
    IdentityTest::TearDown();
  }
  // Creates a key that passes validation: service keys get no owner or role, the other types
  // belong to user_ as publisher. An empty key lets CreateKey generate one. A failure is recorded
  // but does not stop the test, so the record returned may then be incomplete.
  APIKeyRecord Key(const std::string& name, const APIKeyType& type = APIKeyTypeUser, const std::string& key = "") {
    APIKeyRecord r;
    r.Name = name;
    r.UserId = type == APIKeyTypeService ? 0 : user_.Id;
    r.UserRole = type == APIKeyTypeService ? "" : "publisher";
    r.Type = type;
    r.Key = key;
    Status s = CreateKey(*store_, r);
    EXPECT_TRUE(s) << s.error().Message();
    return r;
  }
  int64_t Keys() { return Count("SELECT COUNT(*) FROM api_keys"); }
  UserRecord user_;
};

TEST_P(APIKeysTest, CreationValidatesCompletesAndHidesTheHash) {
  APIKeyRecord shortKey = Key("short", APIKeyTypeUser, "twenty-characters-12");
  EXPECT_EQ(shortKey.Key.size(), 32u);
  EXPECT_TRUE(std::regex_match(shortKey.Key, std::regex("[A-Za-z][A-Za-z0-9]{31}"))) << shortKey.Key;
  // After creation the record carries the last four of the 32 characters, from index 28, and not
  // the stored hash.
  EXPECT_EQ(shortKey.HashedKey, shortKey.Key.substr(28));
  EXPECT_EQ(shortKey.Type, APIKeyTypeUser);
  EXPECT_EQ(shortKey.CreatedTime, shortKey.LastUsedTime);
  EXPECT_FALSE(IsEmptyGuid(shortKey.Guid));
  std::string longKey(40, 'L');
  EXPECT_EQ(Key("long", APIKeyTypeUser, longKey).Key, longKey);

  std::string stored;
  // Read with plain SQL, since the read functions reduce this column to the last four characters.
  ASSERT_TRUE(store_->Get(stored, store_->Rebind("SELECT key FROM api_keys WHERE id = ?"), shortKey.Id));
  EXPECT_EQ(stored.size(), 68u);
  EXPECT_EQ(stored.substr(0, 8), getKeyIdentity(shortKey.Key));

  APIKeyRecord service;
  service.Name = "svc";
  service.Type = APIKeyTypeService;
  ASSERT_TRUE(CreateKey(*store_, service));
  EXPECT_EQ(service.UserId, 0);

  struct Case {
    std::string name;
    APIKeyRecord rec;
    Error want;
  };
  // Builds records without creating them, because Key() would report the expected failures as
  // errors.
  auto rec = [&](std::string name, int64_t user, std::string role, APIKeyType type, std::string key = "") {
    APIKeyRecord r;
    r.Name = std::move(name);
    r.UserId = user;
    r.UserRole = std::move(role);
    r.Type = std::move(type);
    r.Key = std::move(key);
    return r;
  };
  // Each record has one fault only, so the error can have no other cause. An empty type counts as
  // "user", which is why role and owner are still demanded.
  Case cases[] = {
      {"no name", rec("", user_.Id, "viewer", APIKeyTypeUser), ErrAPIKeyMissingName},
      {"no role", rec("k", user_.Id, "", APIKeyType()), ErrAPIKeyMissingUserRole},
      {"no owner", rec("k", 0, "viewer", APIKeyType()), ErrAPIKeyMissingOwnership},
      {"too long", rec("k", user_.Id, "viewer", APIKeyTypeUser, std::string(73, 'x')), ErrAPIKeyTooLong},
  };
  int64_t before = Keys();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = CreateKey(*store_, c.rec);
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), c.want)) << s.error().Message();
  }
  // Validation and hashing both come before the insert, so the four failures leave no row behind.
  EXPECT_EQ(Keys(), before);
}

TEST_P(APIKeysTest, ReadsCarryTheLastFourCharactersOnly) {
  // These keys are exactly 32 characters long; a shorter one would be replaced at random and the
  // endings checked below would be lost.
  APIKeyRecord user = Key("u", APIKeyTypeUser, "userkeyuserkeyuserkeyuserkeyUSR1");
  APIKeyRecord eph = Key("e", APIKeyTypeEphemeral, "ephkeyephkeyephkeyephkeyephkEPH1");
  APIKeyRecord svc = Key("s", APIKeyTypeService, "svckeysvckeysvckeysvckeysvckSVC1");
  auto check = [](const APIKeyRecord& r, const std::string& last4) {
    EXPECT_EQ(r.HashedKey, last4);
    EXPECT_TRUE(r.Key.empty());
  };
  check(ValueOf(GetKey(*store_, user.Id)), "USR1");
  check(ValueOf(GetKeyByOwner(*store_, eph.Id, user_.Id)), "EPH1");
  check(ValueOf(GetKeyByKey(*store_, "svckeysvckeysvckeysvckeysvckSVC1")), "SVC1");
  check(ValueOf(GetServiceTokenByGuid(*store_, svc.Guid)), "SVC1");
  std::vector<std::string> all;
  for (const auto& r : ValueOf(ListKeys(*store_))) all.push_back(r.HashedKey);
  EXPECT_THAT(all, ::testing::UnorderedElementsAre("USR1", "EPH1", "SVC1"));
  // The ephemeral key has the same owner but is left out, as the listing takes only keys of type
  // "user".
  auto mine = ValueOf(ListKeysByOwner(*store_, user_.Id));
  ASSERT_EQ(mine.size(), 1u);
  check(mine[0], "USR1");
  auto services = ValueOf(ListServiceTokens(*store_));
  ASSERT_EQ(services.size(), 1u);
  check(services[0], "SVC1");
  EXPECT_EQ(ValueOf(GetServiceTokenCount(*store_)), 1);

  EXPECT_EQ(ApiCode(GetKey(*store_, APIKeyRecordId(999))), 4);
  // A key of another owner gives the same code as one that does not exist.
  EXPECT_EQ(ApiCode(GetKeyByOwner(*store_, user.Id, user_.Id + 1)), 4);
  EXPECT_TRUE(errors::Is(GetServiceTokenByGuid(*store_, user.Guid).error(), ErrorNotFound));
}

TEST_P(APIKeysTest, PresentedKeysAreFoundByIdentityAndProvenByBcrypt) {
  // Both keys end in SAME and get the identity 53414d45, so a lookup finds two candidate rows and
  // bcrypt has to pick the right one.
  APIKeyRecord a = Key("a", APIKeyTypeUser, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaSAME");
  APIKeyRecord b = Key("b", APIKeyTypeUser, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbSAME");
  EXPECT_EQ(ValueOf(GetKeyByKey(*store_, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaSAME")).Id, a.Id);
  EXPECT_EQ(ValueOf(GetKeyByKey(*store_, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbSAME")).Id, b.Id);
  // The second lookup of a key is answered from the cache.
  EXPECT_EQ(ValueOf(GetKeyByKey(*store_, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaSAME")).Id, a.Id);
  // This key shares the identity but matches neither hash, while the next finds no candidate row;
  // both end in code 4.
  EXPECT_EQ(ApiCode(GetKeyByKey(*store_, "ccccccccccccccccccccccccccccSAME")), 4);
  EXPECT_EQ(ApiCode(GetKeyByKey(*store_, "nothing-shares-this-identity")), 4);

  // A key stored with another implementation's hash.
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO api_keys (name, user_id, key, created_time, last_used_time, "
                                          "type, user_role) VALUES ('foreign', ?, ?, ?, ?, 'user', 'viewer')"),
                           user_.Id, getKeyIdentity(kForeignKey) + std::string(kForeignHash),
                           SqlValue::Time(IdentityNow()), SqlValue::Time(IdentityNow())));
  APIKeyRecord foreign = ValueOf(GetKeyByKey(*store_, kForeignKey));
  EXPECT_EQ(foreign.Name, "foreign");
  EXPECT_EQ(foreign.HashedKey, "A1eU");
}

TEST_P(APIKeysTest, UpdatesMarksAndRemovals) {
  APIKeyRecord k = Key("k");
  k.Name = "renamed";
  k.UserRole = "viewer";
  // The type is changed only to show that UpdateKeyRecord ignores it: the key read back is still a
  // "user" key.
  k.Type = APIKeyTypeService;
  ASSERT_TRUE(UpdateKeyRecord(*store_, k));
  APIKeyRecord back = ValueOf(GetKey(*store_, k.Id));
  EXPECT_EQ(back.Name, "renamed");
  EXPECT_EQ(back.UserRole, "viewer");
  EXPECT_EQ(back.Type, APIKeyTypeUser);
  APIKeyRecord missing = k;
  missing.Id = APIKeyRecordId(999);
  EXPECT_EQ(ApiCode(UpdateKeyRecord(*store_, missing).error()), 18);

  // A fixed clock allows the last-use time to be compared exactly.
  SetIdentityClockForTesting([] { return TimePoint(std::chrono::seconds(1'900'000'000)); });
  ASSERT_TRUE(MarkKeyUse(*store_, k.Id));
  ASSERT_TRUE(MarkKeyUse(*store_, APIKeyRecordId(999)));
  EXPECT_EQ(ValueOf(GetKey(*store_, k.Id)).LastUsedTime, TimePoint(std::chrono::seconds(1'900'000'000)));
  ASSERT_TRUE(NewAPIKeyActivityStore(store_)->MarkKeyUse(k.Id));

  ASSERT_TRUE(SetKeyScopes(*store_, k.Id, {"write", "read"}));
  // The owner is part of the condition: a wrong one reports code 17 and deletes nothing, so the
  // RemoveKey that follows still finds the key.
  EXPECT_EQ(ApiCode(RemoveKeyByOwner(*store_, k.Id, user_.Id + 1).error()), 17);
  ASSERT_TRUE(RemoveKey(*store_, k.Id));
  // Its scopes go with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_key_scopes"), 0);
  Status again = RemoveKey(*store_, k.Id);
  EXPECT_EQ(ApiCode(again.error()), 17);
  EXPECT_EQ(again.error().Message(), "The requested item could not be removed because it does not exist.");
  APIKeyRecord owned = Key("owned");
  ASSERT_TRUE(RemoveKeyByOwner(*store_, owned.Id, user_.Id));
}

TEST_P(APIKeysTest, EphemeralKeysGoByJobUserAndOrphanSweep) {
  ASSERT_TRUE(store_->Exec("INSERT INTO jobs (key, app_id) VALUES ('live-job', 0)"));
  // Makes an ephemeral key of a given age by setting the clock back before CreateKey takes the
  // creation time from it. The clock stays there afterwards, so it must be set to the present
  // again before a sweep.
  auto ephemeral = [&](const std::string& name, const std::string& job, std::chrono::minutes age) {
    SetIdentityClockForTesting([age] { return TimePoint(std::chrono::seconds(1'900'000'000)) - age; });
    APIKeyRecord r;
    r.Name = name;
    r.UserId = user_.Id;
    r.UserRole = "publisher";
    r.Type = APIKeyTypeEphemeral;
    if (!job.empty()) r.JobKey = NullString{job, true};
    EXPECT_TRUE(CreateKey(*store_, r));
    return r;
  };
  ephemeral("gone-job", "dead-job", std::chrono::minutes(120));
  ephemeral("no-job", "", std::chrono::minutes(120));
  ephemeral("live", "live-job", std::chrono::minutes(120));
  ephemeral("young", "dead-job", std::chrono::minutes(1));
  SetIdentityClockForTesting([] { return TimePoint(std::chrono::seconds(1'900'000'000)) - std::chrono::hours(5); });
  // Both are five hours old and name no job, yet survive, because the sweep touches only ephemeral
  // keys.
  Key("old-user");
  Key("old-service", APIKeyTypeService);
  SetIdentityClockForTesting([] { return TimePoint(std::chrono::seconds(1'900'000'000)); });

  // gone-job and no-job are two hours old without a job row and go. live is as old but has its
  // row, and young is only a minute old.
  ASSERT_TRUE(RemoveOrphanedKeys(*store_, std::chrono::hours(1)));
  std::vector<std::string> names;
  for (const auto& r : ValueOf(ListKeys(*store_))) names.push_back(r.Name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("live", "young", "old-user", "old-service"));

  // 61 minutes is just past the one-hour limit of SweepOrphanedKeys, which brings the count back
  // to 4.
  ephemeral("swept", "", std::chrono::minutes(61));
  SetIdentityClockForTesting([] { return TimePoint(std::chrono::seconds(1'900'000'000)); });
  SweepOrphanedKeys(*store_);
  EXPECT_EQ(Keys(), 4);
  // job_metrics refers to jobs.
  ASSERT_TRUE(store_->Exec(IsPostgres() ? "DROP TABLE jobs CASCADE" : "DROP TABLE jobs"));
  zqlog::testing::DefaultLoggerCapture log;
  // Without the jobs table the statement fails. The sweep returns nothing, so the log is the only
  // place where the failure shows.
  SweepOrphanedKeys(*store_);
  EXPECT_THAT(log.Text(), HasSubstr("Error removing orphaned ephemeral API keys: "));

  ASSERT_TRUE(RemoveEphemeralKeysByJobKey(*store_, "dead-job"));
  // old-user is the name of a key, not a job key, so this removes nothing and is no error. Only
  // young went, leaving 3.
  ASSERT_TRUE(RemoveEphemeralKeysByJobKey(*store_, "old-user"));
  EXPECT_EQ(Keys(), 3);
  ASSERT_TRUE(RemoveEphemeralKeysByUser(*store_, user_.Id));
  names.clear();
  for (const auto& r : ValueOf(ListKeys(*store_))) names.push_back(r.Name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("old-user", "old-service"));
}

// A finalized or skipped job's key goes at once; running and pending jobs
// keep theirs.
TEST_P(APIKeysTest, EndedJobKeysGoWhateverTheirAge) {
  // Status 2 is finalized, 3 skipped, 0 running and 1 pending. The keys made below are new, so an
  // age limit would have kept them all.
  ASSERT_TRUE(store_->Exec("INSERT INTO jobs (key, app_id, status) VALUES ('done', 1, 2), ('skipped', 1, 3), "
                           "('running', 1, 0), ('pending', 1, 1)"));
  for (const char* job : {"done", "skipped", "running", "pending"}) {
    APIKeyRecord r;
    r.Name = job;
    r.UserId = user_.Id;
    r.UserRole = "publisher";
    r.Type = APIKeyTypeEphemeral;
    r.JobKey = NullString{job, true};
    ASSERT_TRUE(CreateKey(*store_, r));
  }
  Key("user-key");
  ASSERT_TRUE(RemoveEndedJobKeys(*store_));
  std::vector<std::string> names;
  for (const auto& r : ValueOf(ListKeys(*store_))) names.push_back(r.Name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("running", "pending", "user-key"));
}

TEST_P(APIKeysTest, ScopesAndServiceTokenRemoval) {
  APIKeyRecord svc = Key("svc", APIKeyTypeService);
  ASSERT_TRUE(SetKeyScopes(*store_, svc.Id, {"b", "a", "c"}));
  EXPECT_THAT(ValueOf(GetKeyScopes(*store_, svc.Id)), ElementsAre("a", "b", "c"));
  ASSERT_TRUE(SetKeyScopes(*store_, svc.Id, {"z"}));
  EXPECT_THAT(ValueOf(GetKeyScopes(*store_, svc.Id)), ElementsAre("z"));
  Status missing = SetKeyScopes(*store_, APIKeyRecordId(999), {"a"});
  EXPECT_TRUE(errors::Is(missing.error(), ErrorForeignKeyConstraint)) << missing.error().Message();
  // The failed call for key 999 must leave the scopes of other keys alone.
  EXPECT_THAT(ValueOf(GetKeyScopes(*store_, svc.Id)), ElementsAre("z"));
  // SetKeyScopes opens a transaction of its own, so handing it one already open is refused before
  // any scope changes.
  auto tx = ValueOf(store_->BeginTransaction());
  EXPECT_EQ(SetKeyScopes(*tx, svc.Id, {}).error().Message(), "nested transactions are not supported.");
  Status done = Ok();
  tx->CompleteTransaction(&done);

  EXPECT_TRUE(errors::Is(RemoveServiceToken(*store_, APIKeyRecordId(999)).error(), ErrorNotFound));
  ASSERT_TRUE(RemoveServiceToken(*store_, svc.Id));
  EXPECT_EQ(Keys(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_key_scopes"), 0);
  APIKeyRecord other = Key("other", APIKeyTypeService);
  // An empty list is valid and reads back as an empty vector, not as an error.
  ASSERT_TRUE(SetKeyScopes(*store_, other.Id, {}));
  EXPECT_TRUE(ValueOf(GetKeyScopes(*store_, other.Id)).empty());
}

HALYARD_INSTANTIATE_BACKENDS(APIKeysTest);

}  // namespace
}  // namespace halyard::store
