/*
 * Runs the LDAP section checks on configurations that differ from one accepted section by a few
 * fields, and compares the complete list of error texts, so an extra, missing or reordered error
 * fails as much as a wrong wording. A test copies the section from valid(), edits it, hands a map
 * of sections to verifyConfigs and flattens the result with texts(). The map's key order decides
 * which section is the reference. The mixed-source test also swaps the process-wide configuration,
 * so it has to put the old one back.
 */
#include "auth/providers/ldap/settings_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "auth/providers/ldap/local_group.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;

// A section that passes every check, with complete group settings.
config::LDAPConfig valid() {
  config::LDAPConfig c;
  c.ServerAddress = "ldap.example.com:389";
  c.UserSearchBaseDN = "ou=people,dc=example,dc=com";
  // Both credentials are set because the group settings below need a service account. Emptying
  // just one therefore costs a case two errors: the broken pair and the groups without
  // credentials.
  c.BindDN = "cn=svc,dc=example,dc=com";
  c.BindPassword.SetValue("pw");
  c.UserFilterBase = "objectClass=inetOrgPerson";
  c.UniqueIdAttribute = "DN";
  c.UsernameAttribute = "uid";
  c.GroupUniqueIdAttribute = "DN";
  c.GroupNameAttribute = "cn";
  c.GroupSearchBaseDN = "ou=groups,dc=example,dc=com";
  c.GroupFilterBase = "objectClass=groupOfNames";
  // On here so that a case can switch on GroupsAutoProvision alone without tripping the rule that
  // provisioning needs lookup.
  c.GroupsAutoLookup = true;
  return c;
}

std::vector<std::string> texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e.Message());
  return out;
}

std::string in(const std::string& section, const std::string& message) {
  return "LDAP configuration error in section \"" + section + "\": " + message;
}

// Set by position: userGroupsEnabled is true, contentCredentialsProvision false. With the first
// one false, even valid() is rejected for its group settings.
const configContext kGroupsOn{true, false};

TEST(SettingsChecksTest, EachSectionProblemIsReportedWithItsText) {
  struct Case {
    const char* name;
    std::function<void(config::LDAPConfig&)> edit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, {}},
      {"no server address", [](auto& c) { c.ServerAddress.clear(); }, {in("west", "ServerAddress must be configured")}},
      {"no user base, no filter",
       [](auto& c) {
         c.UserSearchBaseDN.clear();
         c.UserFilterBase.clear();
       },
       {in("west", "UserSearchBaseDN must be configured"),
        in("west", "Either UserObjectClass or UserFilterBase must be defined")}},
      {"bind DN without password",
       [](auto& c) { c.BindPassword.SetValue(""); },
       {in("west", "BindPassword must exist when BindDN is specified"),
        in("west", "BindDN and BindPassword must be defined if LDAP groups is defined")}},
      {"password without bind DN",
       [](auto& c) { c.BindDN.clear(); },
       {in("west", "BindDN must exist when BindPassword is specified"),
        in("west", "BindDN and BindPassword must be defined if LDAP groups is defined")}},
      {"placeholders matched case-sensitively",
       [](auto& c) {
         // The first pattern has the placeholder in the wrong case, the second has none at all;
         // both fail alike. An empty pattern, as in valid(), is accepted.
         c.UserSearchPattern = "(uid={USERNAME})";
         c.UserDNPattern = "uid=x";
       },
       {in("west", "UserSearchPattern must contain '{username}' (no quotes)"),
        in("west", "UserDNPattern must contain '{username}' (no quotes)")}},
      {"no unique id or user name attribute",
       [](auto& c) {
         c.UniqueIdAttribute.clear();
         c.UsernameAttribute.clear();
       },
       {in("west", "UniqueIdAttribute must be defined"), in("west", "UsernameAttribute must be defined")}},
      {"TLS and StartTLS",
       [](auto& c) {
         c.TLS = true;
         c.StartTLS = true;
         c.ServerTLSInsecure = true;
       },
       {in("west", "StartTLS and TLS cannot be used simultaneously")}},
      {"insecure with StartTLS passes",
       [](auto& c) {
         c.StartTLS = true;
         c.ServerTLSInsecure = true;
       },
       {}},
      {"insecure without TLS",
       [](auto& c) { c.ServerTLSInsecure = true; },
       {in("west", "Cannot enable insecure TLS while not enabling TLS (or StartTLS)")}},
      {"no group unique id",
       [](auto& c) { c.GroupUniqueIdAttribute.clear(); },
       {in("west", "GroupUniqueIdAttribute must be defined")}},
      {"member query without attribute",
       [](auto& c) { c.GroupMemberQuery = "(uid={attr})"; },
       {in("west", "GroupMemberAttribute must exist when GroupMemberQuery is specified")}},
      {"member attribute without query",
       [](auto& c) { c.GroupMemberAttribute = "memberUid"; },
       {in("west", "GroupMemberQuery must exist when GroupMemberAttribute is specified")}},
      {"member attribute of DNs needs no query",
       [](auto& c) {
         c.GroupMemberAttribute = "owner";
         c.GroupMemberAttributeIsDN = true;
       },
       {}},
      {"permitted groups without credentials",
       [](auto& c) {
         // With both credentials empty the pair rule is satisfied, but the groups have no service
         // account. The section then counts as having no groups, which makes the permitted list an
         // error as well.
         c.BindDN.clear();
         c.BindPassword.SetValue("");
         c.PermittedLoginGroups = {"staff"};
       },
       {in("west", "BindDN and BindPassword must be defined if LDAP groups is defined"),
        in("west", "You cannot define a list of permitted login groups if groups is not configured")}},
      {"anonymous bind with credentials",
       [](auto& c) { c.AnonymousBind = true; },
       {in("west", "You must not specify BindDN or BindPassword when you've enabled AnonymousBind")}},
      {"group unique id in lower case without groups",
       [](auto& c) {
         // Emptying the three group settings together means no groups rather than partial groups,
         // so the unique id is what is left to object to. Its spelling matters: the local section
         // in the mixed-source test keeps "DN" without groups and passes, while "dn" is reported.
         c.GroupNameAttribute.clear();
         c.GroupSearchBaseDN.clear();
         c.GroupFilterBase.clear();
         c.GroupUniqueIdAttribute = "dn";
       },
       {in("west",
           "GroupUniqueIdAttribute has been defined but groups are not configured. Configure LDAP groups or remove "
           "the setting")}},
      {"partial groups",
       [](auto& c) { c.GroupSearchBaseDN.clear(); },
       {in("west",
           "Partial LDAP groups configuration. You must configure GroupNameAttribute, GroupSearchBaseDN, and either "
           "GroupObjectClass or GroupFilterBase")}},
      {"groups without a filter",
       [](auto& c) { c.GroupFilterBase.clear(); },
       {in("west",
           "Either GroupObjectClass or GroupFilterBase must be defined when other settings for LDAP groups are "
           "present")}},
      {"provisioning without lookup",
       [](auto& c) {
         c.GroupsAutoLookup = false;
         c.GroupsAutoProvision = true;
       },
       {in("west", "GroupsAutoLookup is required when GroupsAutoProvision is enabled")}},
  };
  for (const Case& tc : cases) {
    // EXPECT lets the remaining rows run after a failure, and the trace names the row. A single
    // section leaves nothing to compare across sections.
    SCOPED_TRACE(tc.name);
    config::LDAPConfig c = valid();
    tc.edit(c);
    EXPECT_EQ(texts(verifyConfigs({{"west", c}}, kGroupsOn)), tc.want);
  }
}

TEST(SettingsChecksTest, NoSectionAndTheContextChecks) {
  std::vector<Error> errs = verifyConfigs({}, kGroupsOn);
  // Stops on a wrong count, because the next lines index errs[0]. This error has no section name,
  // so its text lacks the "in section" part.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "LDAP configuration error: No LDAP configuration sections available");
  EXPECT_TRUE(errors::Is(errs[0], errConfigMissing));

  EXPECT_EQ(texts(verifyConfigs({{"west", valid()}}, configContext{false, false})),
            std::vector<std::string>{in("west", "Authorization.UserGroups is required for LDAP groups to be enabled")});
  // One missing lookup breaks two rules here, and both are reported: content credentials need it,
  // and so does provisioning. In the table above the same edits gave one error, as
  // contentCredentialsProvision was false.
  config::LDAPConfig c = valid();
  c.GroupsAutoLookup = false;
  c.GroupsAutoProvision = true;
  EXPECT_EQ(texts(verifyConfigs({{"west", c}}, configContext{true, true})),
            (std::vector<std::string>{
                in("west",
                   "GroupsAutoLookup is required when Authorization.ContentCredentialsUseGUID or "
                   "Authorization.ContentCredentialsUseDN is enabled"),
                in("west", "GroupsAutoLookup is required when GroupsAutoProvision is enabled")}));
}

TEST(SettingsChecksTest, SectionsAreComparedWithTheFirstSection) {
  config::LDAPConfig email = valid();
  email.UserEmailAttribute = "mail";
  // The odd one out met second: one error; met first: one per other section.
  EXPECT_EQ(texts(verifyConfigs({{"a", valid()}, {"b", email}, {"c", valid()}}, kGroupsOn)),
            std::vector<std::string>{in("b", "UserEmailAttribute must be either defined or blank in all LDAP sections")});
  EXPECT_EQ(texts(verifyConfigs({{"a", email}, {"b", valid()}, {"c", valid()}}, kGroupsOn)),
            (std::vector<std::string>{
                in("b", "UserEmailAttribute must be either defined or blank in all LDAP sections"),
                in("c", "UserEmailAttribute must be either defined or blank in all LDAP sections")}));

  // An anonymous section may stand beside one with a service account, and may keep its group
  // settings without credentials. Both credential fields are emptied first because AnonymousBind
  // together with them is an error of its own.
  config::LDAPConfig anonymous = valid();
  anonymous.BindDN.clear();
  anonymous.BindPassword.SetValue("");
  anonymous.AnonymousBind = true;
  EXPECT_EQ(texts(verifyConfigs({{"a", valid()}, {"b", anonymous}}, kGroupsOn)), std::vector<std::string>{});

  // 240 minutes equal 4 hours, so "b" matches "a" though written in another unit. "c" differs
  // twice: its sudo duration is 10 minutes, and its update interval was left at the default
  // instead of 4 hours.
  config::LDAPConfig sudo = valid();
  sudo.WebSudoModeDuration = config::Duration(Duration(10min));
  config::LDAPConfig hours = valid();
  hours.MembershipUpdateInterval = config::Duration(Duration(4h));
  config::LDAPConfig minutes = valid();
  minutes.MembershipUpdateInterval = config::Duration(Duration(240min));
  EXPECT_EQ(texts(verifyConfigs({{"a", hours}, {"b", minutes}, {"c", sudo}}, kGroupsOn)),
            (std::vector<std::string>{in("c", "WebSudoMode and WebSudoModeDuration must match across LDAP sections"),
                                      in("c", "MembershipUpdateInterval must match across LDAP sections")}));

  // "a" has lookup on and provisioning off. "b" differs just in provisioning and "c" just in
  // lookup, so each yields one error; with lookup also off, "b" would break the rule that
  // provisioning needs it.
  config::LDAPConfig provision = valid();
  provision.GroupsAutoProvision = true;
  config::LDAPConfig noLookup = valid();
  noLookup.GroupsAutoLookup = false;
  EXPECT_EQ(texts(verifyConfigs({{"a", valid()}, {"b", provision}, {"c", noLookup}}, kGroupsOn)),
            (std::vector<std::string>{in("b", "GroupsAutoProvision must match across LDAP sections"),
                                      in("c", "GroupsAutoLookup must match across LDAP sections")}));
}

TEST(SettingsChecksTest, MixedGroupSourcesWarnOrFailWithTheSortedLayout) {
  config::LDAPConfig local = valid();
  local.GroupNameAttribute.clear();
  local.GroupSearchBaseDN.clear();
  local.GroupFilterBase.clear();
  // "zeta" is written first to show that the listing follows the sorted names, not this order.
  const LDAPSections mixed = {{"zeta", valid()}, {"alpha", local}};
  const std::string layout =
      "Groups sources are not consistently configured across all LDAP configuration sections.\n"
      "The following groups states were found:\n"
      "\"alpha\": local\n"
      "\"zeta\": remote\n\n";
  // Has to exist before the checks run, to catch the warning they log in place of an error.
  zqlog::testing::DefaultLoggerCapture log;
  EXPECT_TRUE(verifyConfigs(mixed, kGroupsOn).empty());
  EXPECT_NE(log.Text().find("Warning: Groups sources are not consistently"), std::string::npos) << log.Text();

  auto strict = std::make_shared<config::Configuration>();
  strict->Server.ErrorOnInconsistentLDAPGroupSources = true;
  // Kept so that the strict setting does not leak into later tests. The check before the restoring
  // call uses EXPECT, so a mismatch still reaches that call.
  std::shared_ptr<const config::Configuration> before = config::Config();
  config::SetConfig(strict);
  // The text is the bare layout without a section prefix, since the error concerns the sections
  // together.
  EXPECT_EQ(texts(verifyConfigs(mixed, kGroupsOn)), std::vector<std::string>{layout});
  config::SetConfig(before);

  Status st = AssertGroupsSourcesAreAllConsistent(mixed, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), layout);
  const auto* detail = errors::As<GroupsSourcesNotConsistent>(st.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->ConfigStates.at("alpha"), "local");
  EXPECT_TRUE(AssertGroupsSourcesAreAllConsistent({{"a", valid()}, {"b", valid()}}, false));

  // One local section is enough for true, even beside a remote one; remote sections alone, or none
  // at all, give false.
  EXPECT_TRUE(IsLocalGroup({{"alpha", local}, {"zeta", valid()}}));
  EXPECT_FALSE(IsLocalGroup({{"zeta", valid()}}));
  EXPECT_FALSE(IsLocalGroup({}));
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
