#include "auth/providers/ldap/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/api_error.h"
#include "auth/providers/ldap/errors.h"
#include "auth/providers/ldap/testing/slapd.h"
#include "logger/debug/regions.h"
#include "util/testing/ports.h"
#include "zqlog/test_support.h"

namespace halyard::auth::providers::ldap {
namespace {

using namespace std::chrono_literals;
using testing::Slapd;

std::shared_ptr<Cacher> noCache() {
  return NewCacher(Duration(15min), std::make_shared<util::Channel<std::chrono::system_clock::time_point>>(0));
}

config::LDAPConfig adminSection(const std::string& address) {
  config::LDAPConfig c;
  c.ServerAddress = address;
  c.ConnectionTimeout = config::Duration(Duration(5s));
  c.BindDN = testing::kAdminDN;
  c.BindPassword.SetValue(testing::kAdminPassword);
  return c;
}

std::shared_ptr<RealClient> clientFor(config::LDAPConfig c) {
  return NewRealClient("corp", std::make_shared<const config::LDAPConfig>(std::move(c)), noCache());
}

// The base entry, read on conn.
Status readBase(Connection& conn) {
  SearchRequest req;
  req.BaseDN = testing::kBaseDN;
  req.scope = Scope::kBaseObject;
  req.Filter = "(objectClass=*)";
  Result<SearchResult> res = conn.Search(req);
  if (!res) return Unexpected(res.error());
  if (res->Entries.size() != 1 || res->Entries[0].DN != testing::kBaseDN) return Unexpected(errors::New("no base"));
  return Ok();
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// slapd logs an operation after it has answered it, so its log can lag the
// client: the count is read again, for a while, until it reaches want.
int loggedCount(const testing::Slapd& s, const std::string& needle, int want) {
  int n = 0;
  for (int i = 0; i < 100; i++) {
    n = count(s.Log(), needle);
    if (n >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return n;
}

class TLSConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new Slapd({.tls = true}); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  static Slapd* slapd_;
};
Slapd* TLSConnectionTest::slapd_ = nullptr;

TEST_F(TLSConnectionTest, TrustsOnlyTheConfiguredCAUnlessInsecure) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "none.pem", "");
  struct Case {
    const char* name;
    bool tls, startTLS, insecure;
    std::string address, ca;
    bool ok;
  };
  const std::string ldaps = slapd_->TLSAddress();
  const std::string plain = slapd_->Address();
  const std::string otherName = slapd_->OtherNameTLSAddress();
  const Case cases[] = {
      {"plain", false, false, false, plain, "", true},
      {"LDAPS, right CA", true, false, false, ldaps, slapd_->CAFile(), true},
      {"StartTLS, right CA", false, true, false, plain, slapd_->CAFile(), true},
      {"LDAPS, wrong CA", true, false, false, ldaps, slapd_->WrongCAFile(), false},
      {"StartTLS, wrong CA", false, true, false, plain, slapd_->WrongCAFile(), false},
      {"LDAPS, CA file without a certificate", true, false, false, ldaps, dir / "none.pem", false},
      {"LDAPS, name not on the certificate", true, false, false, otherName, slapd_->CAFile(), false},
      {"LDAPS, wrong CA but insecure", true, false, true, ldaps, slapd_->WrongCAFile(), true},
      {"StartTLS, wrong CA but insecure", false, true, true, plain, slapd_->WrongCAFile(), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::LDAPConfig c = adminSection(tc.address);
    c.TLS = tc.tls;
    c.StartTLS = tc.startTLS;
    c.ServerTLSInsecure = tc.insecure;
    c.TLSCACertificate = tc.ca;
    Result<std::unique_ptr<Connection>> conn = clientFor(c)->getBoundConnection();
    EXPECT_EQ(conn.has_value(), tc.ok) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_TRUE(readBase(**conn));
    }
  }
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
    zqlog::Enable(logger::debug::LDAP);
  }
  ~ClientTest() override {
    zqlog::Disable(logger::debug::LDAP);
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
  }
  // Every connection slapd accepted has been closed again.
  void expectAllClosed() {
    std::string log;
    for (int i = 0; i < 100; i++) {
      log = slapd_.Log();
      if (count(log, " ACCEPT ") == count(log, " closed")) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(count(log, " ACCEPT "), 0);
    EXPECT_EQ(count(log, " ACCEPT "), count(log, " closed")) << log;
  }

  zqlog::testing::DefaultLoggerCapture log_;
  Slapd slapd_;
};

TEST_F(ClientTest, ServiceBindFailuresBecomeNoConnectionAndSearchesSayWhy) {
  const std::string closed = "127.0.0.1:" + std::to_string(util::testing::FreeLoopbackPort());
  config::LDAPConfig wrong = adminSection(slapd_.Address());
  wrong.BindPassword.SetValue("not the password");
  config::LDAPConfig single = adminSection(closed);
  single.BindDN.clear();
  single.BindPassword.SetValue("");
  struct Case {
    const char* name;
    config::LDAPConfig conf;
    Error lookup, search;
  };
  const Case cases[] = {
      {"wrong service password", wrong, ErrNoConnection, ErrNoConnection},
      // The closed port shows that nothing is opened.
      {"single-bind section", single, ErrNoConnection, ErrNoDoubleBind},
      {"server down", adminSection(closed), ErrNoConnection, ErrNoConnection},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = clientFor(tc.conf);
    bool ran = false;
    auto op = [&](Connection&) {
      ran = true;
      return Ok();
    };
    Status st = client->withBoundConnection(op);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(tc.lookup)) << st.error().Message();
    st = client->withBoundConnectionForSearch(op);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(tc.search)) << st.error().Message();
    EXPECT_FALSE(ran);
  }
  Result<std::unique_ptr<Connection>> refused = clientFor(wrong)->getBoundConnection();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsOwnErrorWithCode(refused.error(), kResultInvalidCredentials)) << refused.error().Message();
  expectAllClosed();
}

TEST_F(ClientTest, ClosesTheConnectionOnEveryPathAndReturnsTheOperationsError) {
  auto client = clientFor(adminSection(slapd_.Address()));
  const Error failed = errors::New("operation failed");
  EXPECT_TRUE(client->withBoundConnection(readBase));
  Status st = client->withBoundConnection([&](Connection& conn) -> Status {
    if (Status read = readBase(conn); !read) return read;
    return Unexpected(failed);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(failed));
  // One more for the base entries the fixture added.
  EXPECT_EQ(loggedCount(slapd_, " BIND dn=\"cn=admin,dc=example,dc=com\" method=128", 3), 3);
  EXPECT_NE(log_.Text().find("Closed LDAP connection"), std::string::npos);
  expectAllClosed();
}

TEST_F(ClientTest, AnonymousBindIsUnauthenticatedWithAnEmptyName) {
  config::LDAPConfig c = adminSection(slapd_.Address());
  c.BindDN.clear();
  c.BindPassword.SetValue("");
  c.AnonymousBind = true;
  EXPECT_TRUE(clientFor(c)->withBoundConnection(readBase));
  const std::string text = log_.Text();
  EXPECT_NE(text.find("Binding to ldap connection anonymously"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding to ldap connection without authentication"), std::string::npos);
  EXPECT_NE(text.find("connection_id="), std::string::npos);
  EXPECT_NE(slapd_.Log().find("BIND dn=\"\" method=128"), std::string::npos);
}

TEST_F(ClientTest, TraceStartsAfterTheBindSoThePasswordStaysOutOfTheLog) {
  config::LDAPConfig c = adminSection(slapd_.Address());
  c.DebugConnections = true;
  c.BindPassword.SetValue("traced-password-7Qx");
  ASSERT_TRUE(slapd_.Add(std::string("dn: cn=svc,") + testing::kBaseDN +
                         "\nobjectClass: simpleSecurityObject\nobjectClass: organizationalRole\ncn: svc\n"
                         "userPassword: traced-password-7Qx\n"));
  c.BindDN = std::string("cn=svc,") + testing::kBaseDN;
  EXPECT_TRUE(clientFor(c)->withBoundConnection(readBase));
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("traced-password-7Qx"), std::string::npos) << text;
  EXPECT_NE(text.find("[TRACE] search entry: dc=example,dc=com"), std::string::npos) << text;
  EXPECT_NE(text.find("[TRACE] search result: code 0"), std::string::npos) << text;
}

TEST_F(ClientTest, SearchesAreReadInPagesAndTheSizeLimitIsAPIError83) {
  std::string ldif;
  for (int i = 0; i < 5; i++) {
    ldif += "dn: uid=u" + std::to_string(i) + ",ou=people," + testing::kBaseDN +
            "\nobjectClass: inetOrgPerson\nuid: u" + std::to_string(i) + "\ncn: U\nsn: U\n\n";
  }
  ASSERT_TRUE(slapd_.Add(ldif));
  auto client = clientFor(adminSection(slapd_.Address()));
  std::vector<std::string> uids;
  ASSERT_TRUE(client->withBoundConnection([&](Connection& conn) -> Status {
    Result<std::vector<Entry>> got = searchLDAP(*client->DebugLogger(), conn, testing::kBaseDN,
                                                "(objectClass=inetOrgPerson)", Duration(0s), {"uid"}, 2);
    if (!got) return Unexpected(got.error());
    for (const Entry& e : *got) uids.push_back(getAttributeValueCaseInsensitive(*client->DebugLogger(), e, "UID"));
    return Ok();
  }));
  EXPECT_EQ(uids, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
  EXPECT_EQ(loggedCount(slapd_, "SEARCH RESULT", 3), 3);

  Slapd small({.sizeLimit = 2});
  ASSERT_TRUE(small.Add(ldif));
  // Anonymously: the administrator is above every limit.
  config::LDAPConfig anonymous = adminSection(small.Address());
  anonymous.BindDN.clear();
  anonymous.BindPassword.SetValue("");
  anonymous.AnonymousBind = true;
  auto limited = clientFor(anonymous);
  Status st = limited->withBoundConnection([&](Connection& conn) -> Status {
    Result<std::vector<Entry>> got = searchLDAP(*limited->DebugLogger(), conn, testing::kBaseDN,
                                                "(objectClass=inetOrgPerson)", Duration(0s), {"uid"}, 0);
    if (!got) return Unexpected(got.error());
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(api::IsApiErrorCode(st.error(), 83)) << st.error().Message();
}

TEST_F(ClientTest, SilentServerFailsTheBindAfterTheRequestTimeout) {
  // The kernel completes the handshake on a listening socket that no one
  // accepts from, so the bind is sent and never answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  config::LDAPConfig c = adminSection("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  c.ConnectionTimeout = config::Duration(Duration(1s));
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Connection>> conn = clientFor(c)->getBoundConnection();
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(IsErrorWithCode(conn.error(), {-5})) << conn.error().Message();  // the library's time-out
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_NE(log_.Text().find("Failed to bind to ldap server: "), std::string::npos);
}

}  // namespace
}  // namespace halyard::auth::providers::ldap
