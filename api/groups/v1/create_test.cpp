#include "api/groups/v1/create.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/apitypes/paging.h"
#include "api/groups/v1/group_dto.h"
#include "api/groups/v1/testing/groups_fixture.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/groups.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {
namespace {

class CreateGroupTest : public GroupEndpointTest {
 protected:
  answer Push(const nlohmann::json& body, const store::UserRecord& caller) const {
    return Do("POST", "/__api__/v1/groups", body.dump(), caller);
  }
  answer Pull(const std::string& ticket, const store::UserRecord& caller) const {
    return Do("PUT", "/__api__/v1/groups", nlohmann::json{{"temp_ticket", ticket}}.dump(), caller);
  }
  answer Search(const std::string& query, const store::UserRecord& caller) const {
    return Do("GET", "/__api__/v1/search/groups" + query, "", caller);
  }

  std::string Seal(const TicketDTO& t) const {
    return ValueOf(apitypes::SecureSerialize(*cfg_->Crypter(), t));
  }
};

TEST_P(CreateGroupTest, PushAnswersEachRuleInOrder) {
  struct Case {
    const char* name;
    std::string provider;
    auth::authcontext::ProviderGroupAttributes groups;
    nlohmann::json body;
    bool asPublisher;
    int wantStatus;
    int wantCode;
    std::string wantError;
  } cases[] = {
      {"groups off", "password", {}, {{"name", "a"}}, false, 400, 132,
       "The authentication provider password does not support groups."},
      {"directory groups", "ldap", directoryGroups(), {{"name", "a"}}, false, 400, 132,
       "The authentication provider ldap only supports remote groups."},
      {"publisher without create_groups", "password", localGroups(), {{"name", "a"}}, true, 403, 22,
       "You don't have permission to perform this operation."},
      {"not an object", "password", localGroups(), nlohmann::json::array(), false, 400, 121, ""},
      {"gid of the wrong type", "password", localGroups(), {{"name", "a"}, {"gid", "7"}}, false, 400, 121, ""},
      {"empty name", "password", localGroups(), {{"name", ""}}, false, 400, 121, "The field `name` is required."},
      {"4096-byte name", "password", localGroups(), {{"name", std::string(4096, 'n')}}, false, 400, 121,
       "The field `name` has to be shorter than 4096 characters"},
      {"name taken", "password", localGroups(), {{"name", "staff"}, {"unique_id", "u"}}, false, 409, 15,
       "The requested group name is already in use."},
      {"unique id given", "password", localGroups(), {{"name", "a"}, {"unique_id", "u"}}, false, 400, 121,
       "The field `unique_id` must not be supplied."},
      {"gid under a local provider", "password", localGroups(), {{"name", "a"}, {"gid", 5}}, false, 400, 132,
       "The password authentication provider does not allow setting the 'gid' field."},
      {"unique id missing", "saml", mappedGroups(), {{"name", "a"}}, false, 400, 121,
       "The field `unique_id` is required."},
      {"unique id in use", "saml", mappedGroups(), {{"name", "a"}, {"unique_id", "staff-key"}}, false, 400, 131,
       "A group using the same unique ID already exists."},
      {"gid 0", "saml", mappedGroups(), {{"name", "a"}, {"unique_id", "u"}, {"gid", 0}}, false, 400, 25,
       "gid must be a positive integer"},
      {"gid in use", "saml", mappedGroups(), {{"name", "a"}, {"unique_id", "u"}, {"gid", 700}}, false, 409, 263,
       "The requested group GID is already in use."},
  };
  store::GroupRecord staff;
  staff.Name = "staff";
  staff.ProviderKey = store::ProviderKey("staff-key");
  staff.Gid = store::NullInt64{700, true};
  ASSERT_TRUE(store::CreateGroupRecord(*store_, staff));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeWith(c.provider, c.groups);
    answer a = Push(c.body, c.asPublisher ? publisher_ : admin_);
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.code, c.wantCode);
    if (!c.wantError.empty()) {
      EXPECT_EQ(a.error, c.wantError);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_group'"), 0);
}

TEST_P(CreateGroupTest, PushStoresTheGroupWithItsOwnerAndGid) {
  ServeWith("password", localGroups());
  answer a = Push({{"name", "analysts"}}, admin_);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.json["name"], "analysts");
  EXPECT_EQ(a.json["owner_guid"], admin_.Guid.String());
  EXPECT_TRUE(a.json["gid"].is_null());
  store::GroupRecord stored = StoredGroup(a.json);
  EXPECT_EQ(stored.OwnerId, admin_.Id);
  EXPECT_EQ(stored.ProviderKey.String().size(), 17u);
  EXPECT_EQ(stored.ProviderKey.String()[0], 'p');
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_group' AND user_id = " +
                  std::to_string(admin_.Id)),
            1);

  answer again = Push({{"name", "analysts"}}, admin_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code, 15);
  EXPECT_EQ(Push({{"name", std::string(4095, 'n')}}, admin_).status, 200);

  // A provider that owns groups leaves them ownerless; names may repeat.
  ServeWith("saml", mappedGroups());
  answer mapped = Push({{"name", "analysts"}, {"unique_id", "cn=analysts"}, {"gid", int64_t{1} << 31}}, admin_);
  ASSERT_EQ(mapped.status, 200) << mapped.error;
  EXPECT_TRUE(mapped.json["owner_guid"].is_null());
  EXPECT_EQ(mapped.json["gid"], int64_t{1} << 31);
  EXPECT_EQ(ValueOf(store::GetGroupRecordByProviderKey(*store_, store::ProviderKey("cn=analysts"), false)).OwnerId, 0);
}

TEST_P(CreateGroupTest, ConcurrentPushesOfOneNameStoreOneGroup) {
  ServeWith("password", localGroups());
  std::vector<answer> answers;
  WhileGroupWritesWait(4, [&](int) { return Push({{"name", "racers"}}, admin_); }, answers);
  int created = 0;
  for (const answer& a : answers) {
    if (a.status == 200) {
      created++;
      continue;
    }
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code, 15);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups WHERE name = 'racers'"), 1);
}

TEST_P(CreateGroupTest, RemoteSearchSealsATicketPerDirectoryGroup) {
  ServeWith("ldap", directoryGroups());
  store::GroupRecord known;
  known.Name = "engineers";
  known.ProviderKey = store::ProviderKey("key-eng");
  ASSERT_TRUE(store::CreateGroupRecord(*store_, known));
  store::GroupRecord fresh;
  fresh.Name = "engines";
  fresh.ProviderKey = store::ProviderKey("key-new");
  fresh.DN = store::NullString{"cn=engines,dc=example", true};
  known.Guid = store::GUID();
  provider_->directory = {known, fresh};

  answer a = Search("?prefix=%20%20eng%20&limit=7", publisher_);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(provider_->asked, "eng");
  EXPECT_EQ(provider_->askedLimit, 7);
  EXPECT_EQ(a.json["current_page"], 1);
  EXPECT_EQ(a.json["total"], 2);
  ASSERT_EQ(a.json["results"].size(), 2u);
  EXPECT_EQ(a.json["results"][0]["name"], "engineers");
  EXPECT_EQ(a.json["results"][0]["guid"],
            ValueOf(store::GetGroupRecordByProviderKey(*store_, known.ProviderKey, false)).Guid.String());
  EXPECT_TRUE(a.json["results"][1]["guid"].is_null());
  TicketDTO opened;
  ASSERT_TRUE(apitypes::SecureDeserialize(*cfg_->Crypter(), a.json["results"][1]["temp_ticket"].get<std::string>(),
                                          [&](const apitypes::Decoder& d) { return d.Decode(opened); }));
  EXPECT_EQ(opened, (TicketDTO{"engines", "key-new", "cn=engines,dc=example"}));

  provider_->directory.clear();
  answer none = Search("?prefix=zz", admin_);
  EXPECT_EQ(none.json["current_page"], 0);
  EXPECT_EQ(none.json["total"], 0);
  EXPECT_TRUE(none.json["results"].is_array());

  struct Case {
    const char* name;
    std::string query;
    const store::UserRecord* caller;
    int wantCode;
    std::string wantError;
  } cases[] = {
      {"viewer", "?prefix=eng", &viewer_, 22, "You don't have permission to perform this operation."},
      {"blank prefix", "?prefix=%20%20", &admin_, 25, "The prefix parameter must not be empty."},
      {"no prefix", "", &admin_, 25, ""},
      {"limit 501", "?prefix=e&limit=501", &admin_, 25, "The parameter limit=501 is greater than the allowed maximum 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer refused = Search(c.query, *c.caller);
    EXPECT_EQ(refused.code, c.wantCode);
    if (!c.wantError.empty()) {
      EXPECT_EQ(refused.error, c.wantError);
    }
  }

  ServeWith("password", localGroups());
  answer local = Search("?prefix=eng", admin_);
  EXPECT_EQ(local.code, 132);
  EXPECT_EQ(local.error,
            "The authentication provider password is not configured to support searching remote groups. Use GET "
            "/v1/groups instead.");
  ServeWith("password", {});
  EXPECT_EQ(Search("?prefix=eng", admin_).error,
            "The authentication provider password is not configured to support groups.");
}

TEST_P(CreateGroupTest, PullStoresTheGroupWithItsStoredMembers) {
  ServeWith("ldap", directoryGroups());
  store::UserRecord outsider;  // listed by the directory, not stored here
  outsider.Username = "remote-only";
  provider_->members["key-data"] = {viewer_, outsider, publisher_};

  answer a = Pull(Seal({"data", "key-data", "cn=data,dc=example"}), admin_);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.json["name"], "data");
  EXPECT_TRUE(a.json["owner_guid"].is_null());
  EXPECT_TRUE(a.json["gid"].is_null());
  store::GroupRecord stored = StoredGroup(a.json);
  EXPECT_EQ(stored.DN.String, "cn=data,dc=example");
  ASSERT_TRUE(stored.Users);
  EXPECT_EQ(stored.Users->size(), 2u);
  EXPECT_TRUE(stored.ContainsUserId(viewer_.Id));
  EXPECT_TRUE(stored.ContainsUserId(publisher_.Id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_group' AND user_id = " +
                  std::to_string(admin_.Id)),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_group_member' AND user_id = 0 AND "
                  "user_desc = 'Auth Provider'"),
            2);

  // A ticket for the stored group is refused and removes nothing.
  answer twice = Pull(Seal({"data", "key-data", std::nullopt}), admin_);
  EXPECT_EQ(twice.code, 131);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 2);
}

TEST_P(CreateGroupTest, PullRefusesBadTicketsAndLeavesNoHalfMadeGroup) {
  ServeWith("ldap", directoryGroups());
  std::string good = Seal({"ops", "key-ops", std::nullopt});
  std::string tampered = good;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  std::string foreign =
      ValueOf(apitypes::SecureSerialize(*keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false),
                                        TicketDTO{"ops", "key-ops", std::nullopt}));
  struct Case {
    const char* name;
    std::string body;
    const store::UserRecord* caller;
    int wantCode;
    std::string wantError;
  } cases[] = {
      {"publisher", nlohmann::json{{"temp_ticket", good}}.dump(), &publisher_, 22, ""},
      {"no ticket", "{}", &admin_, 12, "The request needs a temp_ticket."},
      {"undecodable body", "{", &admin_, 121, ""},
      {"tampered ticket", nlohmann::json{{"temp_ticket", tampered}}.dump(), &admin_, 127, ""},
      {"ticket of another server", nlohmann::json{{"temp_ticket", foreign}}.dump(), &admin_, 127, ""},
      {"blank unique id", nlohmann::json{{"temp_ticket", Seal({"ops", "", std::nullopt})}}.dump(), &admin_, 130,
       "The group unique ID cannot be blank."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = Do("PUT", "/__api__/v1/groups", c.body, *c.caller);
    EXPECT_EQ(a.code, c.wantCode);
    if (!c.wantError.empty()) {
      EXPECT_EQ(a.error, c.wantError);
    }
  }

  // A failing member insert (the directory lists one user twice) and a
  // failing member listing both remove the group again.
  provider_->members["key-ops"] = {viewer_, viewer_};
  answer failed = Pull(good, admin_);
  EXPECT_EQ(failed.code, 16);
  provider_->members.clear();
  provider_->membersFail = true;
  EXPECT_EQ(Pull(good, admin_).status, 500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action IN ('add_group', 'add_group_member')"), 0);

  ServeWith("password", localGroups());
  answer local = Pull(good, admin_);
  EXPECT_EQ(local.code, 132);
  EXPECT_EQ(local.error, "The authentication provider password does not support remote groups.");
}

HALYARD_INSTANTIATE_BACKENDS(CreateGroupTest);

}  // namespace
}  // namespace halyard::api::groups::v1
