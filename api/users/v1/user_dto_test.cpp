/*
 * Builds DTOs from fixed user records and compares their JSON, CSV rows and sealed tickets with
 * literal expectations. Ann() supplies one fully filled record; a test copies it and changes just
 * the fields it is about. The listing tests wrap such records as scored hits to check order,
 * paging and GUID handling. The last test opens tickets with the key that sealed them and then
 * tries a second key.
 */
#include "api/users/v1/user_dto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/apitypes/paging.h"
#include "keysmith/crypt/crypter.h"
#include "util/timefmt.h"

namespace halyard::api::users::v1 {
namespace {

using ::testing::ElementsAre;

// Unwraps the parse result without a check, so it is meant for literals known to parse.
store::TimePoint At(const char* rfc3339) { return util::ParseTime(util::kRFC3339Nano, rfc3339).value(); }

store::UserRecord Ann() {
  store::UserRecord u;
  // The two ids here, the password hash and the DN are filled so that the exact JSON comparison
  // would show any of them leaking into the output.
  u.Id = 7;
  u.PrincipalId = store::PrincipalRecordId(9);
  u.Username = "ann";
  u.FirstName = "Ann";
  u.LastName = "O'Neil <ops>";
  u.Email = "ann@example.com";
  u.UserRole = "publisher";
  u.PasswordHash = "$2a$10$secret";
  u.ProviderKey = store::ProviderKey("ext-1");
  // An offset and a fraction together: 14:07:09.042+01:00 must come out as 13:07:09Z.
  u.CreatedTime = At("2024-03-05T14:07:09.042+01:00");
  u.UpdatedTime = At("2024-03-06T00:00:00Z");
  // With .999 the expected 08:09:10Z proves that fractions are cut off, since rounding would give
  // second 11.
  u.ActiveTime = store::NullTime{At("2024-03-07T08:09:10.999Z"), true};
  u.Confirmed = true;
  u.DN = store::NewNullString("uid=ann,dc=example", true);
  u.Guid = store::GUIDFromStringOrNil("0f8fad5b-d9cb-469f-a165-70867728950e");
  return u;
}

TEST(UserDTOTest, JSONHasTheFixedKeyOrderWholeSecondsInUTCAndNoSecrets) {
  EXPECT_EQ(NewUserDTO(Ann()).MarshalJSON(),
            R"({"email":"ann@example.com","username":"ann","first_name":"Ann","last_name":"O'Neil \u003cops\u003e",)"
            R"("user_role":"publisher","created_time":"2024-03-05T13:07:09Z","updated_time":"2024-03-06T00:00:00Z",)"
            R"("active_time":"2024-03-07T08:09:10Z","confirmed":true,"locked":false,"external_id":"ext-1",)"
            R"("guid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
}

TEST(UserDTOTest, EmptyProviderKeyAndNoActivityLeaveOutTheKeyAndGiveNull) {
  store::UserRecord u = Ann();
  u.ProviderKey = store::ProviderKey("");
  u.ActiveTime = store::NullTime{};
  u.Locked = true;
  UserDTO dto = NewUserDTO(u);
  std::string json = dto.MarshalJSON();
  // The match runs from "locked" straight into "guid", so it fails if anything is written where
  // external_id would stand.
  EXPECT_THAT(json, ::testing::HasSubstr(R"("active_time":null,"confirmed":true,"locked":true,"guid":)"));
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("external_id")));
  std::vector<std::string> row = dto.CSVRow();
  ASSERT_EQ(row.size(), 12u);
  // With guid in column 0 the other columns shift by one: 8 is active_time, 10 is locked and 11 is
  // external_id. The CSV row keeps an empty cell where JSON drops the key, so the column count
  // stays at twelve.
  EXPECT_EQ(row[8], "");
  EXPECT_EQ(row[11], "");
  EXPECT_EQ(row[10], "true");
}

TEST(UserDTOTest, CSVHasTwelveColumnsWithTheGUIDFirstAndUnquotedCells) {
  EXPECT_THAT(UserDTO::CSVHeader(),
              ElementsAre("guid", "email", "username", "first_name", "last_name", "user_role", "created_time",
                          "updated_time", "active_time", "confirmed", "locked", "external_id"));
  EXPECT_THAT(NewUserDTO(Ann()).CSVRow(),
              ElementsAre("0f8fad5b-d9cb-469f-a165-70867728950e", "ann@example.com", "ann", "Ann", "O'Neil <ops>",
                          "publisher", "2024-03-05T13:07:09Z", "2024-03-06T00:00:00Z", "2024-03-07T08:09:10Z", "true",
                          "false", "ext-1"));
  EXPECT_EQ(OutputDTO::csvHeader().size(), 11u);
}

TEST(UserDTOTest, SearchOutputKeepsTheOrderAndPagingAtTopLevel) {
  store::paging::OffsetInfo none;
  EXPECT_EQ(newSearchOutputDTO(none, {}).MarshalJSON(), R"({"results":[],"current_page":0,"total":0})");

  store::ScoredUserRecord a, b;
  // Assigns only the UserRecord part of the scored record; Score is set separately.
  static_cast<store::UserRecord&>(a) = Ann();
  a.Score = 5;
  // No GUID is set on this record, so the listing ends with the all-zero GUID text. A remote
  // search hit writes null in that case.
  b.Username = "bob";
  store::paging::OffsetInfo page;
  page.CurrentPageNumber = 2;
  page.TotalCount = 30;
  SearchOutputDTO out = newSearchOutputDTO(page, {a, b});
  ASSERT_EQ(out.Results.size(), 2u);
  EXPECT_EQ(out.Results[1].Username, "bob");
  std::string json = out.MarshalJSON();
  EXPECT_THAT(json, ::testing::StartsWith(R"({"results":[{"email":"ann@example.com",)"));
  EXPECT_THAT(json, ::testing::EndsWith(R"("guid":"00000000-0000-0000-0000-000000000000"}],"current_page":2,"total":30})"));
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("score")));
  EXPECT_EQ(out.AsValue().AsObject().JSON(), json);
}

TEST(UserDTOTest, TicketCarriesTheSevenFieldsWithTheDNNullable) {
  TicketDTO t = newTicketDTOFromUserRecord(Ann());
  // Aggregate initialisation follows the declaration order of TicketDTO, where Email comes after
  // the names and not first as in OutputDTO.
  EXPECT_EQ(t, (TicketDTO{"ann", "Ann", "O'Neil <ops>", "ann@example.com", "publisher", "ext-1",
                          std::string("uid=ann,dc=example")}));
  store::UserRecord noDN = Ann();
  noDN.DN = store::NullString{};
  EXPECT_FALSE(newTicketDTOFromUserRecord(noDN).DN.has_value());
}

TEST(UserDTOTest, RemoteSearchSealsATicketPerHitThatAnotherKeyCannotOpen) {
  auto crypter = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  auto empty = newRemoteSearchOutputDTO(*crypter, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->MarshalJSON(), R"({"results":[],"current_page":0,"total":0})");

  store::ScoredUserRecord local, remote;
  static_cast<store::UserRecord&>(local) = Ann();
  static_cast<store::UserRecord&>(remote) = Ann();
  // The nil GUID is what marks a hit as having no local user and turns "guid" into null.
  remote.Guid = store::NilGUID;
  remote.Username = "dir-only";
  remote.DN = store::NullString{};
  store::ScoredUserRecord third = remote;
  auto out = newRemoteSearchOutputDTO(*crypter, {local, remote, third});
  ASSERT_TRUE(out);
  std::string json = out->MarshalJSON();
  EXPECT_THAT(json, ::testing::EndsWith(R"(],"current_page":1,"total":3})"));
  ASSERT_EQ(out->Results.size(), 3u);
  EXPECT_EQ(out->Results[0].Guid, std::optional<std::string>("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(out->Results[1].Guid.has_value());
  EXPECT_THAT(out->Results[1].MarshalJSON(), ::testing::HasSubstr(R"("external_id":"ext-1","guid":null,"temp_ticket":")"));

  // Hit 0 has a DN and hit 1 has none, so the round trip covers both states of the optional field.
  for (size_t i : {0u, 1u}) {
    TicketDTO back;
    ASSERT_TRUE(apitypes::SecureDeserialize(*crypter, out->Results[i].TempTicket,
                                            [&](const apitypes::Decoder& d) { return d.Decode(back); }));
    EXPECT_EQ(back, newTicketDTOFromUserRecord(i == 0 ? local : remote));
  }
  // A second crypter with its own new key must fail to open the ticket, and the error has to name
  // temp_ticket.
  auto foreign = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  TicketDTO back;
  Status s = apitypes::SecureDeserialize(*foreign, out->Results[0].TempTicket,
                                         [&](const apitypes::Decoder& d) { return d.Decode(back); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "The temp_ticket is invalid.");
}

}  // namespace
}  // namespace halyard::api::users::v1
