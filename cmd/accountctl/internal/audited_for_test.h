// What the transferrer tests read back from the audit log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/audit.h"
#include "store/store.h"

namespace halyard::accountctl::internal {

// The actions of the entries after id mark, in order and blank-separated,
// each checked to be written by the user manager as the system.
inline std::string auditedActions(store::Store& db, int64_t mark) {
  std::vector<store::ActionEntry> rows;
  EXPECT_TRUE(db.Select(rows, db.Rebind("SELECT * FROM audit_logs WHERE id > ? ORDER BY id"), mark));
  std::string got;
  for (const store::ActionEntry& e : rows) {
    EXPECT_EQ(e.UserDescription, "User manager");
    EXPECT_EQ(e.UserId, 0);
    got += (got.empty() ? "" : " ") + e.Action;
  }
  return got;
}

}  // namespace halyard::accountctl::internal
