// APIKeyRecord: one API key as the store hands it out, with the plain key
// only on the record that created it and the key's last four characters in
// place of its hash everywhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

using APIKeyRecordId = storetypes::TypedInt<struct APIKeyRecordIdTag>;

// "user", "service" or "ephemeral".
class APIKeyType {
 public:
  APIKeyType() = default;
  explicit APIKeyType(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  [[nodiscard]] Result<SqlValue> Value() const { return SqlValue::Text(text_); }
  // A text or bytes; anything else "sql: cannot convert %T to APIKeyType".
  [[nodiscard]] Status Scan(const SqlValue& v);

  friend bool operator==(const APIKeyType&, const APIKeyType&) = default;

 private:
  std::string text_;
};

inline const APIKeyType APIKeyTypeUser{"user"};
inline const APIKeyType APIKeyTypeService{"service"};
inline const APIKeyType APIKeyTypeEphemeral{"ephemeral"};

// The owner column of a key: a user id, 0 for the ownerless service keys.
// 0 is stored as NULL so that every other key refers to its user and goes
// with it.
class KeyOwnerId {
 public:
  constexpr KeyOwnerId() = default;
  constexpr KeyOwnerId(int64_t id) : id_(id) {}  // NOLINT: a user id reads as one
  constexpr operator int64_t() const { return id_; }

  [[nodiscard]] Result<SqlValue> Value() const { return id_ == 0 ? SqlValue::Null() : SqlValue::Int(id_); }
  [[nodiscard]] Status Scan(const SqlValue& v);

 private:
  int64_t id_ = 0;
};

struct APIKeyRecord : public AuditObject {
  APIKeyRecordId Id;
  ::halyard::store::GUID Guid;
  std::string Name;
  KeyOwnerId UserId;
  // The plain key, set only on the record CreateKey completes.
  std::string Key;
  // The stored form on its way in; the key's last four characters on every
  // record the store returns.
  std::string HashedKey;
  TimePoint CreatedTime{};
  TimePoint LastUsedTime{};
  NullString JobKey;
  APIKeyType Type;
  std::string UserRole;
  // Not read with the key: GetKeyScopes gives them.
  std::vector<std::string> Scopes;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &APIKeyRecord::Id, "id", "id"),
                      util::Column("Guid", &APIKeyRecord::Guid, "guid", "guid"),
                      util::Column("Name", &APIKeyRecord::Name, "name", "name"),
                      util::Column("UserId", &APIKeyRecord::UserId, "user_id", "user_id"),
                      util::Column("Key", &APIKeyRecord::Key, "-", "key").Secret(),
                      util::Column("HashedKey", &APIKeyRecord::HashedKey, "key", "-").Secret(),
                      util::Column("CreatedTime", &APIKeyRecord::CreatedTime, "created_time", "created"),
                      util::Column("LastUsedTime", &APIKeyRecord::LastUsedTime, "last_used_time", "last_used_time"),
                      util::Column("JobKey", &APIKeyRecord::JobKey, "job_key", "-"),
                      util::Column("Type", &APIKeyRecord::Type, "type", "-"),
                      util::Column("UserRole", &APIKeyRecord::UserRole, "user_role", "user_role"),
                      util::Column("Scopes", &APIKeyRecord::Scopes, "-", "scopes,omitempty")};
  }

  // Object type "API key", described by the key's name.
  AuditActionObject AsAuditObject() const override;
  // No fields.
  zqlog::Fields AuditLogFields() const override { return {}; }
};

}  // namespace halyard::store
