/*
 * Checks the refresh schedule on its own and then whole refreshes against a store and a test
 * directory. The directory puts alice in g1 and g2, while the store knows g1 and g3 and has her in
 * g3. A complete refresh therefore turns {g3} into {g1}, one that may not remove gives {g1, g3},
 * and one that is skipped or rolled back leaves {g3}. The tests tell these outcomes apart by her
 * groups, the fields of her stored row and the captured log text.
 */
#include "auth/providers/ldap/membership_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "auth/providers/ldap/testing/sections.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "logger/debug/regions.h"
#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"
#include "store/users.h"
#include "util/testing/ports.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::Slapd;

// These constants build on each other and are initialised in the order they are written, so
// kPeople has to stay above kAlice.
const std::string kPeople = std::string("ou=people,") + testing::kBaseDN;
const std::string kGroups = std::string("ou=groups,") + testing::kBaseDN;
const std::string kAlice = "uid=alice," + kPeople;
std::string groupDN(const std::string& cn) { return "cn=" + cn + "," + kGroups; }

TEST(NextMembershipUpdateTest, FallsBetween70And79Point95PercentOfTheInterval) {
  // The offset is random, so the bounds are tried on many draws; a single run need not hit either
  // end.
  for (int i = 0; i < 200; i++) {
    store::LDAPMemberRecord m;
    const util::TimePoint now = Clock::now();
    calculateNextMembershipUpdate(m, Duration(4h), now);
    ASSERT_TRUE(m.Expiration.Valid && m.NextUpdate.Valid);
    EXPECT_EQ(m.Expiration.Time - now, std::chrono::hours(4));
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(m.NextUpdate.Time - now).count();
    // 4h is 14400 seconds. The lowest draw gives 70%, which is 10080, and the highest gives
    // 79.95%, which is 11512.8 and is cut to 11512. A full 80% would be 11520 and fail.
    EXPECT_GE(s, 10080);
    EXPECT_LE(s, 11512);
  }
  EXPECT_EQ(newUpdaterError("Error obtaining user ID 7", errors::New("boom")).Message(),
            "[membership update] Error obtaining user ID 7: boom");
}

// A directory section that runs hook while a user's groups are asked.
class HookedClient final : public Client {
 public:
  HookedClient(std::shared_ptr<Client> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  Result<User> Authenticate(const User& u, const std::string& p) const override { return inner_->Authenticate(u, p); }
  const std::shared_ptr<const config::LDAPConfig>& Configuration() const override { return inner_->Configuration(); }
  Result<bool> IsMemberOf(const UniqueId& u, const std::vector<UniqueId>& g) const override {
    return inner_->IsMemberOf(u, g);
  }
  Result<std::vector<User>> ListMembers(const UniqueId& g, int limit) const override {
    return inner_->ListMembers(g, limit);
  }
  Result<std::vector<Group>> ListUserGroups(const UniqueId& u, User* fill) const override {
    // Runs to its end before the real lookup starts, so a test can change the store at the exact
    // point where the refresh is waiting for the directory.
    hook_();
    return inner_->ListUserGroups(u, fill);
  }
  Result<Group> LookupGroupByDN(const DistinguishedName& dn) const override { return inner_->LookupGroupByDN(dn); }
  Result<Group> LookupGroupByUniqueId(const UniqueId& id, const std::string& a) const override {
    return inner_->LookupGroupByUniqueId(id, a);
  }
  Result<User> LookupUserByDN(const DistinguishedName& dn) const override { return inner_->LookupUserByDN(dn); }
  Result<User> LookupUserByUniqueId(const UniqueId& id, const std::string& a) const override {
    return inner_->LookupUserByUniqueId(id, a);
  }
  const std::string& Name() const override { return inner_->Name(); }
  Result<std::vector<Group>> SearchGroups(const std::string& p) const override { return inner_->SearchGroups(p); }
  Result<std::vector<User>> SearchUsers(const std::string& p) const override { return inner_->SearchUsers(p); }

 private:
  std::shared_ptr<Client> inner_;
  std::function<void()> hook_;
};

// The default steps, with the timing write failing.
class FailingTimingHandler final : public defaultUpdateHandler {
 public:
  // Only the last step is replaced. The new schedule and the groups have been written by the time
  // it fails, which gives the rollback something to undo. The ID in the message is fixed text, not
  // taken from the record.
  Status finishMembershipUpdate(const zqlog::DebugLogger&, store::Store&, store::LDAPMemberRecord&, util::TimePoint,
                                int) override {
    return Unexpected(newUpdaterError("Error updating update timing for user ID 1", errors::New("disk full")));
  }
};

class MembershipRefreshTest : public store::testing::IdentityTest {
 protected:
  // The directory is started once and shared by the tests of the suite, none of which changes its
  // entries. TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    slapd_ = new Slapd();
    std::string ldif = "dn: " + kAlice + "\nobjectClass: inetOrgPerson\nuid: alice\ncn: alice\nsn: alice\n\n";
    for (const char* g : {"g1", "g2"}) {
      ldif += "dn: " + groupDN(g) + "\nobjectClass: groupOfNames\ncn: " + g + "\nmember: " + kAlice + "\n\n";
    }
    // No test can give a meaningful result without these entries, so the whole process stops here.
    if (!slapd_->Add(ldif)) std::abort();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    // Runs first because the records created below go into the store of the base fixture.
    IdentityTest::SetUp();
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Server.NodeName = "node-7";
    cfg->Authentication.MirroredLDAPServers = mirrored_;
    config::SetConfig(cfg);
    // Both the debug level and the LDAP region are switched on, since several tests search the log
    // for lines written through the debug logger.
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
    zqlog::Enable(logger::debug::LDAP);
    // The provider key is the DN, which is also what client() configures as the unique id. That is
    // how directory entries and stored records find each other.
    alice_.ProviderKey = store::ProviderKey(kAlice);
    alice_.Username = "alice";
    alice_.UserRole = "viewer";
    alice_.DN = store::NewNullString(kAlice, true);
    ASSERT_TRUE(store::CreateUserRecord(*store_, alice_));
    // g1 is stored without alice and so can only be gained, g3 has her and can only be lost, and
    // g2 is left out to show that a refresh does not create it.
    for (const char* g : {"g1", "g3"}) {
      store::GroupRecord r;
      r.Name = g;
      r.ProviderKey = store::ProviderKey(groupDN(g));
      r.DN = store::NewNullString(groupDN(g), true);
      ASSERT_TRUE(store::CreateGroupRecord(*store_, r));
      if (std::string(g) == "g3") {
        ASSERT_TRUE(store::AddGroupMember(*store_, r.Id, alice_.Id));
      }
    }
  }
  // Logger settings and configuration are global, so they are put back before the next test; the
  // base fixture is torn down last.
  void TearDown() override {
    zqlog::Disable(logger::debug::LDAP);
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }

  static std::shared_ptr<Client> client(const std::string& name, const std::string& address) {
    config::LDAPConfig c = testing::Section(address);
    c.UserFilterBase = "objectClass=inetOrgPerson";
    c.GroupFilterBase = "objectClass=groupOfNames";
    // Using the DN as id for users and groups makes the directory's ids equal to the provider keys
    // stored in SetUp.
    c.UniqueIdAttribute = "DN";
    c.GroupUniqueIdAttribute = "DN";
    return testing::NewClient(name, std::move(c));
  }
  // The address of a port that was just found free. Nothing in these tests listens there, so
  // connecting to it fails.
  static std::string down() { return "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort()); }

  // The braces below fill RefreshSettings by position, so they must follow its field order. The
  // null at the end selects the default handler.
  RefreshSettings settings(std::vector<std::shared_ptr<Client>> clients) {
    // The section would create groups (and so names them off by unique
    // id); the refresh must create none and still match by unique id.
    return RefreshSettings{store_, std::move(clients), Duration(4h), {true, false},
                           zqlog::DefaultLogger(), zqlog::NewDebugLogger(logger::debug::LDAP), nullptr};
  }
  // Leaves NextUpdate unset, which is what makes the row due. A failed assertion in here ends only
  // this helper, not the test that called it.
  void scheduled(util::TimePoint expiration) {
    store::LDAPMemberRecord m;
    m.UserId = alice_.Id;
    m.Expiration = store::NewNullTime(expiration, true);
    ASSERT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) { return store::CreateLDAPMemberRecord(tx, m); }));
  }
  // Goes through lockMember in a transaction of its own, so it must not be called while another
  // transaction holds the row. If there is no row, the expectation fails and a record with only
  // UserId set comes back.
  store::LDAPMemberRecord row() {
    store::LDAPMemberRecord m;
    m.UserId = alice_.Id;
    EXPECT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) { return lockMember(tx, m); }));
    return m;
  }
  std::vector<std::string> groups() {
    std::vector<std::string> out;
    // Held by name: a range over a temporary's value() would dangle.
    const auto listed = store::ListUserGroups(*store_, alice_.Id);
    for (const store::GroupRecord& g : listed.value()) out.push_back(g.Name);
    // Sorted so that comparisons do not depend on the order in which the store lists groups.
    std::sort(out.begin(), out.end());
    return out;
  }
  int storedGroups() { return static_cast<int>(store::ListAllGroups(*store_).value().size()); }

  // SetUp copies this into the configuration, so changing it in a test body comes too late;
  // RemovalsWaitForACompleteAnswer installs its own configuration instead.
  bool mirrored_ = true;
  store::UserRecord alice_;
  zqlog::testing::DefaultLoggerCapture log_;
  static Slapd* slapd_;
};
Slapd* MembershipRefreshTest::slapd_ = nullptr;

TEST_P(MembershipRefreshTest, ScheduledRowIsRefreshedWithoutCreatingGroups) {
  // An hour in the past, to trigger the expiry warning while the refresh still has to succeed.
  const util::TimePoint expired = Clock::now() - 1h;
  scheduled(expired);
  ASSERT_TRUE(UpdateMemberships(settings({client("east", slapd_->Address())}), alice_.Id));
  EXPECT_EQ(groups(), std::vector<std::string>{"g1"});
  // Still g1 and g3: the directory also named g2, but it was not created.
  EXPECT_EQ(storedGroups(), 2);
  store::LDAPMemberRecord m = row();
  EXPECT_TRUE(m.NextUpdate.Valid);
  // The new value is about 4h ahead; comparing with 3h leaves ample room for the time the test
  // takes.
  EXPECT_GT(m.Expiration.Time, Clock::now() + 3h);
  EXPECT_EQ(m.LastHostname.String, "node-7");
  EXPECT_TRUE(m.LastTiming.Valid);
  EXPECT_GT(m.LastTiming.Int64, 0);
  // The warning has to name the old expiration, which holds only if it is written before the row
  // is rescheduled.
  EXPECT_NE(log_.Text().find("Warning: User " + std::to_string(alice_.Id) + " membership expired at " +
                             util::FormatTime(expired, util::kRFC3339, true) + "."),
            std::string::npos)
      << log_.Text();
  // The count is of the groups the directory gave, g2 among them.
  EXPECT_NE(log_.Text().find("had 2 memberships updated successfully, next update at "), std::string::npos);
}

TEST_P(MembershipRefreshTest, NothingToDoIsNoError) {
  // No row exists yet, so the refresh ends at its first look and alice keeps g3.
  ASSERT_TRUE(UpdateMemberships(settings({client("east", slapd_->Address())}), alice_.Id));
  EXPECT_NE(log_.Text().find("membership status is no longer available"), std::string::npos);
  EXPECT_EQ(groups(), std::vector<std::string>{"g3"});

  store::LDAPMemberRecord m;
  m.UserId = alice_.Id;
  ASSERT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) {
    return handleNewMember(*zqlog::DefaultLogger(), tx, m, Duration(4h));
  }));
  store::LDAPMemberRecord fresh = row();
  EXPECT_FALSE(fresh.NextUpdate.Valid);
  EXPECT_GT(fresh.Expiration.Time, Clock::now() + 3h);
  // A login refreshed the user after the item was queued.
  calculateNextMembershipUpdate(m, Duration(4h), Clock::now());
  ASSERT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) { return store::UpdateLDAPMemberRecord(tx, m); }));
  ASSERT_TRUE(UpdateMemberships(settings({client("east", slapd_->Address())}), alice_.Id));
  EXPECT_NE(log_.Text().find("has already been updated by login attempt, skipping"), std::string::npos);
  EXPECT_EQ(groups(), std::vector<std::string>{"g3"});
  // The configured node name was not written, so the refresh never got as far as
  // finishMembershipUpdate.
  EXPECT_FALSE(row().LastHostname.Valid);
}

TEST_P(MembershipRefreshTest, RemovalsWaitForACompleteAnswer) {
  struct Case {
    const char* name;
    bool mirrored;
    std::vector<std::string> want;
  };
  // The first server is down in both cases. As partitions, its groups could be missing from the
  // answer, so g1 is added and g3 stays. As mirrors, the second server's answer is complete, so g3
  // goes.
  const Case cases[] = {
      {"partitions with a failing server add only", false, {"g1", "g3"}},
      {"mirrors answered by the second server remove too", true, {"g1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = config::NewDefaultConfiguration().value();
    cfg->Authentication.MirroredLDAPServers = tc.mirrored;
    config::SetConfig(cfg);
    ASSERT_TRUE(store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      store::LDAPMemberRecord m;
      m.UserId = alice_.Id;
      // Clears the row left by the previous case so that scheduled() can create a new one. In the
      // first round there is none, and the failed lookup is simply passed over.
      if (lockMember(tx, m)) return store::DeleteOrphanLDAPMemberRecord(tx, m);
      return Ok();
    }));
    scheduled(Clock::now() + 1h);
    // Without this, the warning logged by the partition case would still be found in the mirror
    // case, where it must be absent.
    log_.Reset();
    ASSERT_TRUE(UpdateMemberships(settings({client("down", down()), client("east", slapd_->Address())}), alice_.Id));
    EXPECT_EQ(groups(), tc.want);
    EXPECT_EQ(log_.Text().find("Groups for user alice might not be up to date") != std::string::npos, !tc.mirrored);
    // The failing server is reported in both cases, even when a mirror made up for it.
    EXPECT_NE(log_.Text().find("LDAP client down error: Could not connect to LDAP client down"), std::string::npos);
    // Only a case that removed g3 leaves a single group.
    if (groups().size() == 1) {
      // Put alice back into g3 for the next case.
      store::GroupRecord g3 = store::GetGroupRecordByProviderKey(*store_, store::ProviderKey(groupDN("g3")), false).value();
      ASSERT_TRUE(store::AddGroupMember(*store_, g3.Id, alice_.Id));
    }
  }
}

TEST_P(MembershipRefreshTest, DirectoryIsAskedWithNoStoreLockHeldAndALoginMeanwhileWins) {
  // The row is due when the refresh first looks at it, so the directory does get asked and the
  // hook gets its chance to run.
  scheduled(Clock::now() + 1h);
  bool loginCommitted = false;
  // Outlives the hook, so that a login blocked by the refresh cannot
  // deadlock the test.
  std::future<Status> done;
  auto login = [&] {
    // A login refreshing alice while the worker waits for the directory:
    // it must get the store (and alice's row) at once.
    done = std::async(std::launch::async, [&] {
      return store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
        store::LDAPMemberRecord m;
        m.UserId = alice_.Id;
        HY_TRY(lockMember(tx, m));
        calculateNextMembershipUpdate(m, Duration(4h), Clock::now());
        return store::UpdateLDAPMemberRecord(tx, m);
      });
    });
    // The wait is limited so that a refresh holding a lock makes the test fail instead of hang.
    // Being ready says only that the login has ended; its Status is checked later through
    // done.get().
    loginCommitted = done.wait_for(3s) == std::future_status::ready;
  };
  auto hooked = std::make_shared<HookedClient>(client("east", slapd_->Address()), login);
  ASSERT_TRUE(UpdateMemberships(settings({hooked}), alice_.Id));
  EXPECT_TRUE(loginCommitted);
  ASSERT_TRUE(done.get());
  EXPECT_NE(log_.Text().find("User ID " + std::to_string(alice_.Id) +
                             " has already been updated by login attempt, skipping"),
            std::string::npos);
  // The directory had answered with g1 and g2, but the second check of the row found NextUpdate
  // set, so that answer was dropped.
  EXPECT_EQ(groups(), std::vector<std::string>{"g3"});
  EXPECT_FALSE(row().LastHostname.Valid);
}

TEST_P(MembershipRefreshTest, FailedTimingWriteRollsTheMembershipsBack) {
  scheduled(Clock::now() + 1h);
  RefreshSettings s = settings({client("east", slapd_->Address())});
  s.handler = std::make_shared<FailingTimingHandler>();
  Status st = UpdateMemberships(s, alice_.Id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[membership update] Error updating update timing for user ID 1: disk full");
  // By the time of the failure g1 had been added and g3 removed inside the transaction; both
  // changes are gone.
  EXPECT_EQ(groups(), std::vector<std::string>{"g3"});
  store::LDAPMemberRecord m = row();
  // The new schedule was undone as well, so the row is still due and a later refresh can pick it
  // up.
  EXPECT_FALSE(m.NextUpdate.Valid);
  EXPECT_FALSE(m.LastTiming.Valid);
}

// TEST_P only defines the tests; without an instantiation such as this one they would not run at
// all.
HALYARD_INSTANTIATE_BACKENDS(MembershipRefreshTest);

}  // namespace
}  // namespace halyard::auth::providers::ldap
