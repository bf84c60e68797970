// What the user manager's tests share: the audit log read back, and a
// command run on a store with answers on its input.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "cmd/accountctl/command.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "config/configuration.h"
#include "store/audit.h"
#include "store/store.h"
#include "util/io.h"
#include "zqlog/logger.h"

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

// Publishes default settings with the named provider and edit applied;
// the test withdraws them with config::SetConfig(nullptr).
inline void configureProvider(const std::string& provider,
                              const std::function<void(config::Configuration&)>& edit = {}) {
  auto cfg = config::NewDefaultConfiguration().value();
  cfg->Authentication.Provider = config::AuthProviderFromName(provider);
  // Resolution would have read the proxy's secret.
  if (provider == "proxy") cfg->SetProxyAuthSecret(std::string(40, 's'));
  if (edit) edit(*cfg);
  config::SetConfig(cfg);
}

// An LDAP section on the test directory at address: the administrator's
// bind and the people under ou=people by uid; no group settings.
inline config::LDAPConfig slapdSection(const std::string& address) {
  namespace slapd = auth::providers::ldap::testing;
  config::LDAPConfig s;
  s.ServerAddress = address;
  s.ConnectionTimeout = config::Duration(Duration(std::chrono::seconds(5)));
  s.PageSize = 500;
  s.BindDN = slapd::kAdminDN;
  s.BindPassword.SetValue(slapd::kAdminPassword);
  s.UserSearchBaseDN = std::string("ou=people,") + slapd::kBaseDN;
  s.UserObjectClass = "inetOrgPerson";
  s.UsernameAttribute = "uid";
  return s;
}

struct CommandRun {
  Status status;
  std::string err;  // standard error: the log lines and the prompts
};

// Parses args into a Cmd over db and runs it, answers on its input.
template <class Cmd>
CommandRun runCommand(const std::shared_ptr<store::Store>& db, const std::vector<std::string>& args,
                      const std::string& answers) {
  GenericCmd shared;
  shared.out = std::make_shared<io::StringWriter>();
  shared.cstore = db;
  shared.args = args;
  shared.lgr = zqlog::DefaultLogger();
  Cmd cmd(shared, std::make_shared<io::StringReader>(answers));
  EXPECT_TRUE(cmd.ParseFlags());
  ::testing::internal::CaptureStderr();
  Status st = cmd.Run();
  return {st, ::testing::internal::GetCapturedStderr()};
}

}  // namespace halyard::accountctl::internal
