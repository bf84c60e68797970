/*
 * Drives the SMTP sender, its authentication mechanisms and the sendmail sender against live peers
 * on loopback. A fixture makes certificates once per suite and a capturing logger per test. A test
 * starts a recording server, builds settings from that server's port, sends a mail, then compares
 * the returned error text, the events the server recorded and the logged lines. Where a real
 * server can't misbehave on demand, a scripted peer or a silent listener takes its place. The
 * OAuth tests add a store and a token issuer, so a mail's path runs from integration lookup
 * through the token endpoint to the server's own check of the token.
 */
#include "mailsender/smtp_sender.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/oauth2/catalogue.h"
#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/renderers.h"
#include "auth/providers/oauth2/testing/op_fixture.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "mailsender/errors.h"
#include "mailsender/factory.h"
#include "mailsender/internal/mime_tree.h"
#include "mailsender/internal/smtp_auth.h"
#include "mailsender/internal/text.h"
#include "mailsender/testing/recording_smtp.h"
#include "store/oauth_integrations.h"
#include "store/options.h"
#include "store/store.h"
#include "util/crypt/ca.h"
#include "util/nlohmann_json.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"
#include "util/testing/net.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::mailsender {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;
using smtpServer = mailsender::testing::RecordingSMTPServer;
namespace op = auth::providers::oauth2::testing;

// The same pair feeds the sender's settings and the servers' --user and --password arguments; a
// login succeeds only while both sides use it.
constexpr const char* kUser = "mailer@example.com";
constexpr const char* kPassword = "s3cret-pass";

// Server certificates signed by the test's own authority, which the system
// trust store is pointed at.
struct certificates {
  // Makes two authorities but writes only the first one's root to root.pem. A leaf of the second
  // is therefore well formed and names the right host, yet its chain can't be verified, which lets
  // a test fail on trust alone.
  certificates() {
    auto ca = util::crypt::NewCA();
    auto other = util::crypt::NewCA();
    if (!ca || !other) std::abort();
    util::testing::WriteFile(dir / "root.pem", (*ca)->TLSConfig()->Root().PEM());
    write("good", **ca, {"localhost"}, {"127.0.0.1", "127.0.0.2"});
    write("othername", **ca, {"other.example"}, {});
    write("otherca", **other, {"localhost"}, {"127.0.0.1"});
  }
  // Signs a leaf and stores it as NAME.pem and NAME.key. Failure aborts the process, since no test
  // of the suite could run without these files.
  void write(const std::string& name, const util::crypt::CA& ca, std::vector<std::string> domains,
             std::vector<std::string> ips) {
    auto leaf = ca.Sign(domains, ips);
    if (!leaf) std::abort();
    util::testing::WriteFile(dir / (name + ".pem"), leaf->cert->PEM());
    util::testing::WriteFile(dir / (name + ".key"), *leaf->key->MarshalECPrivateKeyPEM(), 0600);
  }
  // Returns exactly four elements in the order flag, path, flag, path; one test picks them by
  // index, so the order and count matter.
  std::vector<std::string> args(const std::string& name) const {
    return {"--cert", dir / (name + ".pem"), "--key", dir / (name + ".key")};
  }
  util::testing::TempDir dir;
};

// The certificates are shared by a whole suite, while the logger, directory and server count are
// new for each test. A test that runs several cases shares one logger between them, so it must
// clear the log wherever an earlier case's line could answer for a later one.
class SmtpIntegration : public ::testing::Test {
 protected:
  // GoogleTest runs this before it constructs the suite's first fixture object, which the
  // initializer of certFile_ relies on: it dereferences certs_. A derived fixture that declares
  // its own version hides this one and has to call it.
  static void SetUpTestSuite() { certs_ = new certificates(); }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    // Captures from debug level up, so the protocol lines that the tests look for aren't filtered
    // out before they reach the capture.
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
    debug_ = std::make_shared<zqlog::DebugLogger>(logger_, 17);
  }

  // Starts a recording server whose record file carries a running number (record0.json,
  // record1.json), so servers of one test don't write over each other's events. The port is
  // checked with EXPECT because GoogleTest's ASSERT macros can't be used in a function that
  // returns a value.
  std::unique_ptr<smtpServer> server(std::vector<std::string> args, const std::string& host = "127.0.0.1") {
    auto s = std::make_unique<smtpServer>(dir_ / ("record" + std::to_string(servers_++) + ".json"),
                                          withHost(std::move(args), host));
    EXPECT_GT(s->port(), 0);
    return s;
  }
  // Works on its own copy of the arguments, so the case tables that pass them in stay unchanged.
  static std::vector<std::string> withHost(std::vector<std::string> args, const std::string& host) {
    args.insert(args.end(), {"--host", host});
    return args;
  }

  // The password is set even when the user is empty. That is what gives the "no user, no AUTH"
  // case its meaning: the sender has a password at hand and still must not authenticate.
  config::SMTPConfig settings(int port, const std::string& startTLS = "detect", bool ssl = false,
                              const std::string& user = "", const std::string& host = "127.0.0.1") {
    config::SMTPConfig s;
    s.Host = host;
    s.Port = config::PortNumber(port);
    s.SSL = ssl;
    // Goes through the same text parser as a configuration file value, so a mistyped mode in a
    // test is reported here and not as a puzzling session failure.
    EXPECT_TRUE(s.StartTLS.UnmarshalText(startTLS));
    s.User = user;
    s.Password.SetValue(kPassword);
    return s;
  }

  // Without explicit limits the sender waits up to the 60 seconds of smtpLimits; tests of stalled
  // peers pass short ones.
  std::shared_ptr<smtpMailSender> sender(const config::SMTPConfig& s, smtpLimits limits = {}) {
    return newLoginAuthSMTPMailSender(logger_, debug_, s, limits);
  }

  // A valid mail that tests alter one aspect at a time. Its body uses bare \n line ends and has a
  // line that begins with a dot: on the wire the first must become \r\n, and the dot must survive
  // SMTP's rule that a line holding a single dot ends the data.
  static Message message() {
    Message m;
    m.SetHeader("From", {"\"Halyard\" <halyard@example.com>"});
    m.SetHeader("To", {"ann@example.com"});
    m.SetHeader("Subject", {"Report ready"});
    m.SetBody("text/plain", "The report is ready.\n.a line with a dot\n");
    return m;
  }

  bool logged(const std::string& text) const {
    auto lines = logger_->Messages();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  static certificates* certs_;
  // Points the TLS library's trust store at the test root for the lifetime of the fixture object,
  // so it is in place before a test body can create a sender.
  util::testing::ScopedEnv certFile_{"SSL_CERT_FILE", (certs_->dir / "root.pem").c_str()};
  util::testing::TempDir dir_;
  // Counts the servers started by this test and is used only to name their record files.
  int servers_ = 0;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
};

certificates* SmtpIntegration::certs_ = nullptr;

// Each row pairs server arguments with sender settings and states what the server must have seen.
// The mechanism and TLS state are read from the server's record, so a sender that merely logs the
// right thing doesn't pass.
TEST_F(SmtpIntegration, DeliversThroughEachTLSModeAndMechanism) {
  auto good = certs_->args("good");
  // Joins two argument lists by value; nested calls build a row from mode, certificate and
  // credentials without touching the shared lists.
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> users = {"--user", kUser, "--password", kPassword};
  struct Case {
    std::string name;
    std::vector<std::string> serverArgs;
    std::string startTLS;
    bool ssl;
    std::string user;
    std::string wantMechanism;  // empty: no AUTH
    // The server's own STARTTLS flag, so it is false for implicit TLS although that session is
    // encrypted too.
    bool wantTLS;
    // Two when the session is upgraded: what a server announced before STARTTLS no longer counts,
    // so the client has to greet again under TLS. One in every other row.
    size_t wantEHLO;
  } cases[] = {
      {"detect without STARTTLS stays in clear", {"--mode", "plain"}, "detect", false, "", "", false, 1},
      {"detect upgrades and greets again, CRAM-MD5 first",
       plus(plus({"--mode", "starttls", "--cram"}, good), users), "detect", false, kUser, "CRAM-MD5", true, 2},
      {"PLAIN before LOGIN", plus(plus({"--mode", "starttls"}, good), users), "detect", false, kUser, "PLAIN",
       true, 2},
      {"always with LOGIN alone", plus(plus({"--mode", "starttls", "--exclude", "PLAIN"}, good), users), "always",
       false, kUser, "LOGIN", true, 2},
      {"never keeps an offered upgrade unused", plus({"--mode", "starttls"}, good), "never", false, "", "", false,
       1},
      {"implicit TLS ignores StartTLS, PLAIN",
       plus(plus({"--mode", "tls", "--auth-in-clear"}, good), users), "always", true, kUser, "PLAIN", false, 1},
      {"implicit TLS, LOGIN", plus(plus({"--mode", "tls", "--auth-in-clear", "--exclude", "PLAIN"}, good), users),
       "detect", true, kUser, "LOGIN", false, 1},
      {"implicit TLS, CRAM-MD5", plus(plus({"--mode", "tls", "--auth-in-clear", "--cram"}, good), users), "detect",
       true, kUser, "CRAM-MD5", false, 1},
      {"PLAIN in clear toward this host", plus({"--mode", "plain", "--auth-in-clear"}, users), "detect", false,
       kUser, "PLAIN", false, 1},
      {"no user, no AUTH even with a password", plus(plus({"--mode", "starttls"}, good), users), "detect", false, "",
       "", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = server(c.serverArgs);
    auto s = sender(settings(srv->port(), c.startTLS, c.ssl, c.user));
    auto st = s->Send(Context::Background(), message());
    ASSERT_TRUE(st) << st.error().Message();

    // Exactly one mail: a retry or a doubled DATA would show here even though Send reported
    // success.
    auto mails = srv->events("data");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["mail_from"], "halyard@example.com");
    EXPECT_EQ(mails[0]["rcpt_tos"], json::array({"ann@example.com"}));
    // Implicit TLS is invisible to the server's STARTTLS flag.
    EXPECT_EQ(mails[0]["tls"], c.wantTLS);
    // The empty line that ends the header must be followed directly by the body with \r\n line
    // ends. The dot arrives single, since the sender doubles it and the server takes the extra one
    // away.
    EXPECT_THAT(mails[0]["data"].get<std::string>(), HasSubstr("\r\n\r\nThe report is ready.\r\n.a line with a dot"));
    EXPECT_EQ(srv->events("ehlo").size(), c.wantEHLO);
    auto auths = srv->events("authenticated");
    // For rows without a mechanism the raw "auth" events are checked, which rules out even a
    // failed attempt. The other rows look at the outcome, and want a single successful one.
    if (c.wantMechanism.empty()) {
      EXPECT_THAT(srv->events("auth"), IsEmpty());
    } else {
      ASSERT_EQ(auths.size(), 1u);
      EXPECT_EQ(auths[0]["authenticated"], c.wantMechanism);
      EXPECT_EQ(auths[0]["ok"], true);
    }
    const std::string addr = "127.0.0.1:" + std::to_string(srv->port());
    EXPECT_TRUE(logged("Connecting to " + addr));
    EXPECT_TRUE(logged("Issuing command QUIT"));
    EXPECT_TRUE(logged("Disconnected from " + addr));
    // Checks both directions: the line must be there with a user and must be missing without one.
    EXPECT_EQ(logged("Authenticating with " + std::string(kUser)), !c.user.empty());
    // Without this, the authentication line of one row would still be found in the next row that
    // has no user.
    logger_->Clear();
  }
}

// Covers the split between envelope and header: every address of To and Bcc becomes a RCPT
// command, but the delivered header doesn't name the blind recipient. It also checks that Sender
// takes precedence over From as the envelope sender.
TEST_F(SmtpIntegration, ReceivedMailHasOneToLinePerValueNoBccAndItsParts) {
  auto srv = server({"--mode", "plain"});
  // Has to exist before Send, since the attachment is given by path and a missing file fails the
  // mail.
  util::testing::WriteFile(dir_ / "report.csv", "a,b\n1,2\n");
  Message m = message();
  m.SetHeader("Sender", {"bounces@example.com"});
  m.SetHeader("To", {"ann@example.com", "\"Bob\" <bob@example.com>"});
  m.SetHeader("Bcc", {"carl@example.com"});
  m.AddAlternative("text/html", "<p>ready</p>");
  m.Attach(dir_ / "report.csv");
  auto st = sender(settings(srv->port()))->Send(Context::Background(), m);
  ASSERT_TRUE(st) << st.error().Message();

  auto mails = srv->events("data");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["mail_from"], "bounces@example.com");
  // The option on MAIL FROM declares an 8-bit body, so the sender has to have seen the server
  // offer it in the EHLO reply.
  EXPECT_THAT(mails[0]["mail_options"].get<std::vector<std::string>>(), Contains("BODY=8BITMIME"));
  EXPECT_EQ(mails[0]["rcpt_tos"], json::array({"ann@example.com", "bob@example.com", "carl@example.com"}));
  std::string data = mails[0]["data"];
  auto parsed = internal::ParseMessage(data);
  ASSERT_TRUE(parsed);
  // Two elements mean two To lines in the mail. One line with both addresses joined by a comma
  // would give a single element and fail.
  EXPECT_THAT(parsed->header["To"], ElementsAre("ann@example.com", "\"Bob\" <bob@example.com>"));
  EXPECT_FALSE(parsed->header.contains("Bcc"));
  // Searches the complete mail, not just the header, so the blind address can't have slipped into
  // any part of it.
  EXPECT_THAT(data, Not(HasSubstr("carl@")));
  auto tree = internal::ParseMimeTree(data);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->ContentType, "multipart/mixed");
  // The two text forms sit together in the first child as alternatives of each other, and the file
  // is a sibling of that group. Attaching it inside the group would present it as a third form of
  // the same text.
  ASSERT_EQ(tree->Children.size(), 2u);
  EXPECT_EQ(tree->Children[0].ContentType, "multipart/alternative");
  EXPECT_EQ(tree->Children[1].Filename, "report.csv");
  EXPECT_EQ(tree->Children[1].Content, "a,b\n1,2\n");
  const std::string addr = "127.0.0.1:" + std::to_string(srv->port());
  for (const char* line : {"Issuing command MAIL bounces@example.com", "Issuing command RCPT ann@example.com",
                           "Issuing command RCPT bob@example.com", "Issuing command RCPT carl@example.com",
                           "Sending data ..."}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  // StartTLS prints empty because "detect" is stored as the empty value. Password prints empty
  // although the settings hold one, which is the point of the check: a password must not reach the
  // log.
  EXPECT_TRUE(logged("Sending mail with configuration (wiped password): {Host:127.0.0.1 Port:" +
                     std::to_string(srv->port()) +
                     " SSL:false StartTLS: InsecureSkipVerify:false Username: Password: OAuthIntegration: "
                     "OAuthAccessToken:}"));
}

TEST_F(SmtpIntegration, RefusesClearTextPasswordsTowardAnotherHost) {
  // 127.0.0.2 is loopback too, but not a name the password mechanisms trust.
  struct Case {
    std::string name;
    std::vector<std::string> exclude;
  } cases[] = {{"LOGIN and PLAIN", {}}, {"LOGIN alone", {"--exclude", "PLAIN"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mode", "plain", "--auth-in-clear", "--user", kUser, "--password", kPassword};
    args.insert(args.end(), c.exclude.begin(), c.exclude.end());
    auto srv = server(args, "127.0.0.2");
    auto st = sender(settings(srv->port(), "detect", false, kUser, "127.0.0.2"))->Send(Context::Background(), message());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Cannot authenticate: unencrypted connection");
    auto ehlo = srv->events("ehlo");
    // One greeting with an AUTH line shows that the session got far enough to authenticate, and
    // that it wasn't a lack of offers that stopped it.
    ASSERT_EQ(ehlo.size(), 1u);
    // The hyphen after 250 marks a line that others follow, so this match expects AUTH not to be
    // the last line of the reply.
    std::string want = c.exclude.empty() ? "250-AUTH LOGIN PLAIN" : "250-AUTH LOGIN";
    EXPECT_THAT(ehlo[0]["ehlo"].get<std::vector<std::string>>(), Contains(want));
    // No AUTH command: the password never left.
    EXPECT_THAT(srv->events("auth"), IsEmpty());
    EXPECT_THAT(srv->events("data"), IsEmpty());
    // The connection is given up in an orderly way after a refusal too, not only after a delivered
    // mail.
    EXPECT_TRUE(logged("Disconnected from 127.0.0.2:" + std::to_string(srv->port())));
  }
}

// All three causes share the "Cannot authenticate: " prefix and differ in who speaks after it: the
// server's own reply, the LOGIN mechanism or the choice of mechanism. The challenge "Token:"
// appears as "token" because LOGIN drops the colon and lowers the case before it compares.
TEST_F(SmtpIntegration, AuthenticationFailuresAreReportedWithTheirCause) {
  const std::vector<std::string> tls = certs_->args("good");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // The password given to the sender; the one the server accepts is in args. Only the first row
    // makes them differ.
    std::string password;
    std::string want;
  } cases[] = {
      {"wrong password", {"--mode", "plain", "--auth-in-clear", "--user", kUser, "--password", "other"}, kPassword,
       "Cannot authenticate: 535 5.7.8 Authentication credentials invalid"},
      {"unknown LOGIN challenge",
       {"--mode", "plain", "--auth-in-clear", "--exclude", "PLAIN", "--login-challenge", "Token:", "--user", kUser,
        "--password", kPassword},
       kPassword, "Cannot authenticate: unexpected server challenge: token"},
      {"no AUTH in clear", {"--mode", "plain", "--user", kUser, "--password", kPassword}, kPassword,
       "Cannot authenticate: SMTP server didn't advertise any AUTH methods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = server(c.args);
    auto s = settings(srv->port(), "detect", false, kUser);
    // Replaces the default password that settings() has put in.
    s.Password.SetValue(c.password);
    auto st = sender(s)->Send(Context::Background(), message());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_THAT(srv->events("data"), IsEmpty());
  }
}

// Verification failures look different by TLS mode: with STARTTLS they come after the connection
// stands, with implicit TLS they are part of the dial and name the address. In the last row
// "always" turns the 454 into an error, where "detect" goes on in clear when no upgrade is
// offered.
TEST_F(SmtpIntegration, UntrustedCertificatesEndTheSession) {
  struct Case {
    std::string name;
    std::string cert;
    std::string mode;
    bool ssl;
    std::string startTLS;
    std::string want;  // after "127.0.0.1:PORT" where it names the address
  } cases[] = {
      {"another CA", "otherca", "starttls", false, "detect",
       "Cannot establish a TLS SMTP connection: tls: failed to verify certificate: unable to get local issuer "
       "certificate"},
      {"another name", "othername", "starttls", false, "detect",
       "Cannot establish a TLS SMTP connection: tls: failed to verify certificate: IP address mismatch"},
      {"implicit TLS, another CA", "otherca", "tls", true, "detect",
       "Cannot connect to SMTP host: ADDR: tls: failed to verify certificate: unable to get local issuer "
       "certificate"},
      {"always without an offer", "", "plain", false, "always",
       "Cannot establish a TLS SMTP connection: 454 TLS not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mode", c.mode};
    // An empty name stands for a server without a certificate, which then gets no --cert and --key
    // arguments.
    if (!c.cert.empty()) {
      auto cert = certs_->args(c.cert);
      args.insert(args.end(), cert.begin(), cert.end());
    }
    auto srv = server(args);
    auto st = sender(settings(srv->port(), c.startTLS, c.ssl))->Send(Context::Background(), message());
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (auto p = want.find("ADDR"); p != std::string::npos) {
      want.replace(p, 4, "127.0.0.1:" + std::to_string(srv->port()));
    }
    EXPECT_EQ(st.error().Message(), want);
    // No mail data may follow a failed verification; falling back to clear text would show up
    // here.
    EXPECT_THAT(srv->events("data"), IsEmpty());
  }
}

// Dials by name, so the certificate is compared by its host names and not by IP address as in the
// table above. Its chain is trusted, which leaves the name as the only ground for refusal.
TEST_F(SmtpIntegration, NameMismatchIsRefusedForAHostName) {
  auto cert = certs_->args("othername");
  auto srv = server({"--mode", "starttls", cert[0], cert[1], cert[2], cert[3]});
  auto st = sender(settings(srv->port(), "detect", false, "", "localhost"))->Send(Context::Background(), message());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Cannot establish a TLS SMTP connection: tls: failed to verify certificate: "
                                  "hostname mismatch");
}

// Covers both limits. Without TLS the dial succeeds at once and the first read, for the greeting,
// runs into the io limit; with implicit TLS the handshake belongs to the dial and runs into the
// dial limit.
TEST_F(SmtpIntegration, StalledServerFailsWithinTheDeadline) {
  // The kernel completes the connection; nobody ever speaks.
  int fd = util::testing::ListenLoopback();
  ASSERT_GE(fd, 0);
  const int port = util::testing::LocalPort(fd);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name;
    bool ssl;
    std::string want;
  } cases[] = {
      {"no greeting", false, "Cannot establish an SMTP connection: read tcp " + addr + ": i/o timeout"},
      {"no TLS handshake", true,
       "Cannot connect to SMTP host: " + addr + ": tls handshake with " + addr + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    // Both limits are 400 ms because each row depends on a different one. The bound of 3 seconds
    // below leaves room for a slow machine while staying far under the default of 60.
    auto st = sender(settings(port, "detect", c.ssl), {std::chrono::milliseconds(400), std::chrono::milliseconds(400)})
                  ->Send(Context::Background(), message());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Callers tell a timeout by this error value and not by the text, so it must stay reachable
    // through the added prefixes.
    EXPECT_TRUE(errors::Is(st.error(), ErrTimeout));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  // The rows share one address and the log isn't cleared between them, so the line of either row
  // satisfies this.
  EXPECT_TRUE(logged("Disconnected from " + addr));
  ::close(fd);
}

// A peer on loopback that answers each command line with reply(line) (no
// answer when it gives nothing) and the end of the message with dataReply;
// it keeps the lines it read.
class scriptedPeer {
 public:
  // Listens before the thread starts, so the port is usable as soon as the constructor returns.
  // fd_ must stay declared before port_, which is computed from it. The thread writes to lines
  // without a lock.
  scriptedPeer(std::function<std::optional<std::string>(const std::string&)> reply,
               std::optional<std::string> dataReply)
      : fd_(util::testing::ListenLoopback()), port_(util::testing::LocalPort(fd_)) {
    thread_ = std::thread([this, reply = std::move(reply), dataReply = std::move(dataReply)] {
      // Serves a single connection; a second mail to the same peer would connect but get no
      // greeting. A negative result is also how the destructor's shutdown ends a thread that
      // nobody ever connected to.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
      // SIGPIPE. The result is dropped, as the next recv notices a closed connection.
      auto say = [c](const std::string& text) { (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL); };
      say("220 peer.test ESMTP\r\n");
      // Bytes received but not yet used. TCP may split a line over two reads or join several in
      // one, so lines are cut from this buffer and not from single reads.
      std::string in;
      bool inData = false;
      char buf[4096];
      while (true) {
        if (inData) {
          // The message ends at a line with a lone dot. The text up to it is discarded together
          // with the 5 bytes of the mark, so lines holds only commands.
          if (size_t end = in.find("\r\n.\r\n"); end != std::string::npos) {
            in.erase(0, end + 5);
            inData = false;
            // Silence after the data: nothing is sent, but the peer keeps reading and holds the
            // connection open, so the client waits and doesn't see a close.
            if (!dataReply) continue;
            say(*dataReply + "\r\n");
          }
        }
        size_t eol;
        // Takes complete lines only: from "RCPT x\r\nDA" it cuts "RCPT x" and leaves "DA" for the
        // next read. It stops once DATA has been seen, because what follows is message text and
        // must not be answered as commands.
        while (!inData && (eol = in.find("\r\n")) != std::string::npos) {
          std::string line = in.substr(0, eol);
          in.erase(0, eol + 2);
          lines.push_back(line);
          if (auto r = reply(line)) say(*r + "\r\n");
          if (line == "DATA") inData = true;
        }
        // Blocks until the client sends or closes; 0 (closed) or a negative value (error) ends the
        // thread's work.
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }
  // The shutdown wakes only a thread still waiting in accept. One that serves a client ends when
  // that client closes, so a sender that kept its connection open would make the join hang.
  ~scriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed, so the thread can't call accept on a number that was
    // already reused.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> lines;  // read only after the mail ended

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// The latest point at which a session can wait: the whole message is out and only the final reply
// is missing. The peer answers 354 to DATA and 250 to the rest, then stays silent. The mail must
// count as failed, since nobody has confirmed it.
TEST_F(SmtpIntegration, ServerThatStallsAfterTheDataFailsWithinTheDeadline) {
  scriptedPeer peer([](const std::string& line) -> std::optional<std::string> {
    return line == "DATA" ? "354 go ahead" : "250 ok";
  }, std::nullopt);
  auto start = std::chrono::steady_clock::now();
  auto st = sender(settings(peer.port(), "never"), {std::chrono::milliseconds(400), std::chrono::milliseconds(400)})
                ->Send(Context::Background(), message());
  ASSERT_FALSE(st);
  const std::string addr = "127.0.0.1:" + std::to_string(peer.port());
  // "data close" tells this wait from one at the greeting or at a command.
  EXPECT_EQ(st.error().Message(), "smtp client data close: read tcp " + addr + ": i/o timeout");
  EXPECT_TRUE(errors::Is(st.error(), ErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(logged("Disconnected from " + addr));
}

// A server that refuses EHLO isn't given up: the sender greets again with HELO on the same
// connection and delivers without extensions.
TEST_F(SmtpIntegration, ServerWithoutExtensionsIsGreetedWithHELO) {
  scriptedPeer peer([](const std::string& line) -> std::optional<std::string> {
    // rfind with position 0 matches only at the start of the line, so it's a prefix test.
    if (line.rfind("EHLO", 0) == 0) return "502 5.5.1 EHLO not supported";
    if (line == "DATA") return "354 go ahead";
    if (line == "QUIT") return "221 bye";
    return "250 ok";
  }, "250 queued");
  auto st = sender(settings(peer.port()))->Send(Context::Background(), message());
  ASSERT_TRUE(st) << st.error().Message();
  // The exact list proves what is absent as well: no STARTTLS and no AUTH command, and no BODY
  // option on MAIL, since a HELO reply announces nothing.
  EXPECT_THAT(peer.lines, ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<halyard@example.com>",
                                      "RCPT TO:<ann@example.com>", "DATA", "QUIT"));
}

// With three recipients and the second refused, the log must show bob but neither carl nor the
// data step. Nobody gets the mail then, not even ann, whom the server had already accepted. The
// server's reply is returned without a prefix.
TEST_F(SmtpIntegration, FirstRefusedRecipientEndsTheMail) {
  auto srv = server({"--mode", "plain", "--refuse-rcpt", "2"});
  Message m = message();
  m.SetHeader("To", {"ann@example.com", "bob@example.com", "carl@example.com"});
  auto st = sender(settings(srv->port()))->Send(Context::Background(), m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "550 5.1.1 Recipient refused");
  EXPECT_THAT(srv->events("data"), IsEmpty());
  EXPECT_TRUE(logged("Issuing command RCPT bob@example.com"));
  EXPECT_FALSE(logged("Issuing command RCPT carl@example.com"));
  EXPECT_FALSE(logged("Sending data ..."));
  EXPECT_TRUE(logged("Disconnected from 127.0.0.1:" + std::to_string(srv->port())));
}

// The connects column records when a fault is found. Line breaks in header values and missing
// attachments are found while the mail is built, before the dial; faulty address lists only when
// the envelope is made, after it.
TEST_F(SmtpIntegration, BadMessagesFailBeforeOrWithoutDelivery) {
  auto srv = server({"--mode", "plain"});
  util::testing::TempDir files;
  struct Case {
    std::string name;
    // Applied to a fresh valid message, so the one change is the only possible cause of the
    // failure.
    std::function<void(Message&)> change;
    std::string want;
    bool connects;
  } cases[] = {
      {"two From addresses", [](Message& m) { m.SetHeader("From", {"a@example.com, b@example.com"}); },
       "Expected a single From address, got: 2", true},
      {"no From", [](Message& m) { m.SetHeader("From", {}); }, "Expected a single From address, got: 0", true},
      {"unparsable To", [](Message& m) { m.SetHeader("To", {"not an address"}); },
       "unable to parse mail header field To: mail: invalid address list \"not an address\"", true},
      {"line break in the subject", [](Message& m) { m.SetHeader("Subject", {"Hi\r\nBcc: victim@example.com"}); },
       "invalid mail header \"Subject\": the value holds a line break", false},
      {"line break in an address",
       [](Message& m) { m.SetAddressHeader("To", "ann@example.com>\nBcc: <victim@example.com", "Ann"); },
       "invalid mail header \"To\": the value holds a line break", false},
      {"missing attachment", [&](Message& m) { m.Attach(files / "gone.pdf"); },
       "open " + (files / "gone.pdf") + ": no such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows talk to the same address. Without clearing, the "Connecting to" line of an earlier
    // row would be found in those that must not connect.
    logger_->Clear();
    Message m = message();
    c.change(m);
    auto st = sender(settings(srv->port()))->Send(Context::Background(), m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(logged("Connecting to 127.0.0.1:" + std::to_string(srv->port())), c.connects);
  }
  // One check after the loop suffices, as the record keeps the events of all rows.
  EXPECT_THAT(srv->events("data"), IsEmpty());
}

// Binds a port and closes it again, which gives a number with no listener behind it; the kernel
// then refuses the connection at once.
TEST_F(SmtpIntegration, ConnectionRefusedNamesTheAddress) {
  int fd = util::testing::ListenLoopback();
  const int port = util::testing::LocalPort(fd);
  ::close(fd);
  auto st = sender(settings(port))->Send(Context::Background(), message());
  ASSERT_FALSE(st);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(st.error().Message(),
            "Cannot connect to SMTP host: " + addr + ": dial tcp " + addr + ": connect: connection refused");
  // A dial that never succeeded has nothing to disconnect, so the line must be missing, unlike in
  // sessions that fail later.
  EXPECT_FALSE(logged("Disconnected from " + addr));
}

// Uses send with a stop context, as a queue does when it drains. The rows cover three separate
// waits: the greeting, the TLS handshake and the reply to the data. Each has to notice the stop
// while blocked, not only between two steps.
TEST_F(SmtpIntegration, AStopEndsTheSessionWhereverItWaits) {
  int silent = util::testing::ListenLoopback();
  ASSERT_GE(silent, 0);
  const int silentPort = util::testing::LocalPort(silent);
  // Serves one connection, so only one row may use it.
  scriptedPeer afterData([](const std::string& line) -> std::optional<std::string> {
    return line == "DATA" ? "354 go ahead" : "250 ok";
  }, std::nullopt);
  const std::string silentAddr = "127.0.0.1:" + std::to_string(silentPort);
  const std::string peerAddr = "127.0.0.1:" + std::to_string(afterData.port());
  struct Case {
    std::string name;
    int port;
    bool ssl;
    std::string want;
  } cases[] = {
      {"no greeting", silentPort, false, "Cannot establish an SMTP connection: read tcp " + silentAddr + ": context canceled"},
      {"no TLS handshake", silentPort, true,
       "Cannot connect to SMTP host: " + silentAddr + ": tls handshake with " + silentAddr + ": context canceled"},
      {"no answer to the data", afterData.port(), false,
       "smtp client data close: read tcp " + peerAddr + ": context canceled"},
  };
  // Send would export the message itself; send takes the parsed form, which one export provides
  // for all rows.
  auto parsed = message().Export();
  ASSERT_TRUE(parsed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stop fires by itself after 300 ms, while the sender is blocked on this very thread.
    // Although a timeout triggers it, the session must report ErrCanceled: ErrTimeout stands for
    // its own limits.
    auto [stop, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    // Limits far beyond the test: only the stop can end the session.
    auto st = sender(settings(c.port, c.port == silentPort ? "detect" : "never", c.ssl),
                     {std::chrono::seconds(60), std::chrono::seconds(60)})
                  ->send(*parsed, stop);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
    // Well below the 60 seconds of the limits, so a pass can't come from a limit running out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  ::close(silent);
}

// Success has no callback, so the two halves need different ways of waiting: a future for the
// failure, polling of the server's record for the delivery.
TEST_F(SmtpIntegration, SendAsyncCallsBackOnlyOnFailure) {
  auto srv = server({"--mode", "plain"});
  auto s = sender(settings(srv->port()));
  // Captured by reference, like calls, so both must outlive the sends. A second callback for the
  // failed mail would make set_value throw, as a promise takes just one value.
  std::promise<std::string> failed;
  std::atomic<int> calls{0};
  Message bad = message();
  bad.SetHeader("From", {});
  s->SendAsync(Context::Background(), std::make_shared<const Message>(bad), [&](const Error& e) {
    calls++;
    failed.set_value(e.Message());
  });
  auto f = failed.get_future();
  // Bounded wait before get(), which would otherwise block for good if the callback never came.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "Expected a single From address, got: 0");

  s->SendAsync(Context::Background(), std::make_shared<const Message>(message()), [&](const Error&) { calls++; });
  // Polls up to 100 times at 50 ms, about 5 seconds in all, and goes on as soon as the mail has
  // arrived.
  for (int i = 0; i < 100 && srv->events("data").empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(srv->events("data").size(), 1u);
  // The server has the mail before the sender has finished its session, so a wrong callback could
  // still come; this gives it time to show up before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SmtpIntegration, UnknownStartTLSValueAndOAuthSenderWithoutItsPartsFailBeforeSending) {
  auto srv = server({"--mode", "plain"});
  mailConfig cfg = configToMailConfigWithoutPassword(settings(srv->port()));
  // Set on the finished mailConfig, past the text parser that settings() uses, to reach the
  // sender's own check of the value.
  cfg.StartTLS = "sometimes";
  auto odd = std::make_shared<smtpMailSender>(nullptr, nullptr, logger_, cfg, std::nullopt,
                                              NewDefaultMailMessageSendHelper(logger_, debug_), smtpLimits{});
  auto st = odd->Send(Context::Background(), message());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Unknown StartTLS configuration: sometimes");

  // The last check of this test is about the two OAuth sends alone, so whatever the first send
  // logged for the same address has to go.
  logger_->Clear();
  auto s = settings(srv->port(), "detect", false, kUser);
  s.OAuthIntegration = "mail-integration";
  // With both parts missing the store is named first; the next send supplies a store so that the
  // creator's check is reached.
  st = newXOAuthSMTPMailSender(logger_, debug_, nullptr, nullptr, s)->Send(Context::Background(), message());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Store is required for OAuth integration but was not provided");
  // A store that is never touched: the sender stops before using it.
  int unused = 0;
  // The aliasing constructor with an empty owner gives a pointer that isn't null but owns nothing,
  // so no Store destructor runs on the int when it goes out of scope.
  std::shared_ptr<store::Store> store(std::shared_ptr<void>(), reinterpret_cast<store::Store*>(&unused));
  st = newXOAuthSMTPMailSender(logger_, debug_, store, nullptr, s)->Send(Context::Background(), message());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "OAuth2 creator is required for OAuth integration but was not provided");
  EXPECT_FALSE(logged("Connecting to 127.0.0.1:" + std::to_string(srv->port())));
}

// Mail through OAuth integrations of a real store, whose tokens come from
// the test issuer's token endpoint; the SMTP server checks each token with
// that issuer.
class SmtpOAuthIntegration : public SmtpIntegration {
 protected:
  // Hides the base version, and GoogleTest calls only this one, so the certificates have to be
  // made by the explicit call. The directory comes before the issuer, which writes its log there.
  static void SetUpTestSuite() {
    SmtpIntegration::SetUpTestSuite();
    issuerDir_ = new util::testing::TempDir();
    issuer_ = new op::TestIssuer(std::string(HALYARD_SOURCE_ROOT) + "/auth/providers/oauth2/testdata/op.py",
                                 *issuerDir_ / "op.log");
  }
  // Undoes the setup in reverse: the issuer goes before the directory that holds its log.
  static void TearDownTestSuite() {
    delete issuer_;
    delete issuerDir_;
    SmtpIntegration::TearDownTestSuite();
  }

  void SetUp() override {
    SmtpIntegration::SetUp();
    ASSERT_GT(issuer_->port(), 0);
    // The issuer lives for the whole suite. Resetting its forced error and its request log keeps
    // one test's refusals and grants out of the next, which tokenGrants() depends on.
    ASSERT_TRUE(issuer_->Control("/control/token_error", "{}"));
    ASSERT_TRUE(issuer_->Control("/control/clear_log", "{}"));
    store::StoreOptions o;
    o.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
    // Data and database lie in the test's own directory, so each test starts with a store without
    // integrations of earlier ones.
    o.DataDir = dir_ / "data";
    o.Database.Provider = "SQLite";
    o.SQLite.Dir = dir_.path();
    o.KeyId = [] {
      return keysmith::crypt::KeyIdentifier{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                            "0123456789abcdef"};
    };
    auto opened = store::HalyardStore("sqlite3", o);
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = *opened;
    // A new key per test, but one crypter for all: integration() seals the client secret with it,
    // and the renderer and creator get the same one to open it. Separate crypters would have
    // different keys.
    crypter_ = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
    auto renderer = auth::oauth2::NewIntegrationRenderer(store_, auth::oauth2::BuiltInOAuthTemplateStore(), crypter_);
    creator_ = auth::oauth2::NewDefaultOAuthClientCreator(renderer, "https://halyard.example/", crypter_);
  }

  // A "custom" integration against the issuer, its client secret sealed as
  // the API stores it.
  store::OAuthIntegrationRecord integration(const std::string& name, const std::string& authType) {
    auto t = auth::oauth2::BuiltInOAuthTemplateStore()->GetOAuthTemplate("custom");
    EXPECT_TRUE(t.has_value());
    ValueMap c = {{"auth_type", authType},
                                {"authorization_uri", issuer_->issuer() + "/authorize"},
                                {"token_uri", issuer_->issuer() + "/token"},
                                {"client_id", op::kClientId},
                                {"client_secret", op::kClientSecret},
                                {"scopes", "mail"}};
    // Defaults are filled in first, so the sealing and stripping step sees the complete
    // configuration.
    auto sealed = (*t)->EncryptSecretsAndStripRedundant((*t)->InjectDefaults(c), *crypter_);
    EXPECT_TRUE(sealed.has_value());
    store::OAuthIntegrationRecord r;
    r.Name = store::NewNullString(name, true);
    r.Template = "custom";
    r.Config.Map = *sealed;
    auto st = store::CreateOAuthIntegration(*store_, r, {});
    EXPECT_TRUE(st) << st.error().Message();
    return r;
  }

  // Offers the password mechanisms next to XOAUTH2, with credentials that would work. A sender
  // that ignored its token would thus not fail for lack of an alternative, and the mechanism in
  // the record tells which was taken.
  std::unique_ptr<smtpServer> oauthServer() {
    return server({"--mode", "plain", "--auth-in-clear", "--user", kUser, "--password", kPassword,
                   "--xoauth2-userinfo", issuer_->issuer() + "/userinfo"});
  }
  std::shared_ptr<smtpMailSender> oauthSender(int port, const std::string& integration) {
    auto s = settings(port, "detect", false, kUser);
    // Takes out the password that settings() has put in, so the token is the only credential the
    // sender holds.
    s.Password = config::EncryptedString();
    s.OAuthIntegration = integration;
    return newXOAuthSMTPMailSender(logger_, debug_, store_, creator_, s);
  }
  // Counts the client-credentials requests in the issuer's log since SetUp cleared it.
  size_t tokenGrants() const {
    size_t n = 0;
    for (const json& r : json::parse(issuer_->RequestLog())) {
      // The path is tested first because only then is the form looked up: on a const json,
      // operator[] needs the key to exist.
      if (r["path"] == "/token" && r["form"]["grant_type"] == "client_credentials") n++;
    }
    return n;
  }

  static util::testing::TempDir* issuerDir_;
  static op::TestIssuer* issuer_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<keysmith::crypt::Crypter> crypter_;
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator_;
};

util::testing::TempDir* SmtpOAuthIntegration::issuerDir_ = nullptr;
op::TestIssuer* SmtpOAuthIntegration::issuer_ = nullptr;

TEST_F(SmtpOAuthIntegration, EachMailAuthenticatesWithAFreshTokenOfTheNamedIntegration) {
  // A second integration, so that taking just any record from the store wouldn't reliably pass for
  // finding the right one.
  integration("other", "Service Account");
  const store::OAuthIntegrationRecord mail = integration("mail", "Service Account");
  auto srv = oauthServer();
  // By name, then by GUID text; the server offers the password mechanisms
  // too, and XOAUTH2 still wins.
  for (const std::string& wanted : {std::string("mail"), mail.Guid.String()}) {
    SCOPED_TRACE(wanted);
    auto st = oauthSender(srv->port(), wanted)->Send(Context::Background(), message());
    ASSERT_TRUE(st) << st.error().Message();
    // The lines carry the configured text as it stands, so the second pass expects the GUID and
    // not the name.
    for (const std::string line :
         {"Retrieving OAuth integration: ", "Creating OAuth2 client for integration: ",
          "Refreshing OAuth2 access token for integration: ", "Successfully obtained OAuth2 access token for "
                                                              "integration: "}) {
      EXPECT_TRUE(logged(line + wanted)) << line;
    }
    logger_->Clear();
  }
  auto auths = srv->events("authenticated");
  ASSERT_EQ(auths.size(), 2u);
  for (const json& a : auths) {
    EXPECT_EQ(a["authenticated"], "XOAUTH2");
    EXPECT_EQ(a["user"], kUser);
    EXPECT_EQ(a["ok"], true);
  }
  // Nothing is kept between mails: each asked the endpoint for its own.
  EXPECT_NE(auths[0]["token"], auths[1]["token"]);
  // Together with the differing tokens this shows two separate requests, one per mail, and no
  // surplus ones.
  EXPECT_EQ(tokenGrants(), 2u);
  EXPECT_EQ(srv->events("data").size(), 2u);
}

// The token is obtained before the dial, so none of these failures may reach the server. The rows
// follow the order of the steps: find the integration, create the client, ask for the token.
TEST_F(SmtpOAuthIntegration, FailuresOfTheIntegrationOrItsTokenEndTheMailBeforeItConnects) {
  // Kept because the error names the integration by its GUID even though the sender was configured
  // with its name.
  const store::GUID viewer = integration("viewer", "Viewer").Guid;
  integration("mail", "Service Account");
  struct Case {
    std::string name;
    std::string integration;
    std::string tokenError;  // the issuer refuses every grant with it
    std::string want;        // the message, or its start when it ends in ": "
  } cases[] = {
      {"no such integration", "nope", "", "Unknown OAuth integration: nope"},
      {"names match exactly", "MAIL", "", "Unknown OAuth integration: MAIL"},
      {"not a service account", "viewer", "",
       "Cannot create OAuth2 client: OAuth integration " + viewer.String() +
           " does not support Service Account auth flows."},
      {"token endpoint refuses", "mail", "invalid_client", "Cannot refresh OAuth2 access token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, since the issuer keeps its last instruction: "{}" lifts the refusal, and
    // the last row sends {"error":"invalid_client"}.
    ASSERT_TRUE(issuer_->Control("/control/token_error",
                                 c.tokenError.empty() ? "{}" : json{{"error", c.tokenError}}.dump()));
    auto srv = oauthServer();
    auto st = oauthSender(srv->port(), c.integration)->Send(Context::Background(), message());
    ASSERT_FALSE(st);
    // Only the start is compared where the rest is detail about the refused token request.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
    // Checked from both sides: the sender logged no dial and the server saw no greeting.
    EXPECT_FALSE(logged("Connecting to 127.0.0.1:" + std::to_string(srv->port())));
    EXPECT_THAT(srv->events("ehlo"), IsEmpty());
  }
}

// An XOAUTH2 server reports a refusal as a further challenge with a JSON text. The sender has
// nothing more to answer, so it ends the exchange and passes the text on in its error.
TEST_F(SmtpOAuthIntegration, ATokenTheServerRefusesEndsTheExchange) {
  integration("mail", "Service Account");
  // The server knows another mailbox: the token is good, the user is not.
  auto srv = server({"--mode", "plain", "--auth-in-clear", "--user", "someone-else@example.com", "--xoauth2-userinfo",
                     issuer_->issuer() + "/userinfo"});
  auto st = oauthSender(srv->port(), "mail")->Send(Context::Background(), message());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Cannot authenticate: unexpected XOAUTH2 challenge: {\"status\": \"401\", \"schemes\": \"bearer\"}");
  auto auths = srv->events("authenticated");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["ok"], false);
  EXPECT_THAT(srv->events("data"), IsEmpty());
  EXPECT_TRUE(logged("Disconnected from 127.0.0.1:" + std::to_string(srv->port())));
}

// Order of choice: a token always means XOAUTH2, advertised or not; then CRAM-MD5, PLAIN, LOGIN.
// The encryption check belongs to the chosen mechanism: CRAM-MD5 passes in clear since it doesn't
// send the password, while PLAIN and LOGIN need TLS or a local server name. With nothing
// advertised, PLAIN is tried under TLS only.
TEST(SmtpAuth, MetaAuthPicksTheMechanismInItsOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> advertised;
    bool tls;
    std::string token;
    std::string server;
    std::string want;  // mechanism, or "error: ..."
  } cases[] = {
      {"token wins over everything", {"PLAIN"}, false, "tok", "mail.example.com", "XOAUTH2"},
      {"CRAM-MD5 first", {"LOGIN", "PLAIN", "CRAM-MD5"}, false, "", "mail.example.com", "CRAM-MD5"},
      {"PLAIN before LOGIN", {"LOGIN", "PLAIN"}, true, "", "mail.example.com", "PLAIN"},
      {"LOGIN alone", {"LOGIN"}, true, "", "mail.example.com", "LOGIN"},
      {"nothing advertised under TLS", {}, true, "", "mail.example.com", "PLAIN"},
      {"nothing advertised in clear", {}, false, "", "mail.example.com",
       "error: SMTP server didn't advertise any AUTH methods"},
      {"names compared exactly", {"plain", "login"}, false, "", "mail.example.com",
       "error: SMTP server didn't advertise any AUTH methods"},
      {"PLAIN in clear elsewhere", {"PLAIN"}, false, "", "mail.example.com", "error: unencrypted connection"},
      {"LOGIN in clear elsewhere", {"LOGIN"}, false, "", "mail.example.com", "error: unencrypted connection"},
      {"LOGIN in clear toward ::1", {"LOGIN"}, false, "", "::1", "LOGIN"},
      {"PLAIN in clear toward localhost", {"PLAIN"}, false, "", "localhost", "PLAIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = internal::NewMetaAuth("user", "pw", c.token, c.server);
    auto start = auth->Begin({c.server, c.tls, c.advertised});
    // The prefix marks a row that must fail; its 7 characters are cut off before the comparison.
    if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error().Message(), c.want.substr(7));
    } else {
      ASSERT_TRUE(start) << start.error().Message();
      EXPECT_EQ(start->mechanism, c.want);
    }
  }
  // PLAIN is tied to the host it was made for. TLS is on and PLAIN offered here, so the differing
  // name is the only reason to refuse, and the password can't go to a host it wasn't meant for.
  auto plain = internal::PlainAuth("", "user", "pw", "mail.example.com");
  auto start = plain->Begin({"other.example.com", true, {"PLAIN"}});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "wrong host name");
}

// Calls the mechanisms directly, which reaches challenges that the test server wouldn't send.
TEST(SmtpAuth, MechanismAnswers) {
  auto login = internal::LoginAuth("user", "pw", "localhost");
  // Begin accepts LOGIN without TLS here because the server is localhost.
  ASSERT_TRUE(login->Begin({"localhost", false, {"LOGIN"}}));
  struct Case {
    std::string challenge;
    // False means the server has finished the exchange; the text is then a success message and not
    // a question, so there's no answer to give.
    bool more;
    std::optional<std::string> want;
    std::string wantError;
  } cases[] = {
      {"Username:", true, "user", ""},
      {"PASSWORD:", true, "pw", ""},
      {"password", true, "pw", ""},
      {"2.7.0 Authentication successful", false, std::nullopt, ""},
      {"Token:", true, std::nullopt, "unexpected server challenge: token"},
  };
  // One LOGIN object serves all rows, which works because its answer depends on the challenge text
  // and not on how many came before: two password prompts in a row both give the password. Case
  // and the final colon don't matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    auto answer = login->Next(c.challenge, c.more);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().Message(), c.wantError);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, c.want);
    }
  }
  // The example exchange of RFC 2195.
  auto cram = internal::CRAMMD5Auth("tim", "tanstaaftanstaaf");
  // The answer is the user name, a space and the challenge's HMAC-MD5 keyed with the password, as
  // 32 lower-case hex digits.
  auto answer = cram->Next("<1896.697170952@postoffice.reston.mci.net>", true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "tim b913a602c7eda7a495b4e6e7334d3890");

  auto xo = internal::XOAuth2Auth("user@example.com", "tok");
  auto start = xo->Begin({"mail", false, {}});
  ASSERT_TRUE(start);
  // The literal is split after \x01 on purpose: a hex escape takes every hex digit that follows,
  // so "\x01auth" would be read as \x1a and "uth". The byte 0x01 separates the fields, and two of
  // them end the response.
  EXPECT_EQ(start->initialResponse, std::string("user=user@example.com\x01") + "auth=Bearer tok\x01\x01");
  auto refused = xo->Next("{\"status\":\"401\"}", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unexpected XOAUTH2 challenge: {\"status\":\"401\"}");
  // TLS is on and XOAUTH2 is advertised, so only the missing token can cause the refusal; it stops
  // before anything is sent.
  auto empty = internal::XOAuth2Auth("user@example.com", "")->Begin({"mail", true, {"XOAUTH2"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty OAuth2 access token");
}

}  // namespace
}  // namespace halyard::mailsender

namespace halyard::mailsender {
namespace {

// A directory that holds the test's `sendmail` and goes first on PATH.
struct sendmailDir {
  // An empty script selects the real msmtp, otherwise the text becomes the body of a shell script.
  // The symlink call succeeds even if its target isn't installed; that would show only when the
  // sender runs the program.
  explicit sendmailDir(const std::string& script) {
    // Needed before the symlink, which can't create its parent directory.
    std::filesystem::create_directories(dir / "bin");
    if (script.empty()) {
      // The real program under the name the sender looks for, with a
      // configuration that only its owner may read.
      EXPECT_EQ(::symlink("/usr/bin/msmtp", (dir / "bin/sendmail").c_str()), 0);
    } else {
      // Mode 0755, since the file has to be executable to be found on PATH and run.
      util::testing::WriteFile(dir / "bin/sendmail", "#!/bin/sh\n" + script + "\n", 0755);
    }
  }
  util::testing::TempDir dir;
};

// The sendmail path has no envelope of its own: the program learns of carl only from the headers
// it is handed. The test therefore wants carl among the recipients and no Bcc in the mail that
// arrives.
TEST_F(SmtpIntegration, DeliversThroughSendmailWithBlindCopies) {
  auto srv = server({"--mode", "plain"});
  sendmailDir bin("");
  // Sends the program's mail to the recording server, so delivery is judged by the same record as
  // for the SMTP sender.
  util::testing::WriteFile(bin.dir / "home/.msmtprc",
                           "account default\nhost 127.0.0.1\nport " + std::to_string(srv->port()) +
                               "\nauth off\ntls off\nfrom halyard@example.com\n",
                           0600);
  util::testing::ScopedEnv home("HOME", (bin.dir / "home").c_str());
  // The test's directory comes first, so its sendmail wins over an installed one, while the system
  // directories stay reachable for tools that a script calls, such as cat.
  util::testing::ScopedEnv path("PATH", (bin.dir / "bin:/usr/bin:/bin").c_str());

  Message m = message();
  m.SetHeader("To", {"ann@example.com", "bob@example.com"});
  m.SetHeader("Bcc", {"carl@example.com"});
  auto s = newSendmailMailSender(NewDefaultMailMessageSendHelper(logger_, debug_));
  auto st = s->Send(Context::Background(), m);
  ASSERT_TRUE(st) << st.error().Message();
  auto mails = srv->events("data");
  ASSERT_EQ(mails.size(), 1u);
  // The program takes the recipients from the headers in its own order.
  EXPECT_THAT(mails[0]["rcpt_tos"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("ann@example.com", "bob@example.com", "carl@example.com"));
  std::string data = mails[0]["data"];
  auto parsed = internal::ParseMessage(data);
  ASSERT_TRUE(parsed);
  EXPECT_THAT(parsed->header["To"], ElementsAre("ann@example.com", "bob@example.com"));
  EXPECT_FALSE(parsed->header.contains("Bcc"));
  EXPECT_THAT(parsed->header["Subject"], ElementsAre("Report ready"));
}

// A program's failure must come back as its exit status, even when it quits without reading and
// the write of the mail breaks off first. The row that never ends uses exec, so the sleep replaces
// the shell and the kill hits the waiting process itself.
TEST_F(SmtpIntegration, SendmailFailuresAreReturned) {
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  } cases[] = {
      {"exits 1", "cat >/dev/null; exit 1", "exit status 1"},
      {"exits without reading", "exit 3", "exit status 3"},
      {"never ends", "exec sleep 30", "sendmail did not finish within 300ms and was killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sendmailDir bin(c.script);
    util::testing::ScopedEnv path("PATH", (bin.dir / "bin:/usr/bin:/bin").c_str());
    // A limit of 300 ms, which appears in the expected text of the last row; the other two scripts
    // have to end within it.
    auto s = newSendmailMailSender(NewDefaultMailMessageSendHelper(logger_, debug_), std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    // A large mail, so that a program that never reads fills the socket.
    Message m = message();
    // 4 << 20 is 4,194,304 bytes, so the write blocks unless the program reads.
    m.SetBody("text/plain", std::string(4 << 20, 'x'));
    auto st = s->Send(Context::Background(), m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Far below the 30 seconds of the sleep, so the sender must really have ended the program and
    // not waited it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace halyard::mailsender
