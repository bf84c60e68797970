/*
 * Keeps each user's preferences as one JSON text in a single row and turns it to and from a
 * record. Marshalling, decoding and merging all walk UserPreferencesRecord::Fields(), so a field
 * listed there takes part in all three without further code. An update reads the row, lays the
 * stored values and then the changes over the defaults, and writes the whole document back through
 * the upsert.
 */
#include "store/user_preferences.h"

#include "store/errors.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::store {

const Error errNilUserPreferences = errors::New("user preferences record is nil");

UserPreferencesRecord UserPreferencesRecord::DefaultPreferences() const {
  UserPreferencesRecord d;
  // The second member is the validity, so this is a set false and is written as false, not null.
  // WhatsNewLastViewed is not assigned and therefore stays invalid.
  d.HideJumpStart = NullBool{false, true};
  d.JumpStartLanguage = NullString{"R", true};
  d.HideAuthOriginHelp = NullBool{false, true};
  d.UserPreviewNewSettings = NullBool{true, true};
  return d;
}

void UserPreferencesRecord::mergeValid(const UserPreferencesRecord& origin, UserPreferencesRecord& target) {
  util::ForEachField<UserPreferencesRecord>([&](const auto& spec) {
    if (spec.Get(origin).Valid) spec.Mutable(target) = spec.Get(origin);
    return true;
  });
}

std::string UserPreferencesRecord::MarshalJSON() const {
  std::string out = "{";
  bool first = true;
  util::ForEachField<UserPreferencesRecord>([&](const auto& spec) {
    if (!first) out += ",";
    first = false;
    // Keys come out in Fields() order and are not escaped, so a field's JSON name must not need
    // escaping.
    out += "\"" + std::string(spec.json) + "\":" + spec.Get(*this).MarshalJSON();
    return true;
  });
  return out + "}";
}

Status UserPreferencesRecord::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(nlohmann::json doc, util::ParseJSON(json));
  if (!doc.is_object()) return Unexpected(errors::New("json: cannot unmarshal user preferences: not an object"));
  Status failed = Ok();
  util::ForEachField<UserPreferencesRecord>([&](const auto& spec) {
    auto it = doc.find(std::string(spec.json));
    // An absent key leaves the field as it was. GetUserPreferences and UpdateUserPreferences
    // therefore decode into a fresh record, where it stays invalid.
    if (it == doc.end()) return true;
    failed = spec.Mutable(*this).UnmarshalJSON(it->dump());
    // Returning false ends the walk, so the first error is the one reported and is not overwritten
    // by a later field.
    return static_cast<bool>(failed);
  });
  return failed;
}

namespace {

// The stored document, or ErrNoRows.
Result<std::string> storedPreferences(StatementRunner& db, int64_t userId) {
  std::string text;
  HY_TRY(db.Get(text, db.Rebind("SELECT preferences FROM user_preferences WHERE user_id = ?"), userId));
  return text;
}

}  // namespace

Result<std::shared_ptr<UserPreferencesRecord>> GetUserPreferences(StatementRunner& db, int64_t userId) {
  HY_TRY_ASSIGN(std::string text, storedPreferences(db, userId));
  auto prefs = std::make_shared<UserPreferencesRecord>();
  HY_TRY(prefs->UnmarshalJSON(text));
  return prefs;
}

Status UpsertUserPreferences(StatementRunner& db, int64_t userId, const std::shared_ptr<UserPreferencesRecord>& prefs) {
  if (!prefs) return Unexpected(errNilUserPreferences);
  // One statement rather than insert-then-update: on PostgreSQL a failed
  // insert would abort the caller's transaction before the update could run.
  HY_TRY(db.Exec(db.Rebind("INSERT INTO user_preferences (user_id, preferences) VALUES (?, ?) "
                           "ON CONFLICT (user_id) DO UPDATE SET preferences = excluded.preferences"),
                 userId, prefs->MarshalJSON()));
  return Ok();
}

Result<std::shared_ptr<UserPreferencesRecord>> UpdateUserPreferences(StatementRunner& db, int64_t userId,
                                                                     const UserPreferencesRecord& changes) {
  UserPreferencesRecord stored;
  auto text = storedPreferences(db, userId);
  if (text) {
    HY_TRY(stored.UnmarshalJSON(*text));
  } else if (!errors::Is(text.error(), ErrNoRows)) {
    return Unexpected(text.error());
  }
  auto merged = std::make_shared<UserPreferencesRecord>(UserPreferencesRecord{}.DefaultPreferences());
  // Later layers win, so the order matters: a default of true, a stored false and an invalid
  // change give false.
  UserPreferencesRecord::mergeValid(stored, *merged);
  UserPreferencesRecord::mergeValid(changes, *merged);
  HY_TRY(UpsertUserPreferences(db, userId, merged));
  return merged;
}

Status DeleteUserPreferences(StatementRunner& db, int64_t userId) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM user_preferences WHERE user_id = ?"), userId));
  return Ok();
}

}  // namespace halyard::store
