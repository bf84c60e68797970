// Rows of users, groups and OAuth integrations written directly, for the
// tests of the records that refer to them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "store/executor.h"
#include "store/guid.h"
#include "store/storetypes/sql_value.h"
#include "util/record_fields.h"

namespace halyard::store::testing {

// Inserts rows with plain SQL and reads the database's own id and guid back through RETURNING into
// this key, whose Fields() ties the members to those column names. A user or group first gets a
// principals row of its own. A failed insert fails the test without stopping it and leaves the key
// at its defaults, so later statements may run with id 0.
struct RowKey {
  int64_t Id = 0;
  ::halyard::store::GUID Guid;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &RowKey::Id, "id"), util::Column("Guid", &RowKey::Guid, "guid")};
  }
};

// The statement has no placeholders, so it needs no Rebind.
inline int64_t InsertPrincipal(StatementRunner& db) {
  int64_t id = 0;
  EXPECT_TRUE(db.Get(id, "INSERT INTO principals DEFAULT VALUES RETURNING id"));
  return id;
}

inline RowKey InsertUser(StatementRunner& db, const std::string& username, bool locked = false,
                         std::optional<std::string> dn = std::nullopt) {
  RowKey key;
  // InsertPrincipal is evaluated as an argument, so the principal exists before the user row that
  // names it is inserted. The provider key is derived from the name: "ann" gives "key-ann". The
  // two times come from separate clock reads and may differ slightly, so a test should not expect
  // them to be equal.
  Status s = db.Get(key,
                    db.Rebind("INSERT INTO users (principal_id, provider_key, username, created_time, updated_time, "
                              "locked, dn) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id, guid"),
                    InsertPrincipal(db), "key-" + username, username, std::chrono::system_clock::now(),
                    std::chrono::system_clock::now(), locked, dn);
  EXPECT_TRUE(s) << s.error().Message();
  return key;
}

inline RowKey InsertGroup(StatementRunner& db, const std::string& name, std::optional<int64_t> gid = std::nullopt) {
  RowKey key;
  // As for users, the principal is inserted first, and a group named "staff" gets the provider key
  // "key-staff".
  Status s = db.Get(key,
                    db.Rebind("INSERT INTO groups (principal_id, provider_key, name, gid) VALUES (?, ?, ?, ?) "
                              "RETURNING id, guid"),
                    InsertPrincipal(db), "key-" + name, name, gid);
  EXPECT_TRUE(s) << s.error().Message();
  return key;
}

// Both parameters have the same type, so the compiler does not notice them swapped: the group
// comes first. Only the ids are used, and both rows should have been inserted already.
inline void AddMember(StatementRunner& db, const RowKey& group, const RowKey& user) {
  auto r = db.Exec(db.Rebind("INSERT INTO groups_users (group_id, user_id) VALUES (?, ?)"), group.Id, user.Id);
  EXPECT_TRUE(r) << r.error().Message();
}

inline RowKey InsertIntegration(StatementRunner& db, const std::string& name) {
  RowKey key;
  // Unlike users and groups, an integration gets no principal. Template and config are fixed in
  // the statement, so tests can vary nothing but the name.
  Status s = db.Get(key,
                    db.Rebind("INSERT INTO oauth_integrations (created_time, updated_time, name, template, config) "
                              "VALUES (?, ?, ?, 'custom', '{}') RETURNING id, guid"),
                    std::chrono::system_clock::now(), std::chrono::system_clock::now(), name);
  EXPECT_TRUE(s) << s.error().Message();
  return key;
}

}  // namespace halyard::store::testing
