#include "cmd/accountctl/align.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/providers/ldap/testing/slapd.h"
#include "cmd/accountctl/internal/for_test.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::accountctl {
namespace {


const std::string kGroups = std::string("ou=groups,") + auth::providers::ldap::testing::kBaseDN;
const std::string kStaffDN = "cn=staff," + kGroups;

class AlignCmdTest : public store::testing::IdentityTest {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new auth::providers::ldap::testing::Slapd();
    if (!slapd_->Add("dn: " + kStaffDN + "\nobjectClass: groupOfNames\ncn: staff\nmember: cn=admin,dc=example,dc=com\n")) {
      std::abort();
    }
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    IdentityTest::SetUp();
    q_ = MakeUser("q", "quinn", "publisher");
    r_ = MakeUser("r", "rae", "publisher");
    app_ = MakeApp(q_.PrincipalId, "report");
  }
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }
  // One section; with groups the directory serves them (so local groups
  // are the ones to align), without it the server's database does.
  void configure(bool directoryGroups, int sections = 1) {
    internal::configureProvider("ldap", [&](config::Configuration& c) {
      config::LDAPConfig s = internal::slapdSection(slapd_->Address());
      s.UniqueIdAttribute = "DN";
      if (directoryGroups) {
        s.GroupSearchBaseDN = kGroups;
        s.GroupObjectClass = "groupOfNames";
        s.GroupNameAttribute = "cn";
        s.GroupUniqueIdAttribute = "DN";
      }
      for (int i = 0; i < sections; i++) c.LDAP[std::string(1, static_cast<char>('a' + i))] = s;
      c.Authorization.UserGroups = true;
    });
  }
  // A group with member in it: local (owned by owner) or remote.
  store::GroupRecord group(const std::string& name, const store::UserRecord& member, bool local) {
    store::GroupRecord g = MakeGroup(name, member);
    if (local) {
      EXPECT_TRUE(store_->Exec(store_->Rebind("UPDATE groups SET owner_id = ? WHERE id = ?"), member.Id, g.Id));
    }
    return g;
  }

  struct Run {
    Status status;
    std::string out;  // the dialogue
    std::string log;  // the answers copied to the log
  };
  Run run(const std::string& answers) {
    GenericCmd shared;
    auto out = std::make_shared<io::StringWriter>();
    auto log = std::make_shared<io::StringWriter>();
    shared.out = out;
    shared.cstore = store_;
    shared.lgr = zqlog::DefaultLogger();
    AlignCmd cmd(shared, std::make_shared<io::StringReader>(answers), log, "align-ldap-groups.test.log");
    EXPECT_TRUE(cmd.ParseFlags());
    Status st = cmd.Run();
    return {st, out->out, log->out};
  }
  int64_t count(const std::string& sql) { return Count(sql); }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  store::UserRecord q_, r_;
  store::AppRecord app_;
  static auth::providers::ldap::testing::Slapd* slapd_;
};
auth::providers::ldap::testing::Slapd* AlignCmdTest::slapd_ = nullptr;

TEST_P(AlignCmdTest, NothingToAlignAsksNothing) {
  configure(true);
  group("dir", q_, false);
  Run r = run("");
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, "\n\nAll groups are consistently remote groups as specified by the configuration file.\nNothing to "
                   "do. Exiting.\n");
}

TEST_P(AlignCmdTest, ALocalGroupMovesToAProvisionedDirectoryGroup) {
  configure(true);
  store::GroupRecord crew = group("crew", q_, true);
  Permit(crew.PrincipalId, app_.Id, "editor");
  int64_t mark = 0;
  ASSERT_TRUE(store_->Get(mark, "SELECT COALESCE(MAX(id), 0) FROM audit_logs"));
  // Show, decide individually, transfer: an unknown id first (asked again,
  // then left with an empty answer), then staff, provisioned and confirmed.
  Run r = run("S\ni\nt\ncn=nobody," + kGroups + "\n\nt\n" + kStaffDN + "\n\nyes\n");
  ASSERT_TRUE(r.status) << r.status.error().Message() << r.out;
  for (const std::string& line : {
           std::string("1 local group(s) are present that need to be altered to complete the migration to using only "
                       "remote groups.\n"),
           std::string("These local group(s) collectively have access to 1 piece(s) of content.\n"),
           std::string("\nDisplaying 1 of 1 group(s).\n\nGroup: crew (") + crew.Guid.String() + ")\nGroup Owner: quinn",
           std::string("\t- report (editor) "),
           std::string("\nYou can review the full list at align-ldap-groups.test.log.\n\nThere are 1 affected "
                       "group(s).\n"),
           std::string("That group does not exist on your LDAP server. Pick a group that exists and try again.\n"),
           std::string("Error: nothing entered. returning to the previous screen.\n"),
           std::string("Found the group \"staff\" on the remote server."),
           std::string("Group provisioned successfully.\n\n"),
           std::string("Staged changes:\n\nThe remote group \"staff\" will have access to the following:\n"),
           std::string("\nlocal group deleted.\n"),
           std::string("All groups are consistently remote groups"),
       }) {
    EXPECT_TRUE(has(r.out, line)) << line << "\n---\n" << r.out;
  }
  EXPECT_FALSE(has(r.out, "[N] Remove groups")) << r.out;
  EXPECT_FALSE(has(r.out, "\nyes\n")) << "answers go to the log only";
  EXPECT_EQ(r.log, "S\ni\nt\ncn=nobody," + kGroups + "\n\nt\n" + kStaffDN + "\n\nyes\n");
  store::GroupRecord staff = store::GetGroupRecordByProviderKey(*store_, store::ProviderKey(kStaffDN), false).value();
  EXPECT_EQ(staff.OwnerId, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE name = 'crew'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE app_role = 'editor' AND principal_id = " +
                  std::to_string(staff.PrincipalId.Int64())),
            1);
  EXPECT_EQ(internal::auditedActions(*store_, mark), "add_group assign_group_app_role remove_group_app_role remove_group");
}

TEST_P(AlignCmdTest, ARemoteGroupMovesWithItsMembersToANamedLocalGroup) {
  configure(false);
  store::GroupRecord dir = group("dir", q_, false);
  group("team", r_, true);
  Permit(dir.PrincipalId, app_.Id, "viewer");
  // A declined transfer changes nothing and moves on; the next pass
  // transfers for real.
  Run r = run("s\ni\nt\nteam\nn\n\ns\ni\nt\nnope\nt\nteam\ny\nq\n");
  ASSERT_TRUE(r.status) << r.status.error().Message() << r.out;
  EXPECT_TRUE(has(r.out, "[T] Transfer content permissions and members to a local group and remove the remote group"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Error: Group \"nope\" does not exist.")) << r.out;
  EXPECT_TRUE(has(r.out, "\nremote group and its content relationships are removed from the Halyard server.\n"))
      << r.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE name = 'dir'"), 0);
  store::GroupRecord team = store::GetGroupByName(*store_, "team").value();
  ASSERT_TRUE(team.Users);
  EXPECT_EQ(team.Users->size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE principal_id = " + std::to_string(team.PrincipalId.Int64())),
            1);
}

TEST_P(AlignCmdTest, RemovalsAskForConfirmationAndNamesTheGroupsWithoutAccess) {
  configure(false);
  store::GroupRecord used = group("used", q_, false);
  group("idle", r_, false);
  Permit(used.PrincipalId, app_.Id, "viewer");
  // N removes the idle group after a declined first try; R then removes the
  // rest.
  Run r = run("s\nn\nn\nn\nY\ns\nr\ny\n");
  ASSERT_TRUE(r.status) << r.status.error().Message() << r.out;
  EXPECT_TRUE(has(r.out, "There are 2 affected group(s), and 1 have no access to content.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  [N] Remove groups with no access to content and memberships,\n")) << r.out;
  EXPECT_TRUE(has(r.out, "The following groups will be deleted: \"idle\"\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n1 group(s) deleted.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "All groups are consistently local groups")) << r.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups"), 0);
}

TEST_P(AlignCmdTest, TheEndOfInputAtAQuestionEndsTheCommand) {
  configure(true);
  group("crew", q_, true);
  Run r = run("s\n");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Message().starts_with("Error: ")) << r.status.error().Message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups"), 1);
  configure(false);
  internal::configureProvider("password");
  r = run("");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(),
            "Cannot transfer groups because the authentication provider is \"password\" and not \"ldap\"");
}

TEST_P(AlignCmdTest, WithTwoSectionsTheOperatorPicksOneByNumber) {
  configure(true, 2);
  group("crew", q_, true);
  Run r = run("s\ni\nt\n7\nx\n1\n" + kStaffDN + "\n\ny\n");
  ASSERT_TRUE(r.status) << r.status.error().Message() << r.out;
  EXPECT_TRUE(has(r.out, "The following LDAP servers are available from the Orvane Halyard configuration file:\n0 - "
                         "\"a\"\n1 - \"b\"\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "\"7\" is not an index of a valid server.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\"x\" is not a number.\n")) << r.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE name = 'crew'"), 0);
}

// A merge whose commit fails (a deferred check that fires only then) is a
// failed transfer: shown, the group kept and asked about again.
TEST_P(AlignCmdTest, AFailedCommitOfTheMergeIsAFailedTransfer) {
  if (!IsPostgres()) GTEST_SKIP() << "deferred constraint triggers are PostgreSQL's";
  configure(false);
  group("dir", q_, false);
  group("team", r_, true);
  ASSERT_TRUE(store_->Exec("CREATE FUNCTION refuse_commit() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused at "
                           "commit'; END $$ LANGUAGE plpgsql"));
  ASSERT_TRUE(store_->Exec("CREATE CONSTRAINT TRIGGER refuse_commit AFTER DELETE ON groups DEFERRABLE INITIALLY "
                           "DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_commit()"));
  Run r = run("s\ni\nt\nteam\ny\ns\nq\n");
  ASSERT_TRUE(r.status) << r.status.error().Message() << r.out;
  EXPECT_TRUE(has(r.out, "Error: ")) << r.out;
  EXPECT_TRUE(has(r.out, "refused at commit")) << r.out;
  EXPECT_FALSE(has(r.out, "removed from the Halyard server")) << r.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE name = 'dir'"), 1);
  store::GroupRecord team = store::GetGroupByName(*store_, "team").value();
  ASSERT_TRUE(team.Users);
  EXPECT_EQ(team.Users->size(), 1u);
}

HALYARD_INSTANTIATE_BACKENDS(AlignCmdTest);

}  // namespace
}  // namespace halyard::accountctl
