/*
 * Checks how accounts are assigned to users, using the store fixture and a table that stands in
 * for the operating system's accounts. The account tests build the service with make(), call
 * Upsert and read the stored row back with account(). Editing the table between two Upserts turns
 * names and ids from free to taken and back. The name and range rules come first and need no
 * store; the last tests cover locked users, the activity marker and mail addresses.
 */
#include "users/nameservice.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/api_error.h"
#include "store/nameservice.h"
#include "store/testing/identity_test_fixture.h"
#include "users/enforcers.h"
#include "zqlog/capturing_logger.h"

namespace halyard::users {
namespace {

// Characters outside the allowed set go before the first-letter check, so "_x" gives "x" with no
// prefix. The "u" counts towards the 9 characters, leaving room for eight nines. A name with
// nothing left becomes "u".
TEST(PosixNames, SanitizesNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"John.Doe", "johndoe"},   {"123abc", "u123abc"},   {"Alexander-Hamilton", "alexander"},
      {"@@@", "u"},              {"_x", "x"},             {"9999999999999", "u99999999"},
      {"J\xc3\xb6rg", "jrg"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitizeUsername(in), want);
  }
}

TEST(PosixNames, OptionsAndRangeChecks) {
  auto bad = [](std::vector<NameserviceOption> opts) {
    auto ns = NewNameservice(nullptr, 999, opts);
    return ns ? std::string() : ns.error().Message();
  };
  // Equal bounds are refused: the maximum is left out when ids are generated, so 5000 to 5000
  // would hold no candidate.
  EXPECT_NE(bad({WithMinUID(5000), WithMaxUID(5000)}).find("The minimum allowable uid must be less than maximum "
                                                           "allowable uid"),
            std::string::npos);
  EXPECT_NE(bad({WithMinUID(5000), WithMaxUID(5000)}).find("Found Nameservice.MinUID=5000 and Nameservice.MaxUID=5000."),
            std::string::npos);
  EXPECT_EQ(bad({WithMinUID(0)}),
            "Invalid nameservice configuration: The minimum allowable uid must be greater than 0 and less than "
            "4294967295. See the `Nameservice.MinUID` configuration setting. Found Nameservice.MinUID=0.");
  EXPECT_NE(bad({WithMinUID(4294967295u)}).find("Found Nameservice.MinUID=4294967295."), std::string::npos);
  EXPECT_EQ(bad({WithMaxUID(1)}),
            "Invalid nameservice configuration: The maximum allowable uid must be greater than 1. See the "
            "`Nameservice.MaxUID` configuration setting. Found Nameservice.MaxUID=1.");
  EXPECT_EQ(bad({}), "");
}

// The system account database as a table the test controls.
struct FakeSystem {
  std::map<std::string, std::string> byName;  // name -> uid
  std::set<std::string> failingNames;
  // The returned function points back to this object, so later edits of the table reach a service
  // already built, and the table must outlive its use. A name in failingNames gives an error even
  // when the table holds it.
  SystemLookup lookup() {
    return [this](const std::string& name) -> Result<std::optional<SystemUser>> {
      if (failingNames.count(name)) return Unexpected(errors::New("ldap down"));
      auto it = byName.find(name);
      if (it == byName.end()) return std::optional<SystemUser>();
      return std::optional<SystemUser>(SystemUser{it->first, it->second});
    };
  }
  SystemLookup lookupId() {
    // Ids are compared as decimal text. If two names share one, the first in name order is
    // returned; failingNames plays no part here.
    return [this](const std::string& uid) -> Result<std::optional<SystemUser>> {
      for (const auto& [n, u] : byName) {
        if (u == uid) return std::optional<SystemUser>(SystemUser{n, u});
      }
      return std::optional<SystemUser>();
    };
  }
};

class NameserviceTest : public store::testing::IdentityTest {
 protected:
  // Puts the fake lookups in place before any Upsert, so accounts on the machine running the tests
  // can't change the outcome.
  std::shared_ptr<nameservice> make(bool on = true) {
    auto ns = NewNameservice(store_, 777, {});
    EXPECT_TRUE(ns);
    (*ns)->lookup = sys_.lookup();
    (*ns)->lookupId = sys_.lookupId();
    (*ns)->enabled = [on] { return on; };
    (*ns)->logger = logger_;
    return *ns;
  }
  // A failed read is reported and yields a default account, so the caller's own checks still run.
  store::NSSPosixUser account(int64_t userId) {
    auto a = store::GetNSSPosixUserByUserID(*store_, userId);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : store::NSSPosixUser{};
  }
  FakeSystem sys_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({});
};

TEST_P(NameserviceTest, GeneratedIdsFollowTheHashChain) {
  auto ns = make();
  store::UserRecord u = MakeUser("k1", "alice");
  const uint32_t h1 = fnv1a32("alice");
  // The modulus is 65533 - 1001 = 64532, which puts candidates between 1001 and 65532.
  const uint32_t first = 1001 + h1 % 64532;
  // The first candidate is taken by someone in the system database.
  sys_.byName["other"] = std::to_string(first);
  ASSERT_TRUE(ns->Upsert({u.Id, "alice", 0, true}));
  // The next candidate hashes the decimal text of the full previous hash, not of the id reduced
  // from it.
  const uint32_t second = 1001 + fnv1a32(std::to_string(h1)) % 64532;
  store::NSSPosixUser a = account(u.Id);
  EXPECT_EQ(a.Uid, second);
  EXPECT_EQ(a.Username, "alice");
  EXPECT_EQ(a.Gid, 777u);
  // The same name again keeps the same id while the first stays taken.
  sys_.byName["alice"] = std::to_string(second);
  // The second id is now in the system table too, but under the user's own account, so it still
  // counts as free.
  ASSERT_TRUE(ns->Upsert({u.Id, "alice", 0, true}));
  EXPECT_EQ(account(u.Id).Uid, second);
  // Once the first is free again the user moves to it.
  sys_.byName.erase("other");
  ASSERT_TRUE(ns->Upsert({u.Id, "alice", 0, true}));
  EXPECT_EQ(account(u.Id).Uid, first);
}

TEST_P(NameserviceTest, ProvidedIdsAndGeneratedNames) {
  auto ns = make();
  store::UserRecord u = MakeUser("k42", "John.Doe");
  ASSERT_TRUE(ns->Upsert({u.Id, "John.Doe", 20000, false}));
  EXPECT_EQ(account(u.Id).Username, "johndoe-20000");

  // The user's own account name counts as free for that user.
  sys_.byName["johndoe-20000"] = "20000";
  ASSERT_TRUE(ns->Upsert({u.Id, "John.Doe", 20000, false}));
  EXPECT_EQ(account(u.Id).Username, "johndoe-20000");

  // Held by someone else: the store id is appended.
  store::UserRecord v = MakeUser("k43", "john.doe");
  // Gives v the account johndoe-20001 first, so the clash on johndoe-20002 below can't pass for
  // v's own entry.
  ASSERT_TRUE(ns->Upsert({v.Id, "John.Doe", 20001, false}));
  sys_.byName["johndoe-20002"] = "1";
  ASSERT_TRUE(ns->Upsert({v.Id, "John.Doe", 20002, false}));
  EXPECT_EQ(account(v.Id).Username, "johndoe-20002-" + std::to_string(v.Id));

  sys_.byName["johndoe-20003"] = "2";
  sys_.byName["johndoe-20003-" + std::to_string(v.Id)] = "3";
  // With the fallback taken as well there is no third attempt, and the error names both
  // candidates.
  Status s = ns->Upsert({v.Id, "John.Doe", 20003, false});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unable to generate unique username for user John.Doe: both johndoe-20003 and "
                                 "johndoe-20003-" + std::to_string(v.Id) + " are unavailable");

  // A provided uid may equal the maximum, which generation leaves out; 65534 and 1000 fall just
  // outside the range.
  EXPECT_TRUE(ns->Upsert({u.Id, "jd", 65533, true}));
  Status high = ns->Upsert({u.Id, "jd", 65534, true});
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().Message(), "uid must be in the range of 1001 to 65533");
  EXPECT_FALSE(ns->Upsert({u.Id, "jd", 1000, true}));
}

TEST_P(NameserviceTest, AnotherUsersAccountIsAConflict) {
  auto ns = make();
  store::UserRecord a = MakeUser("ka", "anna");
  store::UserRecord b = MakeUser("kb", "bert");
  ASSERT_TRUE(ns->Upsert({a.Id, "shared", 30000, true}));
  // The uids differ, so the clash is on the name. A name from the provider gets no suffix to avoid
  // it, and the store's constraint error reaches the caller.
  Status s = ns->Upsert({b.Id, "shared", 30001, true});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), store::ErrorUniqueConstraint));
  // Generated ids step past one taken in the store.
  ASSERT_TRUE(ns->Upsert({a.Id, "same", 0, true}));
  ASSERT_TRUE(ns->Upsert({b.Id, "Same", 0, true}));
  EXPECT_NE(account(a.Id).Uid, account(b.Id).Uid);
}

TEST_P(NameserviceTest, LookupFailuresCountAsTakenAndAreLogged) {
  auto ns = make();
  store::UserRecord u = MakeUser("kx", "xavier");
  // A failed lookup can't prove the name free, so the longer name is used and Upsert still
  // succeeds.
  sys_.failingNames.insert("xavier-20001");
  ASSERT_TRUE(ns->Upsert({u.Id, "xavier", 20001, false}));
  EXPECT_EQ(account(u.Id).Username, "xavier-20001-" + std::to_string(u.Id));
  ASSERT_FALSE(logger_->Messages().empty());
  EXPECT_EQ(logger_->Messages()[0], "Error checking username xavier-20001 availability: ldap down");
}

TEST_P(NameserviceTest, SwitchedOffWritesNothing) {
  auto ns = make(false);
  // The same input fails once switched on, as the last check shows, so success here proves the
  // switch is read before the name.
  EXPECT_TRUE(ns->Upsert({1, "", 0, false}));
  auto on = make(true);
  EXPECT_EQ(on->Upsert({1, "", 0, false}).error().Message(), "name cannot be empty");
}

TEST_P(NameserviceTest, GeneratedIdIsNeverTheMaximum) {
  // The width is 12 - 10 = 2, so a candidate is 10 plus a remainder of 0 or 1.
  auto ns = NewNameservice(store_, 1, {WithMinUID(10), WithMaxUID(12)});
  ASSERT_TRUE(ns);
  for (int i = 0; i < 50; ++i) {
    auto [uid, text] = (*ns)->generateUid(std::to_string(i));
    EXPECT_TRUE(uid == 10 || uid == 11) << uid;
  }
}

HALYARD_INSTANTIATE_BACKENDS(NameserviceTest);

class RecordingActivity final : public store::UserActivityStore {
 public:
  Status MarkUserActivity(int64_t id) override {
    marked.push_back(id);
    return Ok();
  }
  std::vector<int64_t> marked;
};

TEST(UserChecks, LockedUsersAreRefusedEverywhere) {
  store::UserRecord user;
  EXPECT_TRUE(NewLockedUserEnforcer()->Enforce(user));
  EXPECT_TRUE(NewSessionLockedUserEnforcer()->Enforce(user));
  user.Locked = true;
  for (Status s : {NewLockedUserEnforcer()->Enforce(user), NewSessionLockedUserEnforcer()->Enforce(user)}) {
    ASSERT_FALSE(s);
    const api::ApiError* e = api::AsApiError(s.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, 50);
    EXPECT_EQ(e->Message(), "This user is locked.");
  }
}

TEST(UserChecks, MarkerSkipsTheEmptyUser) {
  auto rec = std::make_shared<RecordingActivity>();
  auto marker = newActivityMarker(rec);
  // Id 0 succeeds without reaching the store, so the record holds 7 alone.
  ASSERT_TRUE(marker->Mark(0));
  ASSERT_TRUE(marker->Mark(7));
  EXPECT_EQ(rec->marked, std::vector<int64_t>{7});
}

TEST(UserChecks, AddressesUseDisplayNames) {
  store::UserRecord a;
  a.FirstName = "Ada";
  a.LastName = "Lovelace";
  a.Email = "ada@example.org";
  store::UserRecord b;
  b.Username = "bob";
  // Without a first and last name the username stands in, and a user without an email keeps an
  // entry with an empty address.
  EXPECT_EQ(UsersToAddresses({a, b}),
            (std::vector<MailAddress>{{"Ada Lovelace", "ada@example.org"}, {"bob", ""}}));
}

}  // namespace
}  // namespace halyard::users
