// Directory groups kept in step by the real server against a real slapd:
// the background scan refreshes a user's groups without a login, drops the
// rows of deleted users and leaves locked ones alone, two servers on one
// PostgreSQL database refresh each due user once, and the scan ends with
// the server.
#include <cstring>

#include "auth/providers/ldap/testing/slapd.h"
#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

using halyard::auth::providers::ldap::testing::kAdminDN;
using halyard::auth::providers::ldap::testing::kAdminPassword;
using halyard::auth::providers::ldap::testing::kBaseDN;
using halyard::auth::providers::ldap::testing::Slapd;

const std::string kPeople = std::string("ou=people,") + kBaseDN;
const std::string kGroups = std::string("ou=groups,") + kBaseDN;
// The uid is pasted in unescaped, so test names must hold no character that is special in a DN,
// such as a comma.
std::string userDN(const std::string& uid) { return "uid=" + uid + "," + kPeople; }
std::string groupDN(const std::string& cn) { return "cn=" + cn + "," + kGroups; }

// One LDIF entry. The password is the uid plus "-pw", the rule login() relies on, and the blank
// line at the end closes the entry so that several can be joined with + into one Add().
std::string person(const std::string& uid) {
  return "dn: " + userDN(uid) + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
         "\nmail: " + uid + "@example.com\nuserPassword: " + uid + "-pw\n\n";
}
// members must name at least one uid, since the groupOfNames schema demands a member value. They
// are written as full DNs, which have to equal those person() gives.
std::string group(const std::string& cn, const std::vector<std::string>& members) {
  std::string g = "dn: " + groupDN(cn) + "\nobjectClass: groupOfNames\ncn: " + cn + "\n";
  for (const std::string& m : members) g += "member: " + userDN(m) + "\n";
  return g + "\n";
}

// Waits up to timeout for probe() to give want; the last answer.
std::string await(const std::function<std::string()>& probe, const std::string& want, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Probing once before looking at the clock gives an answer even with a zero timeout. A probe
  // under way is not cut short, so the wait can run somewhat past the deadline.
  std::string got = probe();
  while (got != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    got = probe();
  }
  return got;
}

// Counts matches that do not overlap, as the search resumes behind each hit: "aaaa" holds "aa"
// twice. what must not be empty, or the position would never advance.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// Each test gets a directory of its own, writes its configuration from settings(), and brings
// servers up and down with start() and stop(). Stopping between phases lets a test change the
// directory or the database with no scan running.
class LDAPGroupsInStep : public ResolvedServer {
 protected:
  // The interval sets how soon a user falls due again after a login or a refresh. The two-server
  // test counts exact numbers of refreshes, so there it has to outlast the wait and the counting.
  // The text opens a [Server] section, so a caller's own sections go before it or after the whole.
  std::string settings(const std::string& node, const std::string& updateInterval = "30s") {
    return "[Server]\nNodeName = " + node +
           "\n[Authentication]\nProvider = ldap\n[Authorization]\nUserGroups = true\n"
           "[LDAP \"corp\"]\nServerAddress = " +
           slapd_.Address() + "\nBindDN = " + kAdminDN + "\nBindPassword = " + kAdminPassword +
           "\nUserSearchBaseDN = " + kPeople +
           "\nUserObjectClass = inetOrgPerson\nUsernameAttribute = uid\nUserFirstNameAttribute = cn\n"
           "UserLastNameAttribute = sn\nUserEmailAttribute = mail\nGroupSearchBaseDN = " +
           kGroups +
           "\nGroupObjectClass = groupOfNames\nGroupNameAttribute = cn\nGroupsAutoLookup = true\n"
           "GroupsAutoProvision = true\nGroupsByUniqueId = false\nRegisterOnFirstLogin = true\n"
           "MembershipUpdateInterval = " + updateInterval + "\nConnectionTimeout = 5s\n";
  }
  // With -i the status line comes first in curl's output, so the prefix test sees the status and
  // not the body. The user name goes into single-quoted shell text and JSON as it is, so it must
  // hold no quotes.
  static bool login(const std::string& base, const std::string& user) {
    return capture("curl -s -i -X POST -H 'Content-Type: application/json' --data '{\"username\":\"" + user +
                   "\",\"password\":\"" + user + "-pw\"}' " + base + "/__login__")
        .starts_with("HTTP/1.1 200 ");
  }
  // Returns the base URL, or an empty string if no port was found. The checks are EXPECT because
  // gtest's ASSERT macros need a function returning void, so callers assert on the result. emplace
  // destroys any process object p still holds, which is why stop() comes before a second start().
  std::string start(std::optional<ServerProcess>& p, const std::string& config) {
    p.emplace(std::vector<std::string>{"--config", config});
    const std::string port = httpPort(*p);
    EXPECT_FALSE(port.empty()) << p->Output();
    EXPECT_TRUE(p->WaitFor(kReachedTheEnd)) << p->Output();
    return port.empty() ? "" : "http://127.0.0.1:" + port;
  }
  // SIGTERM ends the server, its scan in the middle of a pause included,
  // well within the shutdown's grace.
  static void stop(ServerProcess& p) {
    const auto asked = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  }

  // A fixture member outlives the servers, which are locals of the test body, so the directory is
  // still there while they shut down.
  Slapd slapd_;
};

// The three users log in once, the server stops, and the directory and database change behind its
// back. Nobody logs in after the restart, so whatever differs then is the scan's work.
TEST_F(LDAPGroupsInStep, TheScanRefreshesGroupsWithoutALoginDropsDeletedUsersAndSkipsLockedOnes) {
  ASSERT_TRUE(slapd_.Add(person("alice") + person("bob") + person("carol") + group("analysts", {"alice", "carol"}) +
                         group("engineers", {"bob"})));
  const std::string db = (root_ / "data/db/halyard.db").string();
  // Runs beside a live server on the same file, so the timeout makes sqlite3 wait up to 5 s for a
  // lock instead of failing at once. The query sits in double quotes in the shell, so its literals
  // take single quotes.
  auto sql = [&](const std::string& query) {
    return capture("sqlite3 -cmd '.timeout 5000' " + db + " \"" + query + "\"");
  };
  auto groupsOf = [&](const std::string& user) {
    return sql(
        "SELECT g.name FROM groups g JOIN groups_users m ON m.group_id = g.id JOIN users u ON u.id = "
        "m.user_id WHERE u.username = '" +
        user + "' ORDER BY g.name");
  };
  const std::string config = writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + settings("node-a", "10s"));

  std::optional<ServerProcess> p;
  std::string base = start(p, config);
  ASSERT_FALSE(base.empty());
  // Taken before the first login. A refresh is due at most 8 s after its login, so sleeping until
  // 10 s past this point leaves 2 s for the three logins.
  const auto loggedIn = std::chrono::steady_clock::now();
  for (const char* user : {"alice", "bob", "carol"}) EXPECT_TRUE(login(base, user)) << user;
  EXPECT_EQ(sql("SELECT name FROM groups ORDER BY name"), "analysts\nengineers\n");
  EXPECT_EQ(groupsOf("alice"), "analysts\n");
  // sqlite3 prints truth values as 1 or 0 with a bar between columns, so "1|1" says the login set
  // both times.
  EXPECT_EQ(sql("SELECT m.next_update IS NOT NULL, m.expiration_time IS NOT NULL FROM ldap_members m JOIN users u "
                "ON u.id = m.user_id WHERE u.username = 'alice'"),
            "1|1\n");
  stop(*p);

  // Two change records in one LDIF text, parted by a blank line. Alice moves from analysts to
  // engineers; carol stays in analysts, so that group keeps the member its schema requires.
  ASSERT_TRUE(slapd_.Modify(
      "dn: " + groupDN("analysts") + "\nchangetype: modify\ndelete: member\nmember: " + userDN("alice") +
      "\n\ndn: " + groupDN("engineers") + "\nchangetype: modify\nadd: member\nmember: " + userDN("alice") + "\n"));
  // Read before the delete, since bob's id cannot be looked up by name afterwards. The ids keep
  // sqlite3's newline, which is mere white space at the end of the later queries.
  const std::string bob = sql("SELECT id FROM users WHERE username = 'bob'");
  const std::string carol = sql("SELECT id FROM users WHERE username = 'carol'");
  ASSERT_FALSE(bob.empty());
  // Everything of bob's goes with him but the refresh row, which refers
  // to no table.
  sql("PRAGMA foreign_keys = ON; DELETE FROM users WHERE username = 'bob'");
  // The row has to be there now, or finding none after the scan would prove nothing.
  ASSERT_EQ(sql("SELECT COUNT(*) FROM ldap_members WHERE user_id = " + bob), "1\n");
  sql("UPDATE users SET locked = 1 WHERE username = 'carol'");
  // Every refresh falls due by 80% of the 10s interval after its login.
  std::this_thread::sleep_until(loggedIn + 10s);

  base = start(p, config);
  ASSERT_FALSE(base.empty());
  // Alice's new group is the sign that the scan has run; the queries after it read once and do not
  // wait.
  EXPECT_EQ(await([&] { return groupsOf("alice"); }, "engineers\n", 30s), "engineers\n") << p->Output();
  const std::string row =
      sql("SELECT m.last_hostname, m.last_timing > 0, m.next_update IS NOT NULL FROM "
          "ldap_members m JOIN users u ON u.id = m.user_id WHERE u.username = 'alice'");
  EXPECT_EQ(row, "node-a|1|1\n");
  // Zero rows now, against one before the restart: the scan dropped the row of the deleted user.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM ldap_members WHERE user_id = " + bob), "0\n");
  // The locked user is not listed, so her due row is never marked.
  EXPECT_EQ(sql("SELECT next_update IS NULL FROM ldap_members WHERE user_id = " + carol), "0\n");
  EXPECT_EQ(groupsOf("carol"), "analysts\n");
  stop(*p);
}

// Two servers over one PostgreSQL database: the suite name gives the case
// the postgres label.
class PostgresOnlyLDAPGroupsInStep : public LDAPGroupsInStep {};

// Node-a logs everybody in and stops, all rows are set overdue, and then both nodes start on the
// same database. The logs of both are counted together, so it does not matter which node served
// whom.
TEST_F(PostgresOnlyLDAPGroupsInStep, TwoServersRefreshEveryDueUserOnce) {
  constexpr int kUsers = 200;
  std::string ldif;
  std::vector<std::string> everyone;
  for (int i = 0; i < kUsers; i++) {
    everyone.push_back("u" + std::to_string(i));
    ldif += person(everyone.back());
  }
  ASSERT_TRUE(slapd_.Add(ldif + group("everyone", everyone)));
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = cluster.value()->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  // The options strip headers, alignment and notices, so a count comes back as the bare number and
  // a newline.
  auto psql = [&](const std::string& query) { return capture("psql -q -At '" + *url + "' -c \"" + query + "\""); };
  const std::string shared = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n[Debug]\nLog = ldap\n";

  std::optional<ServerProcess> a;
  const std::string first = writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + shared + settings("node-a"));
  std::string base = start(a, first);
  ASSERT_FALSE(base.empty());
  for (const std::string& u : everyone) ASSERT_TRUE(login(base, u)) << u;
  // Stopped before the rows are set due, or node-a would begin refreshing them before node-b is
  // up.
  stop(*a);
  // Every user due now, as after a long stop.
  psql(
      "UPDATE ldap_members SET next_update = (now() AT TIME ZONE 'UTC') - interval '1 hour', last_hostname = NULL, "
      "last_timing = NULL");

  // The second server gets its own data directory but the same key file as the first, as both work
  // on one database. copy_file makes no parent directories, so they are created first.
  fs::create_directories(root_ / "data2/db");
  fs::copy_file(root_ / "data/db/secret.key", root_ / "data2/db/secret.key");
  // Node-b needs its own socket, and its own file name because the first configuration is used
  // again below. [Server] appears twice here: settings() gives the node name, the part added
  // behind it the data directory.
  const std::string second =
      writeConfig("[HTTP]\nListen = 127.0.0.1:0\nUnixDomainSocket = " + (root_ / "run/b.sock").string() + "\n" +
                      shared + settings("node-b") + "[Server]\nDataDir = " + (root_ / "data2").string() + "\n",
                  "b.gcfg");
  std::optional<ServerProcess> b;
  ASSERT_FALSE(start(a, first).empty());
  ASSERT_FALSE(start(b, second).empty());

  // The update above cleared last_hostname and put next_update an hour back, so a row meets both
  // conditions only once it has been refreshed since.
  const std::string refreshed =
      "SELECT COUNT(*) FROM ldap_members WHERE last_hostname IS NOT NULL AND next_update > "
      "(now() AT TIME ZONE 'UTC')";
  EXPECT_EQ(await([&] { return psql(refreshed); }, std::to_string(kUsers) + "\n", 60s), std::to_string(kUsers) + "\n");
  // Let any second item for a user run before counting.
  std::this_thread::sleep_for(6s);
  const std::string out = a->Output() + b->Output();
  // Exact counts matter: 199 would mean a user was missed, 201 that one was scheduled twice. A
  // split of 120 and 80 between the nodes passes like any other.
  EXPECT_EQ(occurrences(out, "update successfully scheduled"), static_cast<size_t>(kUsers));
  EXPECT_EQ(occurrences(out, "memberships updated successfully, next update at"), static_cast<size_t>(kUsers));
  // No one logs in during this phase, so an item skipped for this reason would point to a second
  // item for a user already refreshed.
  EXPECT_EQ(occurrences(out, "has already been updated by login attempt, skipping"), 0u);
  EXPECT_EQ(psql("SELECT COUNT(*) FROM queue WHERE name = 'memberships'"), "0\n");
  // Each user belongs to the single group "everyone", so one membership row per user means that
  // none was lost or doubled.
  EXPECT_EQ(psql("SELECT COUNT(*) FROM groups_users"), std::to_string(kUsers) + "\n");
  // Printed for information and not checked, as the share each node takes varies from run to run.
  std::cout << "refreshes by node: "
            << psql("SELECT last_hostname, COUNT(*) FROM ldap_members GROUP BY last_hostname ORDER BY 1");
  stop(*a);
  stop(*b);
}

}  // namespace
}  // namespace hyit

namespace hyit {
namespace {

// With groups kept by hand, the directory's groups are found by a remote
// search and one is pulled in through its ticket with the members already
// stored here.
TEST_F(LDAPGroupsInStep, ARemoteSearchTicketPullsAGroupWithItsStoredMembers) {
  ASSERT_TRUE(slapd_.Add(person("alice") + person("bob") + person("carol") + group("analysts", {"alice", "carol"}) +
                         group("engineers", {"bob"})));
  std::string cfg = settings("node-a");
  // The text searched for must match settings() exactly: if it is not found, replace gets npos as
  // its position and throws std::out_of_range.
  cfg.replace(cfg.find("GroupsAutoProvision = true"), std::strlen("GroupsAutoProvision = true"),
              "GroupsAutoProvision = false");
  const std::string config = writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + cfg);
  const std::string db = (root_ / "data/db/halyard.db").string();
  auto sql = [&](const std::string& query) {
    return capture("sqlite3 -cmd '.timeout 5000' " + db + " \"" + query + "\"");
  };
  std::optional<ServerProcess> p;
  std::string base = start(p, config);
  ASSERT_FALSE(base.empty());
  // alice and bob are stored here; carol never signs in.
  for (const char* user : {"alice", "bob"}) EXPECT_TRUE(login(base, user)) << user;
  // Alice and bob both have groups in the directory, yet with provisioning off their logins store
  // none.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM groups"), "0\n");
  stop(*p);
  // Changed while the server is down; alice then signs in afresh, and the search and the pull are
  // made in her session.
  sql("UPDATE users SET user_role = 'administrator' WHERE username = 'alice'");

  base = start(p, config);
  ASSERT_FALSE(base.empty());
  const std::string jar = (root_ / "alice.jar").string();
  const std::string signedIn = capture("curl -s -i -c " + jar +
                                       " -X POST -H 'Content-Type: application/json' --data "
                                       "'{\"username\":\"alice\",\"password\":\"alice-pw\"}' " +
                                       base + "/__login__");
  ASSERT_TRUE(signedIn.starts_with("HTTP/1.1 200 ")) << signedIn;
  // Built from the cookie jar, so it has to follow the sign-in that writes it. The commands below
  // add no space on either side of it, so it must bring its own.
  const std::string as = WithXSRF(jar);

  const std::string found = capture("curl -s" + as + "'" + base + "/__api__/v1/search/groups?prefix=a'");
  // With exceptions turned off, a reply that is not JSON gives a discarded value. The object check
  // then fails and shows the raw reply.
  const nlohmann::json hits = nlohmann::json::parse(found, nullptr, false);
  ASSERT_TRUE(hits.is_object() && hits.contains("results")) << found;
  std::string ticket;
  for (const auto& h : hits["results"]) {
    // A group not stored here has no guid yet, so each hit carries a ticket to name it by.
    EXPECT_TRUE(h["guid"].is_null()) << found;
    EXPECT_FALSE(h.value("temp_ticket", "").empty()) << found;
    if (h.value("name", "") == "analysts") ticket = h["temp_ticket"];
  }
  ASSERT_FALSE(ticket.empty()) << found;

  // Sent from a file, so the ticket needs no shell quoting and the second request repeats the very
  // same bytes.
  const std::string body = nlohmann::json{{"temp_ticket", ticket}}.dump();
  std::ofstream(root_ / "pull.json") << body;
  const std::string pulled = capture("curl -s -i" + as + "-X PUT -H 'Content-Type: application/json' --data-binary @" +
                                     (root_ / "pull.json").string() + " " + base + "/__api__/v1/groups");
  ASSERT_TRUE(pulled.starts_with("HTTP/1.1 200 ")) << pulled;
  const std::string guid = jsonField(bodyOf(pulled), "guid");
  // alice is stored and a member; carol is a member in the directory only.
  const std::string members = capture("curl -s" + as + base + "/__api__/v1/groups/" + guid + "/members");
  // The directory lists two members, alice and carol, but only alice has a user row here, hence a
  // total of 1.
  EXPECT_NE(members.find("\"total\":1"), std::string::npos) << members;
  EXPECT_NE(members.find("\"username\":\"alice\""), std::string::npos) << members;
  EXPECT_EQ(members.find("carol"), std::string::npos) << members;
  // The same ticket again: the group is stored already.
  const std::string again = capture("curl -s -i" + as + "-X PUT -H 'Content-Type: application/json' --data-binary @" +
                                    (root_ / "pull.json").string() + " " + base + "/__api__/v1/groups");
  EXPECT_NE(again.find("\"code\":131"), std::string::npos) << again;
  stop(*p);
}

}  // namespace
}  // namespace hyit
