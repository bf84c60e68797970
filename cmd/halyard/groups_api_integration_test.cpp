// Groups through the API on the real server: push creation under the
// password provider, its refusals, creates of one name at once,
// memberships, change, listing and removal, and the name service.
#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

// The spaces at both ends let the option be joined directly between other curl arguments, as in
// "-X POST" + kJSON + "--data". Without them the shell would see one run-together word.
const std::string kJSON = " -H 'Content-Type: application/json' ";
// The section is appended as text behind the publishing settings, so that string has to end in a
// newline for the [Authorization] header to stand on a line of its own.
const std::string kGroupsConfig = kPublishingConfig + "[Authorization]\nUserGroups = true\n";

class GroupsApi : public ResolvedServer {
 protected:
  // Checks a refusal in three parts: status line, code and message. The status is the bare number,
  // since the protocol in front and the space behind are added here. The comma after the code
  // keeps 2 from matching a reply that carries 22. The text is searched for anywhere in the body,
  // so a caller may pass just the fixed start of a message that ends in variable detail. A
  // mismatch is recorded and the test goes on.
  static void expectRefusal(const std::string& reply, const std::string& status, int code, const std::string& text) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + status + " ")) << reply;
    EXPECT_NE(bodyOf(reply).find("\"code\":" + std::to_string(code) + ","), std::string::npos) << reply;
    EXPECT_NE(bodyOf(reply).find(text), std::string::npos) << reply;
  }
};

// One group is carried through the whole test: the guid in the first reply builds the member,
// change and report addresses further down. The steps therefore depend on their order. The rename
// has to come before the search for the new name, and the removal comes after the last use of the
// group.
TEST_F(GroupsApi, AdministratorsPushGroupsByNameOncePerName) {
  ServerProcess p({"--config", writeConfig(kGroupsConfig)});
  auto s = SetUpPublishing(p, root_);
  // Stops here when the set-up failed, because the lines below dereference the result.
  ASSERT_TRUE(s);
  // A second caller with the publisher role, held as curl arguments. It is used to show that
  // creating a group and reading the ownership report are refused to someone who is signed in but
  // no administrator.
  const std::string pat = s->UserWithKey(root_, "pat", "publisher");

  const std::string made = s->PostJSON("/__api__/v1/groups", R"({"name":"analysts"})");
  EXPECT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
  // The pattern is anchored at both ends, so an added, dropped or reordered field fails the test.
  // The administrator's guid is spliced in to tie the owner to the caller, and the gid is expected
  // as null because none can be set under the password provider.
  EXPECT_TRUE(std::regex_search(bodyOf(made), std::regex(R"(^\{"guid":"[0-9a-f-]{36}","name":"analysts","owner_guid":")" +
                                                          s->adminGuid + R"(","gid":null\}$)")))
      << made;

  expectRefusal(s->PostJSON("/__api__/v1/groups", R"({"name":"analysts"})"), "409", 15,
                "The requested group name is already in use.");
  expectRefusal(s->PostJSON("/__api__/v1/groups", R"({"name":""})"), "400", 121, "The field `name` is required.");
  // The two sides of the length limit: 4096 characters are refused and 4095 are accepted below.
  // The accepted name is long, so a failure there prints the first 200 characters of the reply.
  expectRefusal(s->PostJSON("/__api__/v1/groups", "{\"name\":\"" + std::string(4096, 'n') + "\"}"), "400", 121,
                "The field `name` has to be shorter than 4096 characters");
  const std::string longest = s->PostJSON("/__api__/v1/groups", "{\"name\":\"" + std::string(4095, 'n') + "\"}");
  EXPECT_TRUE(longest.starts_with("HTTP/1.1 200 ")) << longest.substr(0, 200);
  expectRefusal(s->PostJSON("/__api__/v1/groups", R"({"name":"g","gid":7})"), "400", 132,
                "The password authentication provider does not allow setting the 'gid' field.");
  expectRefusal(capture("curl -s -i" + pat + "-X POST" + kJSON + "--data '{\"name\":\"pubs\"}' " + s->base +
                        "/__api__/v1/groups"),
                "403", 22, "You don't have permission to perform this operation.");
  // The address stands in single quotes because the shell would otherwise treat the question mark
  // as a pattern character.
  expectRefusal(capture("curl -s -i" + s->byKey + "'" + s->base + "/__api__/v1/search/groups?prefix=a'"), "400", 132,
                "The authentication provider password is not configured to support searching remote groups. Use GET "
                "/v1/groups instead.");

  // The administrator adds the viewer to the group and takes them out again.
  const std::string members = s->base + "/__api__/v1/groups/" + jsonField(bodyOf(made), "guid") + "/members";
  // Kept as a string because the same command runs twice: the first run answers 204, and the
  // repeat has to be refused with 409.
  const std::string addVic = "curl -s -i" + s->byKey + "-X POST" + kJSON + "--data '{\"user_guid\":\"" +
                             s->viewerGuid + "\"}' " + members;
  const std::string added = capture(addVic);
  EXPECT_TRUE(added.starts_with("HTTP/1.1 204 ")) << added;
  expectRefusal(capture(addVic), "409", 16, "The user is already a member of the group.");
  // A well-formed guid that this test gives to no user. The request gets past parsing and fails on
  // the lookup, and the message repeats the guid.
  const std::string nobody = "0b5f0c3e-8d2a-4c47-9a61-2f4d7e9b1c05";
  expectRefusal(capture("curl -s -i" + s->byKey + "-X POST" + kJSON + "--data '{\"user_guid\":\"" + nobody +
                        "\"}' " + members),
                "400", 2, "The user-to-add does not exist: " + nobody);
  const std::string listed = capture("curl -s -i" + s->byKey + members);
  EXPECT_TRUE(listed.starts_with("HTTP/1.1 200 ")) << listed;
  EXPECT_NE(bodyOf(listed).find("\"guid\":\"" + s->viewerGuid + "\""), std::string::npos) << listed;
  // A total of 1 after three attempts shows that neither the repeated add nor the unknown user
  // left a member behind.
  EXPECT_TRUE(bodyOf(listed).ends_with(",\"current_page\":1,\"total\":1}")) << listed;
  const std::string dropVic = "curl -s -i" + s->byKey + "-X DELETE " + members + "/" + s->viewerGuid;
  const std::string dropped = capture(dropVic);
  EXPECT_TRUE(dropped.starts_with("HTTP/1.1 204 ")) << dropped;
  expectRefusal(capture(dropVic), "404", 17, "The requested item could not be removed because it does not exist.");

  // Changes: the refusals, a rename that the listing finds, the removal.
  const std::string group = s->base + "/__api__/v1/groups/" + jsonField(bodyOf(made), "guid");
  // The body is placed inside single quotes for the shell, so it must not contain a single quote
  // itself.
  auto patch = [&](const std::string& body) {
    return capture("curl -s -i" + s->byKey + "-X PATCH" + kJSON + "--data '" + body + "' " + group);
  };
  // An explicit null gets code 14, unlike the empty name at creation, which got the required-field
  // code 121.
  expectRefusal(patch(R"({"name":null})"), "400", 14, "Group name cannot be cleared.");
  expectRefusal(patch(R"({"owner":1})"), "400", 121, "The request JSON cannot be parsed: ");
  const std::string renamed = patch(R"({"name":"scientists"})");
  EXPECT_TRUE(renamed.starts_with("HTTP/1.1 200 ")) << renamed;
  EXPECT_EQ(jsonField(bodyOf(renamed), "name"), "scientists") << renamed;
  // The former name, analysts, does not start with "sci", so a hit proves that the search sees the
  // renamed value. The group with the 4095-letter name still exists at this point, and the total
  // of 1 shows that the prefix keeps it out.
  const std::string found = capture("curl -s -i" + s->byKey + "'" + s->base + "/__api__/v1/groups?prefix=sci'");
  EXPECT_TRUE(std::regex_search(bodyOf(found), std::regex(R"(^\{"results":\[\{"guid":"[0-9a-f-]{36}","name":"scientists",)"
                                                          R"(.*\],"current_page":1,"total":1\}$)")))
      << found;
  // The ownership report answers administrators only; this group reaches nothing.
  const std::string content =
      s->base + "/__api__/v1/experimental/groups/" + jsonField(bodyOf(made), "guid") + "/content";
  const std::string report = capture("curl -s -i" + s->byKey + content);
  EXPECT_TRUE(report.starts_with("HTTP/1.1 200 ")) << report;
  EXPECT_EQ(bodyOf(report), "[]") << report;
  expectRefusal(capture("curl -s -i" + pat + content), "403", 22,
                "You don't have permission to perform this operation.");
  // The older update by POST renames too.
  const std::string updated =
      capture("curl -s -i" + s->byKey + "-X POST" + kJSON + "--data '{\"name\":\"scholars\"}' " + group);
  EXPECT_TRUE(updated.starts_with("HTTP/1.1 200 ")) << updated;
  // The request sent a name and no owner, so the owner has to be the one recorded at creation.
  EXPECT_EQ(jsonField(bodyOf(updated), "owner_guid"), s->adminGuid) << updated;

  const std::string removed = capture("curl -s -i" + s->byKey + "-X DELETE " + group);
  EXPECT_TRUE(removed.starts_with("HTTP/1.1 204 ")) << removed;
  expectRefusal(capture("curl -s -i" + s->byKey + group), "404", 4, "The requested object does not exist.");

  // Four creates of one name at once: one group, three refusals.
  std::string racing = "(";
  // Builds one subshell command in which the four curl calls run in the background. The closing
  // wait holds the subshell open until they have finished, so the sorting sees four codes.
  for (int i = 0; i < 4; i++) {
    racing += "curl -s -o /dev/null -w '%{http_code}\\n'" + s->byKey + "-X POST" + kJSON +
              "--data '{\"name\":\"racers\"}' " + s->base + "/__api__/v1/groups & ";
  }
  racing += "wait) | sort | tr '\\n' ' '";
  // The calls finish in no fixed order, so the codes are sorted first and the 200 lands in front
  // of the 409s. Turning newlines into spaces also converts the last one, hence the space at the
  // end of the expected text.
  EXPECT_EQ(capture(racing), "200 409 409 409 ");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(GroupsApi, TheNameServiceAnswersViewersAndRefusesAdministrators) {
  ServerProcess p({"--config", writeConfig(kGroupsConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // The role is the point here: the viewer is let in, while the administrator's key, used on the
  // same address below, gets 403.
  const std::string nss = s->UserWithKey(root_, "nss", "viewer");
  const std::string users = s->base + "/__api__/v1/nameservice/users";
  const std::string read = capture("curl -s -i" + nss + users);
  EXPECT_TRUE(read.starts_with("HTTP/1.1 200 ")) << read;
  EXPECT_TRUE(bodyOf(read).starts_with("[")) << read;
  expectRefusal(capture("curl -s -i" + s->byKey + users), "403", 22,
                "The nameservice API requires viewer permissions or a service token with nameservice:read scope");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(GroupsApi, AProviderThatManagesMembersRefusesMembershipChanges) {
  ServerProcess p({"--config", writeConfig("[HTTP]\nListen = 127.0.0.1:0\n[Authentication]\nProvider = proxy\n"
                                           "[ProxyAuth]\nGroupsHeader = X-Auth-Groups\nGroupsAutoProvision = true\n")});
  // The configuration listens on port 0, which lets the system choose a free port, so the number
  // has to be learned from the running server.
  const std::string port = httpPort(p);
  ASSERT_FALSE(port.empty()) << p.Output();
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  // The identity travels in headers with every request: the shared secret, the user name and one
  // group. The string ends in a space so that further curl arguments can follow directly.
  const std::string alice = "curl -s -i -H 'X-Halyard-Proxy-Secret: " + proxySecret() +
                            "' -H 'X-Auth-Username: alice' -H 'X-Auth-Groups: eng' ";
  const std::string members = "http://127.0.0.1:" + port + "/__api__/v1/groups/0b5f0c3e-8d2a-4c47-9a61-2f4d7e9b1c05/members";
  const std::string managed = "The authentication provider proxy manages group members automatically.";
  // The body names no user and the group does not exist, yet the reply is the provider's refusal.
  // That check therefore comes before the body and the group are looked at. The plain read of the
  // same address below gets as far as the lookup and answers 404.
  expectRefusal(capture(alice + "-X POST" + kJSON + "--data '{}' " + members), "400", 132, managed);
  expectRefusal(capture(alice + "-X DELETE " + members + "/0b5f0c3e-8d2a-4c47-9a61-2f4d7e9b1c05"), "400", 132, managed);
  // The listing stays open: the unknown group is simply not found.
  expectRefusal(capture(alice + members), "404", 4, "The requested object does not exist.");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
