// A real directory server for tests: slapd on a free loopback port from a
// cn=config made in the test's own temporary folder, with a small example
// tree, optional TLS (a CA made with openssl), stopped when destroyed. Its
// schema adds an octet-string objectGUID (auxiliary class guidObject), and
// the memberof overlay keeps memberOf of groupOfNames members.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/testing/fs.h"

namespace halyard::auth::providers::ldap::testing {

inline constexpr const char* kBaseDN = "dc=example,dc=com";
inline constexpr const char* kAdminDN = "cn=admin,dc=example,dc=com";
inline constexpr const char* kAdminPassword = "adminpw";

struct SlapdOptions {
  // Adds an ldaps:// listener on 127.0.0.1 and 127.0.0.2 and a certificate
  // for the address 127.0.0.1 alone, signed by CAFile(); the plain listener
  // then also offers StartTLS.
  bool tls = false;
  // olcSizeLimit of the database; 0 leaves slapd's default.
  int sizeLimit = 0;
};

class Slapd {
 public:
  // Starts the server and loads the base entries; aborts the test binary
  // when slapd does not come up (the tests mean nothing without it).
  explicit Slapd(SlapdOptions options = {});
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // "127.0.0.1:<port>" of the plain and of the TLS listener, and the TLS
  // listener at an address its certificate does not name.
  std::string Address() const;
  std::string TLSAddress() const;
  std::string OtherNameTLSAddress() const;
  int Port() const { return port_; }
  int TLSPort() const { return tlsPort_; }
  // The CA that signed the server's certificate, and one that did not.
  std::string CAFile() const { return dir_ / "ca.pem"; }
  std::string WrongCAFile() const { return dir_ / "wrong-ca.pem"; }
  // Adds LDIF through ldapadd as the administrator; false on failure.
  bool Add(const std::string& ldif) const;
  // Applies LDIF changes through ldapmodify as the administrator.
  bool Modify(const std::string& ldif) const;
  // What slapd logged at the stats level so far.
  std::string Log() const;
  const std::string& Dir() const { return dir_.path(); }

 private:
  bool ldapTool(const std::string& tool, const std::string& ldif) const;
  // Starts slapd on fresh ports and waits for them; empty when it runs and
  // answers, else why not.
  std::string start(const SlapdOptions& options, const std::string& log);
  // Whether the child has exited (and is reaped).
  bool exited();
  void stop();

  util::testing::TempDir dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace halyard::auth::providers::ldap::testing
