/*
 * Builds a throwaway slapd inside the fixture's temporary folder and controls it as a child
 * process. The constructor writes a cn=config LDIF, loads it offline with slapadd, then forks the
 * server and adds the base entries over its plain port, with up to three attempts. start(),
 * exited() and stop() share pid_, where -1 means there is no child to wait for or signal. Later
 * changes go through the command-line LDAP tools, and the log is read back from the same folder.
 */
#include "auth/providers/ldap/testing/slapd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "util/testing/ports.h"
#include "util/testing/shell.h"

namespace halyard::auth::providers::ldap::testing {
namespace {

using util::testing::RunShell;
using util::testing::ShellQuote;

// For setup failures, which a constructor has no status to report. abort runs no destructors, so a
// running child must be stopped first.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "slapd fixture: %s\n", what.c_str());
  std::abort();
}

// The order of the entries matters: parents come before children, the schema files before the
// test's own schema, and the memberof module and the database before the overlay that uses them. A
// blank line ends an entry, so the optional TLS and size-limit parts are either complete lines or
// empty.
std::string configLDIF(const std::string& dir, const SlapdOptions& o) {
  std::string tls;
  if (o.tls) {
    tls = "olcTLSCACertificateFile: " + dir + "/ca.pem\nolcTLSCertificateFile: " + dir +
          "/server.pem\nolcTLSCertificateKeyFile: " + dir + "/server.key\n";
  }
  std::string limit = o.sizeLimit > 0 ? "olcSizeLimit: " + std::to_string(o.sizeLimit) + "\n" : "";
  // The access rules let anonymous clients use userPassword just to bind, while other attributes
  // are readable without binding. The configuration database is closed to clients, so it stays as
  // loaded.
  return "dn: cn=config\nobjectClass: olcGlobal\ncn: config\n" + tls +
         "\n"
         "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
         "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\nolcModuleLoad: memberof\n\n"
         "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
         "include: file:///etc/ldap/schema/core.ldif\n"
         "include: file:///etc/ldap/schema/cosine.ldif\n"
         "include: file:///etc/ldap/schema/nis.ldif\n"
         "include: file:///etc/ldap/schema/inetorgperson.ldif\n\n"
         // A binary identifier as the other kind of directory keeps it.
         "dn: cn={4}test,cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: {4}test\n"
         "olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.1 NAME 'objectGUID' EQUALITY octetStringMatch"
         " SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
         "olcObjectClasses: ( 1.3.6.1.4.1.55555.2.1 NAME 'guidObject' AUXILIARY MAY objectGUID )\n\n"
         "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\n"
         "objectClass: olcFrontendConfig\nolcDatabase: {-1}frontend\n\n"
         "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\nolcDatabase: {0}config\n"
         "olcAccess: {0}to * by * none\n\n"
         "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
         "olcDatabase: {1}mdb\nolcSuffix: " +
         std::string(kBaseDN) + "\nolcDbDirectory: " + dir + "/db\nolcRootDN: " + kAdminDN +
         "\nolcRootPW: " + kAdminPassword + "\n" + limit +
         "olcAccess: {0}to attrs=userPassword by self read by anonymous auth by * none\n"
         "olcAccess: {1}to * by * read\n\n"
         "dn: olcOverlay={0}memberof,olcDatabase={1}mdb,cn=config\nobjectClass: olcOverlayConfig\n"
         "objectClass: olcMemberOf\nolcOverlay: {0}memberof\nolcMemberOfRefInt: TRUE\n";
}

// A CA, the certificate of localhost signed by it, and a second CA.
void makeCertificates(const std::string& dir) {
  const std::string d = ShellQuote(dir);
  const std::string script =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem"
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=wrong-ca -keyout wrong-ca.key"
      " -out wrong-ca.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=directory -keyout server.key -out server.csr"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile san.ext -out server.pem && chmod 0644 server.key";
  if (RunShell("(" + script + ") >/dev/null 2>&1").status != 0) die("openssl failed");
}

// Tells that something listens on the loopback port, not who it is; start() therefore checks its
// own child again after a positive answer.
bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

// The last lines of a log, for a failure's message.
std::string logTail(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  // Keeps the last 2000 bytes: of a 5000-byte log, the part from offset 3000. A log that cannot be
  // opened gives an empty string.
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

Slapd::Slapd(SlapdOptions options) {
  const std::string& dir = dir_.path();
  std::filesystem::create_directories(dir + "/slapd.d");
  std::filesystem::create_directories(dir + "/db");
  if (options.tls) makeCertificates(dir);
  util::testing::WriteFile(dir_ / "init.ldif", configLDIF(dir, options));
  // -n 0 selects the configuration database. This runs once, outside the retry loop, because the
  // ports are not in the configuration but come from the -h argument in start().
  if (RunShell("slapadd -n 0 -F " + ShellQuote(dir + "/slapd.d") + " -l " + ShellQuote(dir_ / "init.ldif") +
               " >/dev/null 2>&1")
          .status != 0) {
    die("slapadd failed");
  }
  const std::string log = dir_ / "slapd.log";
  const std::string base = std::string("dn: ") + kBaseDN +
                           "\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
                           "dn: ou=people," +
                           kBaseDN + "\nobjectClass: organizationalUnit\nou: people\n\ndn: ou=groups," + kBaseDN +
                           "\nobjectClass: organizationalUnit\nou: groups\n";
  // A port that answers may be another test's server that picked the same
  // port, while ours failed to bind and exited: such a start is tried again
  // on other ports.
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    why = start(options, log);
    if (why.empty() && Add(base)) return;
    if (why.empty()) why = "it refused the base entries";
    // Waits for the child to end, so the database files are no longer in use when they are
    // removed. If the child had already exited, this does nothing.
    stop();
    // Whatever a refused load left behind starts again empty.
    std::filesystem::remove_all(dir + "/db");
    std::filesystem::create_directories(dir + "/db");
  }
  die("slapd did not start or refused the base entries (" + why + "); its log ends:\n" + logTail(log));
}

std::string Slapd::start(const SlapdOptions& options, const std::string& log) {
  port_ = util::testing::FreeLoopbackPort();
  std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
  tlsPort_ = 0;
  if (options.tls) {
    tlsPort_ = util::testing::FreeLoopbackPort();
    urls += " ldaps://127.0.0.1:" + std::to_string(tlsPort_) + "/ ldaps://127.0.0.2:" + std::to_string(tlsPort_) + "/";
  }
  const std::string confDir = dir_.path() + "/slapd.d";
  pid_ = ::fork();
  if (pid_ < 0) die("fork failed");
  if (pid_ == 0) {
    // Dies with the test, and holds none of its output: a test that crashed
    // would otherwise leave slapd keeping the runner's pipe open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Opening with "w" empties the log at each attempt, so a failure's message shows the last
    // attempt alone. slapd writes its -d output to stderr.
    std::freopen(log.c_str(), "w", stderr);
    // If slapd cannot be executed, the child leaves with _exit, which skips the exit handlers and
    // buffered output copied from the test. The parent then sees "it exited".
    std::freopen("/dev/null", "w", stdout);
    ::execlp("slapd", "slapd", "-F", confDir.c_str(), "-h", urls.c_str(), "-d", "stats", nullptr);
    ::_exit(127);
  }
  // 200 rounds of 25 ms make the 5 s of the message; a child that has exited ends the wait at
  // once.
  for (int i = 0; i < 200; i++) {
    if (exited()) return "it exited";
    if (acceptsConnections(port_) && (tlsPort_ == 0 || acceptsConnections(tlsPort_))) {
      // What answered is ours only if ours is still running.
      return exited() ? "it exited" : "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "its ports did not answer in 5 s";
}

// WNOHANG makes waitpid return 0 while the child runs. Once it is reaped, pid_ is cleared so that
// stop() cannot signal a reused process id. A second call then returns false, so the first true
// must be acted on.
bool Slapd::exited() {
  int st = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void Slapd::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

// Runs before the members are destroyed, so the server is gone before dir_ is.
Slapd::~Slapd() { stop(); }

std::string Slapd::Address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Slapd::TLSAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }
std::string Slapd::OtherNameTLSAddress() const { return "127.0.0.2:" + std::to_string(tlsPort_); }

// Uses the plain listener even when TLS is on. Calls share one change.ldif, so they must not
// overlap on the same server. The tools stop at the first rejected entry and keep the earlier
// ones, so false can still mean a partly applied change.
bool Slapd::ldapTool(const std::string& tool, const std::string& ldif) const {
  const std::string file = dir_ / "change.ldif";
  util::testing::WriteFile(file, ldif);
  return RunShell(tool + " -x -H ldap://127.0.0.1:" + std::to_string(port_) + " -D " + ShellQuote(kAdminDN) + " -w " +
                  ShellQuote(kAdminPassword) + " -f " + ShellQuote(file) + " >/dev/null 2>&1")
             .status == 0;
}

bool Slapd::Add(const std::string& ldif) const { return ldapTool("ldapadd", ldif); }
bool Slapd::Modify(const std::string& ldif) const { return ldapTool("ldapmodify", ldif); }
std::string Slapd::Log() const { return util::testing::ReadFile(dir_ / "slapd.log"); }

}  // namespace halyard::auth::providers::ldap::testing
