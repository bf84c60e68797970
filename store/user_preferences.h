// A user's interface choices, one JSON document per user, and the
// operations on them. The store never interprets the choices beyond
// merging the valid fields of one record over another.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "store/executor.h"
#include "store/null_types.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct UserPreferencesRecord {
  NullBool HideJumpStart;
  NullString JumpStartLanguage;
  NullBool HideAuthOriginHelp;
  NullTime WhatsNewLastViewed;
  NullBool UserPreviewNewSettings;

  static constexpr auto Fields() {
    return std::tuple{
        util::Field("HideJumpStart", &UserPreferencesRecord::HideJumpStart, "hide_jump_start"),
        util::Field("JumpStartLanguage", &UserPreferencesRecord::JumpStartLanguage, "jump_start_language"),
        util::Field("HideAuthOriginHelp", &UserPreferencesRecord::HideAuthOriginHelp, "hide_auth_origin_help"),
        util::Field("WhatsNewLastViewed", &UserPreferencesRecord::WhatsNewLastViewed, "whats_new_last_viewed"),
        util::Field("UserPreviewNewSettings", &UserPreferencesRecord::UserPreviewNewSettings,
                    "user_preview_new_settings")};
  }

  // The fixed defaults: jump start shown in "R", origin help shown, nothing
  // viewed, the settings preview on.
  UserPreferencesRecord DefaultPreferences() const;
  // Copies every valid field of origin (value and validity) onto target.
  static void mergeValid(const UserPreferencesRecord& origin, UserPreferencesRecord& target);

  // All five keys, invalid fields as null.
  std::string MarshalJSON() const;
  // Null or absent keys leave fields invalid; a key of the wrong kind fails
  // and leaves the fields read before it.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

// "user preferences record is nil".
extern const Error errNilUserPreferences;

// The stored preferences of the user. Without a row: ErrNoRows; stored
// JSON that does not decode: the decoding error.
[[nodiscard]] Result<std::shared_ptr<UserPreferencesRecord>> GetUserPreferences(StatementRunner& db, int64_t userId);
// Stores the record as the user's preferences, inserting or replacing the
// row; errNilUserPreferences for a null record.
[[nodiscard]] Status UpsertUserPreferences(StatementRunner& db, int64_t userId,
                                           const std::shared_ptr<UserPreferencesRecord>& prefs);
// Lays the stored preferences over the defaults, then the valid fields of
// changes over that, stores the result and returns it. A field can be set
// but never cleared. A stored document that does not decode fails without
// writing.
[[nodiscard]] Result<std::shared_ptr<UserPreferencesRecord>> UpdateUserPreferences(StatementRunner& db,
                                                                                   int64_t userId,
                                                                                   const UserPreferencesRecord& changes);
// Deletes the user's row; none is no error.
[[nodiscard]] Status DeleteUserPreferences(StatementRunner& db, int64_t userId);

}  // namespace halyard::store
