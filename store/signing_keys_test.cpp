/*
 * Exercises the process's signing key, its published record, the sweep of old keys and the
 * registration of encryption keys by fingerprint. A key made in memory is turned into a record of
 * base64url numbers, stored, found again by its guid and turned back into a public key that must
 * equal the first. The signing key is state shared by the whole process, so tests that depend on a
 * fresh one reset it first. The database tests run once per backend through a store opened by
 * their fixture.
 */
#include "store/signing_keys.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>

#include "store/errors.h"
#include "store/hosts.h"
#include "store/internal/db_clock.h"
#include "store/store.h"
#include "store/testing/db_clock_offset.h"
#include "store/testing/identity_test_fixture.h"
#include "util/fmt.h"

namespace halyard::store {
namespace {

using std::chrono::hours;
using ::testing::UnorderedElementsAre;

using testing::ApiCode;

TEST(HostSigningKeyTest, OneKeyPerProcessUntilReset) {
  ResetHostSigningKey();
  // All four slots exist before a thread starts, so each thread writes its own element through a
  // stable reference and no lock is needed. The joins come before the first read.
  std::vector<std::shared_ptr<const HostSigningKey>> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = GetHostSigningKey(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(EVP_PKEY_get_bits(seen[0]->PrivateKey()), 2048);
  EXPECT_EQ(GetHostSigningKey()->GuidString(), seen[0]->Guid().String());

  // The pointers in seen still own the old key after the reset, so it can be compared with the new
  // one.
  ResetHostSigningKey();
  auto fresh = GetHostSigningKey();
  EXPECT_NE(fresh->Guid(), seen[0]->Guid());
  // EVP_PKEY_eq returns 1 for equal keys, and 0 or a negative number otherwise, so the check is
  // against 1 and not against true.
  EXPECT_NE(EVP_PKEY_eq(fresh->PrivateKey(), seen[0]->PrivateKey()), 1);
}

TEST(HostSigningKeyTest, PublishedNumbersGiveBackThePublicKey) {
  auto key = GetHostSigningKey();
  auto record = NewSigningKeyRecord("alpha", key->PrivateKey(), key->Guid());
  ASSERT_TRUE(record) << record.error().Message();
  // The exponent 65537 is the bytes 01 00 01, which base64 writes as AQAB.
  EXPECT_EQ(record->E, "AQAB");
  // 255 of the 256 bytes form 85 groups of three, giving 340 characters; the last byte needs two
  // more, hence 342.
  EXPECT_EQ(record->N.size(), 342u);  // 256 bytes, unpadded
  EXPECT_EQ(record->N.find_first_of("+/="), std::string::npos);
  auto pub = record->ToKey();
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(pub->get(), key->PrivateKey()), 1);

  SigningKeyRecord bad = *record;
  // The slash belongs to the standard base64 alphabet but not to the URL form. It stands at offset
  // 3 counted from zero, the offset the message must name.
  bad.N = "not/base64url";
  auto refused = bad.ToKey();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "illegal base64 data at input byte 3");

  // Padding is not part of the stored form, and a lone last character
  // cannot hold a byte.
  for (auto [n, message] : {std::pair{"AQAB==", "illegal base64 data at input byte 4"},
                            std::pair{"AQ=B", "illegal base64 data at input byte 2"},
                            std::pair{"AQABA", "illegal base64 data at input byte 4"},
                            std::pair{"AQAB\nAQAB", "illegal base64 data at input byte 4"}}) {
    SCOPED_TRACE(n);
    // Offsets count from zero here too: in "AQ=B" the '=' is at 2, and in "AQABA" the lone
    // character is at 4. The line break is refused at 4 rather than skipped.
    bad.N = n;
    auto rejected = bad.ToKey();
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().Message(), message);
  }
}

// Key ages and hosts' last_seen go by the database's clock, which here runs
// ahead of this process's.
class SigningKeysTest : public testing::ShiftedClockTest {
 protected:
  // A published key of host made age before the database's now.
  void Publish(const std::string& host, hours age, const std::string& label) {
    // The row is inserted directly so that the test can choose its age, and the n column carries a
    // readable label in place of a real modulus.
    const std::string driver = store_->DriverName();
    // Five values are bound though four question marks are visible: the expression from DbNowPlus
    // holds the third placeholder, filled by the negated age, so 48 hours gives a time two days
    // back. Rebind runs on the finished text so that this placeholder is covered too. A failed
    // assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(store_->Exec(store_->Rebind(Sprintf("INSERT INTO signing_keys (guid, hostname, created_time, n, e) "
                                                    "VALUES (?, ?, %s, ?, ?)",
                                                    internal::DbNowPlus(driver))),
                             NewGUID(), host, internal::DbOffset(driver, -age), label, std::string("AQAB")));
  }
  // Reads back the labels that Publish put into n, so a test can name the surviving keys.
  std::vector<std::string> Labels() {
    std::vector<std::string> out;
    for (const auto& k : testing::ValueOf(ListSigningKeys(*store_))) out.push_back(k.N);
    return out;
  }
};

// Runs without the clock shift, so creation times can be compared directly with this process's
// clock.
class EncryptionKeysTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference
    // store_ unchecked.
    ASSERT_NE(store_, nullptr);
  }
  std::shared_ptr<Store> store_;
};

TEST_P(SigningKeysTest, PublishedKeyIsFoundByItsGuidOnce) {
  ResetHostSigningKey();
  ASSERT_TRUE(RegisterSigningKey(*store_, "alpha"));
  auto key = GetHostSigningKey();
  auto found = GetSigningKeyRecordByGuid(*store_, key->Guid());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Hostname, "alpha");
  EXPECT_GT(found->Id, 0);
  // The difference is taken as an absolute value, so a stamp too early fails as well as one too
  // late. A stamp from this process's clock would be off by kDatabaseAhead.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() + kDatabaseAhead - found->CreatedTime),
            std::chrono::minutes(1))
      << "stamped by the database's clock";
  auto pub = found->ToKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_eq(pub->get(), key->PrivateKey()), 1);

  // The process still holds the same key, so the second call offers a guid that is already stored.
  Status again = RegisterSigningKey(*store_, "alpha");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrorUniqueConstraint));

  auto missing = GetSigningKeyRecordByGuid(*store_, NewGUID());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrorNotFound));
}

// Of the seven keys three survive. "active-2d" goes because it is over 24 hours old and its host
// has a newer one; "lonely-3d" is older still but is its host's newest. "gone-new" and
// "silent-new" go despite an age of zero, because of their hosts. "unregistered-new" shows that a
// host name never registered is not treated as gone.
TEST_P(SigningKeysTest, SweepDropsKeysOfGoneHostsAndOldKeysButEachHostsNewest) {
  ASSERT_TRUE(RegisterHalyardHost(*store_, "active", "v", {}, {}));
  ASSERT_TRUE(RegisterHalyardHost(*store_, "lonely", "v", {}, {}));
  ASSERT_TRUE(RegisterHalyardHost(*store_, "gone", "v", {}, {}));
  ASSERT_TRUE(UnregisterHalyardHost(*store_, "gone"));
  ASSERT_TRUE(RegisterHalyardHost(*store_, "silent", "v", {}, {}));
  const std::string driver = store_->DriverName();
  // Sets last_seen 25 hours back, one hour beyond the 24 given to the sweep. The offset is bound
  // before the host name because its placeholder comes first in the text.
  ASSERT_TRUE(store_->Exec(store_->Rebind(Sprintf("UPDATE halyard_hosts SET last_seen = %s WHERE hostname = ?",
                                                  internal::DbNowPlus(driver))),
                           internal::DbOffset(driver, -hours(25)), std::string("silent")));
  Publish("active", hours(48), "active-2d");
  Publish("active", hours(1), "active-1h");
  Publish("lonely", hours(72), "lonely-3d");
  Publish("gone", hours(0), "gone-new");
  Publish("silent", hours(0), "silent-new");
  Publish("unregistered", hours(30), "unregistered-old");
  Publish("unregistered", hours(2), "unregistered-new");

  ASSERT_TRUE(RemoveStaleSigningKeysByAge(*store_, hours(24)));
  EXPECT_THAT(Labels(), UnorderedElementsAre("active-1h", "lonely-3d", "unregistered-new"));
}

TEST_P(EncryptionKeysTest, FingerprintsGetOneSharedId) {
  auto first = RegisterEncryptionKeyByFingerprint(*store_, "fp-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_GT(first->Id, 0);
  EXPECT_LT(std::chrono::system_clock::now() - first->CreatedTime, std::chrono::minutes(1));
  auto second = RegisterEncryptionKeyByFingerprint(*store_, "fp-1");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Id, first->Id);

  // A known fingerprint does not spoil the caller's transaction.
  auto tx = store_->BeginTransaction();
  ASSERT_TRUE(tx);
  auto inTx = RegisterEncryptionKeyByFingerprint(**tx, "fp-1");
  ASSERT_TRUE(inTx) << inTx.error().Message();
  EXPECT_EQ(inTx->Id, first->Id);
  // On PostgreSQL a failed insert aborts the whole transaction and later statements in it are
  // refused, so this second registration succeeds only if the repeated one raised no database
  // error.
  EXPECT_TRUE(RegisterEncryptionKeyByFingerprint(**tx, "fp-2"));
  Status done = Ok();
  (*tx)->CompleteTransaction(&done);
  EXPECT_TRUE(done) << done.error().Message();

  auto empty = RegisterEncryptionKeyByFingerprint(*store_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Fingerprint is required to register an encryption key");
  int64_t rows = 0;
  ASSERT_TRUE(store_->Get(rows, "SELECT COUNT(*) FROM encryption_keys"));
  // Only "fp-1" and "fp-2" have rows: the repeats added none, and neither did the empty
  // fingerprint.
  EXPECT_EQ(rows, 2);

  auto unknown = GetEncryptionKeyByFingerprint(*store_, "fp-9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ApiCode(unknown.error()), 4);
}

TEST_P(EncryptionKeysTest, KeyInUseByAHostCannotBeRemoved) {
  auto used = testing::ValueOf(RegisterEncryptionKeyByFingerprint(*store_, "fp-used"));
  auto spare = testing::ValueOf(RegisterEncryptionKeyByFingerprint(*store_, "fp-spare"));
  // Ties the host to the first key, which is what makes the removal below fail with 35.
  ASSERT_TRUE(RegisterHalyardHost(*store_, "alpha", "v", {}, {used.Id, true}));
  struct Case {
    int64_t id;
    // The second id lies 100 above the newest of the two keys, so no row has it and the code is
    // 17, distinct from that of a key in use.
    int code;
  } cases[] = {{used.Id, 35}, {spare.Id + 100, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Status s = RemoveEncryptionKeyById(*store_, c.id);
    ASSERT_FALSE(s);
    EXPECT_EQ(ApiCode(s.error()), c.code) << s.error().Message();
  }
  EXPECT_TRUE(RemoveEncryptionKeyById(*store_, spare.Id));
  EXPECT_EQ(ApiCode(GetEncryptionKeyByFingerprint(*store_, "fp-spare").error()), 4);
}

// A parameterised suite runs only when it is instantiated, here once for each backend.
HALYARD_INSTANTIATE_BACKENDS(SigningKeysTest);
HALYARD_INSTANTIATE_BACKENDS(EncryptionKeysTest);

}  // namespace
}  // namespace halyard::store
