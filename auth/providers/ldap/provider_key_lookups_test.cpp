/*
 * Runs the provider-key lookups against a real slapd holding one user and one group. The server is
 * started once for the suite, and a hand-built Provider lists an unreachable client before the
 * working one, so each successful lookup also proves that the search moves on after a failure.
 */
#include "auth/providers/ldap/provider_key_lookups.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/providers/ldap/lookups.h"
#include "auth/providers/ldap/testing/sections.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "util/encoding.h"
#include "util/testing/ports.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;

const std::string kPeople = std::string("ou=people,") + testing::kBaseDN;
const std::string kGroups = std::string("ou=groups,") + testing::kBaseDN;
// The explicit length is needed because the second byte is zero: built from the bare literal, the
// string would end after one byte.
const std::string kAliceGUID("\x10\x00\x7f\x80\xff\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 16);

class ProviderKeyLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new testing::Slapd();
    // The double colon after objectGUID is LDIF's mark for a Base64 value, needed because the raw
    // bytes are not valid text.
    const std::string ldif = "dn: uid=alice," + kPeople +
                             "\nobjectClass: inetOrgPerson\nobjectClass: guidObject\nuid: alice\ncn: Alice\nsn: A\n"
                             "objectGUID:: " + util::Base64Encode(kAliceGUID) + "\n\n" +
                             "dn: cn=staff," + kGroups + "\nobjectClass: groupOfNames\ncn: staff\nmember: uid=alice," +
                             kPeople + "\n";
    // Without these entries no test could mean anything, so the whole run stops.
    if (!slapd_->Add(ldif)) std::abort();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  // Both sections use the same attributes and differ only in name and address. The server
  // generates entryUUID itself, so the test cannot know a group's key beforehand.
  static std::shared_ptr<Client> client(const std::string& name, const std::string& address) {
    config::LDAPConfig c = testing::Section(address);
    c.UserFilterBase = "objectClass=inetOrgPerson";
    c.GroupFilterBase = "objectClass=groupOfNames";
    c.UniqueIdAttribute = "objectGUID";
    c.GroupUniqueIdAttribute = "entryUUID";
    return testing::NewClient(name, std::move(c));
  }

  static testing::Slapd* slapd_;
};
testing::Slapd* ProviderKeyLookupTest::slapd_ = nullptr;

// A section that cannot be reached comes first: the lookup goes on to the
// next one, and the key it answers is always in the current attribute's form.
TEST_F(ProviderKeyLookupTest, ReadsTheKeyWithTheGivenAttributeAndAnswersInTheCurrentForm) {
  Provider p;
  p.Clients = {client("a-down", "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort())),
               client("b-corp", slapd_->Address())};
  const std::string alice = ToSafeUniqueId(kAliceGUID);
  // The DN cases show that attribute decides how key is read: alice's DN is found with "DN", but
  // not with the empty attribute, where it is taken as an objectGUID value. A DN outside
  // UserSearchBaseDN misses even when read as a DN.
  struct Case {
    const char* name;
    std::string key, attribute;
    bool found;
  } cases[] = {
      {"current attribute", alice, "", true},
      {"old attribute DN", "uid=alice," + kPeople, "DN", true},
      {"DN under another base", "uid=alice,ou=elsewhere,dc=example,dc=com", "DN", false},
      {"DN read with the current attribute", "uid=alice," + kPeople, "", false},
      {"unknown value", ToSafeUniqueId("nobody"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<User> u = LookupUserByProviderKey(p, c.key, c.attribute);
    if (!c.found) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Message(), "Unable to lookup user by provider key");
      continue;
    }
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->UniqueId, alice);
    EXPECT_EQ(u->Username, "alice");
  }

  Result<Group> g = LookupGroupByProviderKey(p, "cn=staff," + kGroups, "DN");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Name, "staff");
  ASSERT_FALSE(g->UniqueId.empty());
  // Feeds the key obtained through the DN back in with the current attribute; reaching the same
  // entry shows that the returned UniqueId is usable as the new stored key.
  Result<Group> again = LookupGroupByProviderKey(p, g->UniqueId);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->DN, "cn=staff," + kGroups);
  Result<Group> missing = LookupGroupByProviderKey(p, "cn=nobody," + kGroups, "DN");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Unable to lookup group by provider key");
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
