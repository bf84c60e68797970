/*
 * Checks the JSON form of the preferences on its own, then the stored operations against a
 * database through the identity fixture. The database tests compare what the functions return with
 * the raw column text, so that both the merge result and what was really written are covered.
 */
#include "store/user_preferences.h"

#include <gtest/gtest.h>

#include "store/errors.h"
#include "store/temp_passwords.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ValueOf;

// The exact text also pins the key order, which follows Fields(). The partial document then shows
// that keys left out stay invalid.
TEST(UserPreferencesJSON, AllKeysAreWrittenAndNullsStayInvalid) {
  UserPreferencesRecord d = UserPreferencesRecord{}.DefaultPreferences();
  EXPECT_EQ(d.MarshalJSON(),
            "{\"hide_jump_start\":false,\"jump_start_language\":\"R\",\"hide_auth_origin_help\":false,"
            "\"whats_new_last_viewed\":null,\"user_preview_new_settings\":true}");
  UserPreferencesRecord back;
  ASSERT_TRUE(back.UnmarshalJSON("{\"hide_jump_start\":true,\"whats_new_last_viewed\":\"2026-03-01T10:00:00Z\"}"));
  EXPECT_EQ(back.HideJumpStart, (NullBool{true, true}));
  EXPECT_TRUE(back.WhatsNewLastViewed.Valid);
  EXPECT_FALSE(back.JumpStartLanguage.Valid);
  EXPECT_FALSE(back.UnmarshalJSON("{\"hide_jump_start\":\"yes\"}"));
}

class UserPreferencesTest : public testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    user_ = MakeUser("pk");
  }
  // Reads the column without decoding it, so it also works for a document that UnmarshalJSON
  // rejects.
  std::string Stored() {
    std::string text;
    EXPECT_TRUE(store_->Get(text, store_->Rebind("SELECT preferences FROM user_preferences WHERE user_id = ?"), user_.Id));
    return text;
  }
  UserRecord user_;
};

TEST_P(UserPreferencesTest, UpdatesMergeOverStoredValuesAndDefaults) {
  auto missing = GetUserPreferences(*store_, user_.Id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoRows));

  // Only one field is valid; the other values expected below come from the defaults, because the
  // user has no row yet.
  UserPreferencesRecord hide;
  hide.HideJumpStart = NullBool{true, true};
  auto merged = ValueOf(UpdateUserPreferences(*store_, user_.Id, hide));
  ASSERT_NE(merged, nullptr);
  const std::string first =
      "{\"hide_jump_start\":true,\"jump_start_language\":\"R\",\"hide_auth_origin_help\":false,"
      "\"whats_new_last_viewed\":null,\"user_preview_new_settings\":true}";
  EXPECT_EQ(merged->MarshalJSON(), first);
  EXPECT_EQ(Stored(), first);

  // This change does not mention HideJumpStart, so the true found at the end must have come from
  // the stored row.
  UserPreferencesRecord viewed;
  viewed.WhatsNewLastViewed = NullTime{TimePoint(std::chrono::seconds(1'770'000'000)), true};
  ASSERT_TRUE(UpdateUserPreferences(*store_, user_.Id, viewed));
  // A null in the changes never clears a stored value.
  ASSERT_TRUE(UpdateUserPreferences(*store_, user_.Id, UserPreferencesRecord{}));
  auto now = ValueOf(GetUserPreferences(*store_, user_.Id));
  EXPECT_EQ(now->HideJumpStart, (NullBool{true, true}));
  EXPECT_TRUE(now->WhatsNewLastViewed.Equal(viewed.WhatsNewLastViewed));
}

TEST_P(UserPreferencesTest, MissingKeysFallBackAndBadDocumentsAreNotOverwritten) {
  // Written with plain SQL because UpsertUserPreferences writes all five keys and could not
  // produce a document with keys missing.
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO user_preferences (user_id, preferences) VALUES (?, ?)"), user_.Id,
                           std::string("{\"user_preview_new_settings\":false}")));
  EXPECT_FALSE(ValueOf(GetUserPreferences(*store_, user_.Id))->JumpStartLanguage.Valid);
  auto merged = ValueOf(UpdateUserPreferences(*store_, user_.Id, UserPreferencesRecord{}));
  EXPECT_EQ(merged->JumpStartLanguage, (NullString{"R", true}));
  // The default is true, so false here proves that a stored value beats the default.
  EXPECT_EQ(merged->UserPreviewNewSettings, (NullBool{false, true}));

  const std::string bad = "{\"hide_jump_start\":\"yes\"}";
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE user_preferences SET preferences = ? WHERE user_id = ?"), bad, user_.Id));
  EXPECT_FALSE(GetUserPreferences(*store_, user_.Id));
  // Decoding fails before the upsert is reached, which is why the column still holds the bad text
  // afterwards.
  EXPECT_FALSE(UpdateUserPreferences(*store_, user_.Id, UserPreferencesRecord{}));
  EXPECT_EQ(Stored(), bad);
}

TEST_P(UserPreferencesTest, UpsertReplacesAlsoInsideATransaction) {
  Status nil = UpsertUserPreferences(*store_, user_.Id, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "user preferences record is nil");

  // A record with no valid field can be stored too. It also creates the row, so the write inside
  // the transaction meets an existing user_id and takes the conflict branch.
  auto prefs = std::make_shared<UserPreferencesRecord>();
  ASSERT_TRUE(UpsertUserPreferences(*store_, user_.Id, prefs));
  // A second write for the user must not break the transaction it runs in.
  auto tx = ValueOf(store_->BeginTransaction());
  prefs->JumpStartLanguage = NullString{"Python", true};
  Status s = UpsertUserPreferences(*tx, user_.Id, prefs);
  // Takes the status by address, so s is checked only after this call.
  tx->CompleteTransaction(&s);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ValueOf(GetUserPreferences(*store_, user_.Id))->JumpStartLanguage, (NullString{"Python", true}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_preferences"), 1);

  ASSERT_TRUE(DeleteUserPreferences(*store_, user_.Id));
  // The second delete finds no row and must still succeed.
  ASSERT_TRUE(DeleteUserPreferences(*store_, user_.Id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_preferences"), 0);
}

// Parameterised tests run only once they are instantiated, so a TEST_P added to this fixture needs
// no further registration.
HALYARD_INSTANTIATE_BACKENDS(UserPreferencesTest);

}  // namespace
}  // namespace halyard::store
