// Directory sections and clients for tests against Slapd's example tree:
// what every such test sets the same way.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/providers/ldap/cacher.h"
#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/testing/slapd.h"

namespace halyard::auth::providers::ldap::testing {

// slapd at address with its administrator as the service account, people
// and groups under the example tree's bases, uid and cn as names, 5 s to
// connect and pages of 500. Tests set the rest.
inline config::LDAPConfig Section(const std::string& address) {
  using namespace std::chrono_literals;
  config::LDAPConfig c;
  c.ServerAddress = address;
  c.ConnectionTimeout = config::Duration(Duration(5s));
  c.PageSize = 500;
  c.BindDN = kAdminDN;
  c.BindPassword.SetValue(kAdminPassword);
  c.UserSearchBaseDN = std::string("ou=people,") + kBaseDN;
  c.GroupSearchBaseDN = std::string("ou=groups,") + kBaseDN;
  c.UsernameAttribute = "uid";
  c.GroupNameAttribute = "cn";
  return c;
}

// A client over section whose cache keeps entries 15 minutes, never swept.
inline std::shared_ptr<RealClient> NewClient(const std::string& name, config::LDAPConfig section) {
  using namespace std::chrono_literals;
  return NewRealClient(
      name, std::make_shared<const config::LDAPConfig>(std::move(section)),
      NewCacher(Duration(15min), std::make_shared<util::Channel<std::chrono::system_clock::time_point>>(0)));
}

}  // namespace halyard::auth::providers::ldap::testing
