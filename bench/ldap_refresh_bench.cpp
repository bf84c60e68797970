// Background membership refreshes against a real slapd: 2,000 scheduled
// directory users refreshed through the work queue on one process (the
// queue's consumer for item type 3 at the server's limit of one, the
// refresh's two transactions on SQLite, its directory lookup and group
// changes), against the same 2,000 group lookups made directly on the
// directory client. Prints both rates and their ratio against the goal of
// at least 0.5, and the refresh called without the queue to show where
// the time goes; the exit status says whether the goal holds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/membership_refresh.h"
#include "auth/providers/ldap/testing/sections.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "logger/debug/regions.h"
#include "queue/consumer.h"
#include "queue/store_queue.h"
#include "queue/worker/workers.h"
#include "store/groups.h"
#include "store/queue.h"
#include "store/store.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/testing/fs.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace {

using namespace halyard;
using namespace std::chrono_literals;
namespace ldap = auth::providers::ldap;

// With 10 groups, each group gets 2000 / 10 = 200 members.
constexpr int kUsers = 2000;
constexpr int kGroups = 10;

const std::string kPeople = std::string("ou=people,") + ldap::testing::kBaseDN;
const std::string kGroupBase = std::string("ou=groups,") + ldap::testing::kBaseDN;
// The directory's entries, the stored rows and the direct lookups all take their DNs from these
// two functions, so the texts are identical on each side.
std::string userDN(int i) { return Sprintf("uid=u%d,%s", i, kPeople); }
std::string groupDN(int g) { return Sprintf("cn=g%d,%s", g, kGroupBase); }

// Each user in one of the groups.
std::string Directory() {
  // Builds LDIF, where a blank line ends each entry. Users come before the groups that name them
  // as members. User i lands in group i % kGroups: group 3 lists users 3, 13, 23 and so on up to
  // 1993.
  std::string ldif;
  for (int i = 0; i < kUsers; i++) {
    ldif += Sprintf("dn: %s\nobjectClass: inetOrgPerson\nuid: u%d\ncn: u%d\nsn: u%d\n\n", userDN(i), i, i, i);
  }
  for (int g = 0; g < kGroups; g++) {
    ldif += Sprintf("dn: %s\nobjectClass: groupOfNames\ncn: g%d\n", groupDN(g), g);
    for (int i = g; i < kUsers; i += kGroups) ldif += "member: " + userDN(i) + "\n";
    ldif += "\n";
  }
  return ldif;
}

std::shared_ptr<ldap::Client> NewClient(const std::string& address) {
  config::LDAPConfig c = ldap::testing::Section(address);
  c.UserFilterBase = "objectClass=inetOrgPerson";
  c.GroupFilterBase = "objectClass=groupOfNames";
  // With the DN as the unique id of users and groups, the provider keys that Seed stores are plain
  // DNs.
  c.UniqueIdAttribute = "DN";
  c.GroupUniqueIdAttribute = "DN";
  return ldap::testing::NewClient("bench", std::move(c));
}

// Looks the users up one after another on the calling thread, which matches the consumer's limit
// of one. A failed lookup, or a user who is not in exactly one group, ends the run with an error
// instead of a misleading rate.
Result<double> Direct(const ldap::Client& client) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kUsers; i++) {
    HY_TRY_ASSIGN(std::vector<ldap::Group> groups, client.ListUserGroups(userDN(i), nullptr));
    if (groups.size() != 1) return Unexpected(Errorf("u%d is in %d groups", i, static_cast<int64_t>(groups.size())));
  }
  return kUsers / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stored users, their groups (empty) and a scheduled refresh row each,
// with one queued item per user.
Status Seed(store::Store& db) {
  // The groups are stored before any refresh runs, with the directory's DN as both provider key
  // and DN.
  for (int g = 0; g < kGroups; g++) {
    store::GroupRecord r;
    r.Name = Sprintf("g%d", g);
    r.ProviderKey = store::ProviderKey(groupDN(g));
    r.DN = store::NewNullString(groupDN(g), true);
    HY_TRY(store::CreateGroupRecord(db, r));
  }
  for (int i = 0; i < kUsers; i++) {
    store::UserRecord u;
    u.Username = Sprintf("u%d", i);
    u.ProviderKey = store::ProviderKey(userDN(i));
    u.DN = store::NewNullString(userDN(i), true);
    u.UserRole = "viewer";
    HY_TRY(store::CreateUserRecord(db, u));
    // The member row refers to u.Id, so it can only be written after the user record has been
    // created.
    HY_TRY(store::InNewTransaction(db, [&](store::Store& tx) -> Status {
      store::LDAPMemberRecord m;
      m.UserId = u.Id;
      // An hour is well beyond the ten minutes that ThroughTheQueue allows for the whole pass.
      m.Expiration = store::NewNullTime(std::chrono::system_clock::now() + 1h, true);
      return store::CreateLDAPMemberRecord(tx, m);
    }));
    // The payload is the user's id as decimal text, so user 17 is queued as "17". The 3 is the
    // item type that the consumer later asks for.
    HY_TRY(store::QueuePush(db, "memberships", 3, store::Bytes{std::to_string(u.Id)}, 100));
  }
  return Ok();
}

Result<double> ThroughTheQueue(const std::shared_ptr<store::Store>& db, std::shared_ptr<ldap::Client> client) {
  std::shared_ptr<zqlog::Logger> logger = zqlog::DefaultLogger();
  auto dlog = zqlog::NewDebugLogger(logger::debug::Queue);
  ldap::RefreshSettings refresh{
      db, {std::move(client)}, Duration(4h), {}, logger, zqlog::NewDebugLogger(logger::debug::LDAP), nullptr};
  // The finder handed to the consumer is constructed from this object, so the worker factory must
  // be registered before that.
  queue::WorkerFactoryFinder workers;
  workers.Register(queue::ItemType::MembershipUpdater,
                   queue::worker::NewMembershipUpdaterWorkerFactory(
                       [refresh](int64_t id) { return ldap::UpdateMemberships(refresh, id); }, dlog));
  auto finder = std::make_shared<queue::WorkerFactoryFinder>(workers);
  auto q = queue::NewStoreQueue(logger, *dlog, db, Duration(5s), Duration(60s));
  auto consumer =
      queue::NewQueueConsumer(logger, *dlog, q, queue::NewWorkLimiter(*dlog, 1, queue::ItemType::MembershipUpdater),
                              finder, queue::ItemType::MembershipUpdater);
  auto [stop, cancel] = WithCancel(Context::Background());
  const auto start = std::chrono::steady_clock::now();
  // The thread holds its own copy of the stop context but uses the consumer by reference, so it
  // must be joined before this function returns.
  std::thread run([&, stop = stop] { consumer->Run(stop); });
  int64_t done = 0;
  const auto giveUp = start + 10min;
  // Progress is read from the database: a row counts as done once last_hostname is set. A failed
  // count is treated as zero and tried again at the next poll. Polling every 100 ms can add about
  // that much to the time: 4.0 s of work may be measured as 4.1 s, or 488 users/s instead of 500.
  while (done < kUsers && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(100ms);
    if (!db->Get(done, "SELECT COUNT(*) FROM ldap_members WHERE last_hostname IS NOT NULL")) done = 0;
  }
  // Taken before the consumer is stopped, so its shutdown does not count.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Cancel and join come before the checks below, because returning with a joinable std::thread
  // would terminate the process.
  cancel();
  run.join();
  if (done < kUsers) return Unexpected(Errorf("only %d of %d users were refreshed", done, int64_t{kUsers}));
  // Each user belongs to one group, so there must be as many memberships as users. This catches
  // refreshes that were marked done without storing their group.
  int64_t memberships = 0;
  HY_TRY(db->Get(memberships, "SELECT COUNT(*) FROM groups_users"));
  if (memberships != kUsers) return Unexpected(Errorf("%d memberships stored", memberships));
  return kUsers / seconds;
}

// The refresh alone, without the queue, over the same rows scheduled again.
Result<double> RefreshAlone(const std::shared_ptr<store::Store>& db, std::shared_ptr<ldap::Client> client) {
  // Clears the marks of the queued pass. The rows in groups_users are left in place, so this pass
  // starts with the memberships already stored, unlike the queued one.
  HY_TRY(db->Exec("UPDATE ldap_members SET next_update = NULL, last_hostname = NULL"));
  std::vector<int64_t> ids;
  HY_TRY(db->Select(ids, "SELECT user_id FROM ldap_members ORDER BY user_id"));
  ldap::RefreshSettings refresh{db,     {std::move(client)},    Duration(4h),
                                {},     zqlog::DefaultLogger(), zqlog::NewDebugLogger(logger::debug::LDAP),
                                nullptr};
  const auto start = std::chrono::steady_clock::now();
  // The ids were loaded before the clock started, and the first refresh that fails ends the
  // measurement.
  for (int64_t id : ids) HY_TRY(ldap::UpdateMemberships(refresh, id));
  return static_cast<double>(ids.size()) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  // The queue logs every item at info level; only failures are wanted here.
  zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelWarn);
  // The lambda gives HY_TRY a Status to return from. Its locals are destroyed in reverse order
  // before the result is reported: the store handle goes before its temporary directory, and slapd
  // goes last.
  Status result = [&]() -> Status {
    ldap::testing::Slapd slapd;
    if (!slapd.Add(Directory())) return Unexpected(errors::New("the directory could not be filled"));
    std::shared_ptr<ldap::Client> client = NewClient(slapd.Address());
    HY_TRY_ASSIGN(double direct, Direct(*client));

    util::testing::TempDir dir;
    store::StoreOptions options;
    options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
    options.DataDir = dir.path() + "/data";
    options.SQLite.Dir = dir.path();
    options.Database.Provider = "SQLite";
    // As the server opens it by default.
    options.SQLite.WriteAheadLogging = true;
    HY_TRY_ASSIGN(auto db, store::HalyardStore("sqlite3", options));
    HY_TRY(Seed(*db));
    // This must run before RefreshAlone, which reuses the rows seeded and refreshed here.
    HY_TRY_ASSIGN(double queued, ThroughTheQueue(db, client));
    HY_TRY_ASSIGN(double alone, RefreshAlone(db, client));
    // For example, 600 queued against 1000 direct users/s gives 0.60 and passes, while 400 gives
    // 0.40 and exit status 1. The rates are printed in both cases.
    const double ratio = queued / direct;
    std::printf("refreshing %d directory users' groups (one group each), slapd on loopback, SQLite:\n", kUsers);
    std::printf("  ListUserGroups on the client directly: %8.0f users/s\n", direct);
    std::printf("  queued refresh (consumer limit 1):     %8.0f users/s\n", queued);
    std::printf("  the same refresh called without queue: %8.0f users/s\n", alone);
    std::printf("  ratio:                                  %8.2f (goal >= 0.50): %s\n", ratio,
                ratio >= 0.5 ? "ok" : "TOO SLOW");
    if (ratio < 0.5) return Unexpected(errors::New("queued refreshes run at less than half the direct rate"));
    return Ok();
  }();
  if (!result) {
    std::fprintf(stderr, "ldap_refresh_bench: %s\n", result.error().Message().c_str());
    return 1;
  }
  return 0;
}
