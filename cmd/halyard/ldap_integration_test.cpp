// The directory sign-in provider on the real server against a real slapd:
// form and Basic logins across two sections (the first at a closed port),
// the first administrator, roles, refusals, groups kept in line, and a
// section that stops start-up.
#include "auth/providers/ldap/testing/slapd.h"
#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using halyard::auth::providers::ldap::testing::kAdminDN;
using halyard::auth::providers::ldap::testing::kAdminPassword;
using halyard::auth::providers::ldap::testing::kBaseDN;
using halyard::auth::providers::ldap::testing::Slapd;

// Both trees hang off the same base, so a user "bob" becomes "uid=bob,ou=people," followed by
// kBaseDN. The same strings go into the LDIF, the server settings and the expected rows, which
// keeps the three in step.
const std::string kPeople = std::string("ou=people,") + kBaseDN;
const std::string kGroups = std::string("ou=groups,") + kBaseDN;
std::string userDN(const std::string& uid) { return "uid=" + uid + "," + kPeople; }
std::string groupDN(const std::string& cn) { return "cn=" + cn + "," + kGroups; }

// A child that has exited but has not been waited for still has its /proc entry, in state Z, so
// the entry alone does not prove that the server runs. When the entry is gone the reads fail and
// the result is false.
bool running(ServerProcess& p) {
  std::ifstream stat("/proc/" + std::to_string(p.Pid()) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  return stat && state != "Z";
}

class LDAPSignIn : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    std::string ldif;
    // Gives each person the password uid + "-pw", so alice has "alice-pw". An empty role leaves
    // employeeType out altogether, and the last newline adds the blank line that ends an LDIF
    // entry.
    auto person = [&](const std::string& uid, const std::string& role) {
      ldif += "dn: " + userDN(uid) + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
              "\nmail: " + uid + "@example.com\nuserPassword: " + uid + "-pw\n" +
              (role.empty() ? "" : "employeeType: " + role + "\n") + "\n";
    };
    person("alice", "");
    person("bob", "publisher");
    person("carol", "");
    // Carol is left out of both groups: with a correct password she still fails
    // PermittedLoginGroup, which names staff.
    for (const char* g : {"staff", "eng"}) {
      ldif += "dn: " + groupDN(g) + "\nobjectClass: groupOfNames\ncn: " + g + "\nmember: " + userDN("alice") +
              "\nmember: " + userDN("bob") + "\n\n";
    }
    ASSERT_TRUE(slapd_.Add(ldif));
  }
  // The query sits in double quotes on a shell command line, so string values in it take single
  // quotes. The timeout lets sqlite3 wait up to five seconds for a lock held by the running
  // server. The trailing newline stays in the result, and expected values include it.
  std::string sql(const std::string& query) {
    return capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" + query + "\"");
  }
  std::string section(const std::string& name, const std::string& address) {
    return "[LDAP \"" + name + "\"]\nServerAddress = " + address + "\nBindDN = " + kAdminDN +
           "\nBindPassword = " + kAdminPassword + "\nUserSearchBaseDN = " + kPeople +
           "\nUserObjectClass = inetOrgPerson\nUsernameAttribute = uid\nUserFirstNameAttribute = cn\n"
           "UserLastNameAttribute = sn\nUserEmailAttribute = mail\nUserRoleAttribute = employeeType\n"
           "GroupSearchBaseDN = " + kGroups + "\nGroupObjectClass = groupOfNames\nGroupNameAttribute = cn\n"
           "GroupsAutoLookup = true\nGroupsAutoProvision = true\nGroupsByUniqueId = false\nRegisterOnFirstLogin = true\n"
           "PermittedLoginGroup = " + groupDN("staff") +
           "\nConnectionTimeout = 5s\n";
  }
  // The closed port comes first both in file order and by section name, so every login here has to
  // get past an unreachable directory before b-corp can answer.
  std::string settings() {
    const std::string closed = "127.0.0.1:" + std::to_string(halyard::util::testing::FreeLoopbackPort());
    return "[Authentication]\nProvider = ldap\nBasicAuth = true\n[Authorization]\nUserGroups = true\n" +
           section("a-down", closed) + section("b-corp", slapd_.Address());
  }
  // Name and password are pasted unescaped into JSON inside a single-quoted shell word, so neither
  // may hold quotes. The quoting also keeps a "*" from being expanded by the shell. With -i the
  // status line and headers stay in the result for the callers to check.
  static std::string login(const std::string& base, const std::string& user, const std::string& password) {
    return capture("curl -s -i -X POST -H 'Content-Type: application/json' --data '{\"username\":\"" + user +
                   "\",\"password\":\"" + password + "\"}' " + base + "/__login__");
  }
  // The caller owns the process, so it outlives this call and its output can still be read. ASSERT
  // macros need a void function; here failures are recorded with EXPECT, and an empty result tells
  // the caller to stop.
  std::string start(std::optional<ServerProcess>& p, const std::string& settings) {
    p.emplace(std::vector<std::string>{"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + settings)});
    const std::string port = httpPort(*p);
    EXPECT_FALSE(port.empty()) << p->Output();
    EXPECT_TRUE(p->WaitFor(kReachedTheEnd)) << p->Output();
    return port.empty() ? "" : "http://127.0.0.1:" + port;
  }

  Slapd slapd_;
};

TEST_F(LDAPSignIn, DirectoryPasswordsLogInAcrossSectionsAndGroupsFollowTheDirectory) {
  std::optional<ServerProcess> p;
  const std::string base = start(p, settings());
  ASSERT_FALSE(base.empty());
  // Hides the fixture's function of the same name, hence the qualified call inside.
  auto login = [&](const std::string& user, const std::string& password) { return LDAPSignIn::login(base, user, password); };

  const std::string ok = login("alice", "alice-pw");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 ")) << ok << p->Output();
  EXPECT_EQ(bodyOf(ok), "{}");
  EXPECT_NE(ok.find("Set-Cookie: "), std::string::npos) << ok;
  // Alice has no employeeType, so her administrator role can come only from being the first user.
  // Her DN is stored as the provider key.
  EXPECT_EQ(sql("SELECT provider_key, username, user_role, email FROM users"),
            userDN("alice") + "|alice|administrator|alice@example.com\n");
  // Neither group was set up on the server beforehand; the one login both creates them and puts
  // alice in them.
  EXPECT_EQ(sql("SELECT g.name FROM groups g JOIN groups_users m ON m.group_id = g.id ORDER BY g.name"), "eng\nstaff\n");

  EXPECT_TRUE(login("bob", "bob-pw").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(sql("SELECT user_role FROM users WHERE username = 'bob'"), "publisher\n");

  struct Refusal {
    std::string user, password, code;
  };
  // The "*" case sends a real password with a name that would match every uid if it reached the
  // search filter as a wildcard. Carol's password is right, and her code differs because it is the
  // group that refuses her.
  for (const Refusal& r : {Refusal{"alice", "wrong", "30"}, Refusal{"*", "alice-pw", "30"},
                           Refusal{"carol", "carol-pw", "98"}}) {
    SCOPED_TRACE(r.user);
    const auto began = std::chrono::steady_clock::now();
    const std::string reply = login(r.user, r.password);
    // A refusal has to take at least one second. The steady clock keeps a change of system time
    // from upsetting the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
    EXPECT_EQ(jsonField(bodyOf(reply), "code"), r.code) << reply;
  }
  // Alice and bob: carol's correct password did not get her registered.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM users"), "2\n");

  const std::string me = capture("curl -s -i -u alice:alice-pw " + base + "/__api__/v1/user");
  const std::string guid = jsonField(bodyOf(me), "guid");
  ASSERT_FALSE(guid.empty()) << me;
  const std::string keys = capture("curl -s -i -u alice:alice-pw " + base + "/__api__/v1/users/" + guid + "/keys");
  EXPECT_TRUE(keys.starts_with("HTTP/1.1 200 ")) << keys;
  const std::string badBasic = capture("curl -s -i -u alice:wrong " + base + "/__api__/v1/users/" + guid + "/keys");
  EXPECT_TRUE(badBasic.starts_with("HTTP/1.1 401 ")) << badBasic;
  EXPECT_EQ(jsonField(bodyOf(badBasic), "code"), "30") << badBasic;

  // Bob stays in eng, which matters because groupOfNames requires at least one member.
  ASSERT_TRUE(slapd_.Modify("dn: " + groupDN("eng") + "\nchangetype: modify\ndelete: member\nmember: " +
                            userDN("alice") + "\n"));
  EXPECT_TRUE(login("alice", "alice-pw").starts_with("HTTP/1.1 200 "));
  // The query is limited to alice, since bob still belongs to both groups.
  EXPECT_EQ(sql("SELECT g.name FROM groups g JOIN groups_users m ON m.group_id = g.id JOIN users u ON u.id = "
                "m.user_id WHERE u.username = 'alice'"),
            "staff\n");
  EXPECT_TRUE(running(*p));
}

TEST_F(LDAPSignIn, ASectionWithoutServerAddressStopsStartUpWithEveryProblem) {
  std::string bad = section("west", "");
  // Lands in section "west" because that is the last header before it. The section now has two
  // separate problems, and both must show up in the output of one start.
  bad += "UserSearchPattern = (uid=x)\n";
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Authentication]\nProvider = ldap\n"
                                           "[Authorization]\nUserGroups = true\n" + bad)});
  EXPECT_EQ(p.Wait(), 1) << p.Output();
  // The quotes around the section name appear with backslashes in the server's output, so the
  // literal has to match a backslash as well as each quote.
  EXPECT_NE(p.Output().find("LDAP configuration error in section \\\"west\\\": ServerAddress must be configured"),
            std::string::npos)
      << p.Output();
  EXPECT_NE(p.Output().find("UserSearchPattern must contain '{username}' (no quotes)"), std::string::npos);
}

// Two servers over one PostgreSQL database: the suite name gives the case
// the postgres label.
class PostgresOnlyLDAPSignIn : public LDAPSignIn {};

// Two first logins at once, one on each server, on a server that lets no
// one register: exactly one is created (as the first user) and the other
// is refused as on a server with users.
TEST_F(PostgresOnlyLDAPSignIn, TwoFirstLoginsOnTwoServersMakeOneAdministrator) {
  auto cluster = halyard::store::testing::PgCluster::Shared();
  if (!cluster) GTEST_SKIP() << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  std::string shared = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n" + settings();
  // Both LDAP sections carry the setting, so every occurrence is replaced. The searched text is 27
  // characters long, and the new text does not contain it, so the loop ends.
  for (size_t at = shared.find("RegisterOnFirstLogin = true"); at != std::string::npos;
       at = shared.find("RegisterOnFirstLogin = true", at)) {
    shared.replace(at, 27, "RegisterOnFirstLogin = false");
  }
  ServerProcess a({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n" + shared)});
  const std::string portA = httpPort(a);
  ASSERT_FALSE(portA.empty()) << a.Output();
  // The first server has to be up before the second is prepared, as its secret.key is copied next.
  ASSERT_TRUE(a.WaitFor(kReachedTheEnd)) << a.Output();
  fs::create_directories(root_ / "data2/db");
  fs::copy_file(root_ / "data/db/secret.key", root_ / "data2/db/secret.key");
  // The second server shares the database and the key but needs its own socket, data directory and
  // config file name, or it would collide with the first.
  ServerProcess b({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\nUnixDomainSocket = " +
                                               (root_ / "run/b.sock").string() + "\n" + shared +
                                               "[Server]\nDataDir = " + (root_ / "data2").string() + "\n",
                                           "b.gcfg")});
  const std::string portB = httpPort(b);
  ASSERT_FALSE(portB.empty()) << b.Output();
  ASSERT_TRUE(b.WaitFor(kReachedTheEnd)) << b.Output();

  // Each thread writes its own element and both are joined before the array is read, so no lock is
  // needed.
  std::string replies[2];
  std::thread onA([&] { replies[0] = login("http://127.0.0.1:" + portA, "alice", "alice-pw"); });
  std::thread onB([&] { replies[1] = login("http://127.0.0.1:" + portB, "bob", "bob-pw"); });
  onA.join();
  onB.join();
  int admitted = 0;
  for (const std::string& r : replies) {
    if (r.starts_with("HTTP/1.1 200 ")) {
      admitted++;
    } else {
      EXPECT_TRUE(r.starts_with("HTTP/1.1 401 ")) << r;
      EXPECT_EQ(jsonField(bodyOf(r), "code"), "30") << r;
    }
  }
  EXPECT_EQ(admitted, 1) << replies[0] << replies[1];
  // The first user is made administrator; bob's directory role then
  // applies in the same login.
  const std::string winner = replies[0].starts_with("HTTP/1.1 200 ") ? "alice|administrator" : "bob|publisher";
  // The comparison covers the whole table, so it also shows that the refused login left no row.
  EXPECT_EQ(capture("psql -q -At '" + *url + "' -c \"SELECT username, user_role FROM users\""), winner + "\n");
  for (ServerProcess* p : {&a, &b}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
  }
}

}  // namespace
}  // namespace hyit
