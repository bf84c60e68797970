// Shared fixture of the identity record tests: a store on each back end
// with stand-ins for the content tables the identity statements touch
// (their own records come later and replace these), and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api_error.h"
#include "store/testing/backend.h"
#include "store/users.h"

namespace halyard::store::testing {

// The API error code of err itself, or 0.
inline int ApiCode(const Error& err) {
  const api::ApiError* e = api::AsApiError(err);
  return e == nullptr ? 0 : e->Code;
}
template <class T>
int ApiCode(const Result<T>& r) {
  return r ? 0 : ApiCode(r.error());
}

class IdentityTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    std::string id = IsPostgres() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    std::string guid = IsPostgres() ? "UUID" : "BLOB";
    ASSERT_TRUE(store_->ExecScript(
        "CREATE TABLE IF NOT EXISTS apps (id " + id + ", guid " + guid +
        " NOT NULL, name TEXT NOT NULL, title TEXT, access_type TEXT NOT NULL, principal_id BIGINT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS permissions (principal_id BIGINT NOT NULL, app_id BIGINT NOT NULL, "
        "app_role TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS bookmarks (content_guid " + guid + " NOT NULL, user_id BIGINT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS jobs (id " + id + ", key TEXT NOT NULL);"));
  }

  // A stored user; role and names are optional.
  UserRecord MakeUser(const std::string& key, const std::string& username = "", const std::string& role = "viewer") {
    UserRecord u;
    u.ProviderKey = ProviderKey(key);
    u.Username = username.empty() ? key : username;
    u.UserRole = role;
    Status s = CreateUserRecord(*store_, u);
    EXPECT_TRUE(s) << s.error().Message();
    return u;
  }

  int64_t Count(const std::string& query) {
    int64_t n = -1;
    Status s = store_->Get(n, query);
    EXPECT_TRUE(s) << s.error().Message();
    return n;
  }

  std::shared_ptr<Store> store_;
};

}  // namespace halyard::store::testing
