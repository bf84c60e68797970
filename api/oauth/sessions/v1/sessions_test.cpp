/*
 * Pins the exact JSON text that one session record is answered as. A single record is filled once,
 * each case swaps in its user and refresh token, and SessionJSON's whole string is compared, which
 * fixes the member order and would show an access token that slipped in.
 */
#include "api/oauth/sessions/v1/sessions.h"

#include <gtest/gtest.h>

#include "store/oauth_sessions.h"

namespace halyard::api::oauth::sessions::v1 {
namespace {

TEST(SessionAnswerTest, NamesNoTokenAndTellsWhetherARefreshTokenIsHeld) {
  store::OAuthSessionRecord r;
  // The value is 2^53 + 1: a reader that takes numbers as doubles would get 9007199254740992,
  // hence the quoted id in the expected text.
  r.Id = 9007199254740993;  // beyond what a double holds exactly
  r.Guid = *store::GUIDFromString("11111111-2222-4333-8444-555555555555");
  r.OAuthIntegrationGuid = *store::GUIDFromString("66666666-7777-4888-9999-000000000000");
  r.AccessToken = store::NullString{"secret-access", true};
  r.RefreshToken = store::NullString{"", true};
  r.CreatedTime = r.UpdatedTime = std::chrono::sys_days{std::chrono::year{2026} / 12 / 27};
  struct Case {
    const char* name;
    store::NullGUID user;
    store::NullString refresh;
    std::string want;
  } cases[] = {
      {"no user, empty refresh token", {}, {"", true},
       R"({"id":"9007199254740993","guid":"11111111-2222-4333-8444-555555555555","user_guid":null,)"
       R"("oauth_integration_guid":"66666666-7777-4888-9999-000000000000","has_refresh_token":false,)"
       R"("created_time":"2026-12-27T00:00:00Z","updated_time":"2026-12-27T00:00:00Z"})"},
      {"nil user GUID, sealed refresh token", {store::NilGUID, true}, {"sealed", true},
       R"({"id":"9007199254740993","guid":"11111111-2222-4333-8444-555555555555","user_guid":null,)"
       R"("oauth_integration_guid":"66666666-7777-4888-9999-000000000000","has_refresh_token":true,)"
       R"("created_time":"2026-12-27T00:00:00Z","updated_time":"2026-12-27T00:00:00Z"})"},
  };
  // Both refresh tokens are marked valid, so only the text decides: "" gives false, "sealed" gives
  // true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.UserGuid = c.user;
    r.RefreshToken = c.refresh;
    EXPECT_EQ(SessionJSON(r), c.want);
  }
}

}  // namespace
}  // namespace halyard::api::oauth::sessions::v1
