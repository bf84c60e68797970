/*
 * Drives the user creation endpoint through a test server: JSON requests go into a service built
 * over a store, an authentication provider and a mail sender, and the tests compare the reply's
 * status and numeric error code with what the store and the mails then hold. The fixture sets a
 * baseline configuration, which tests adjust before they start the service and send requests. A
 * header with a stored user's id picks the caller; without it the request is anonymous. The race
 * test at the end skips HTTP and calls the endpoint object from forked processes.
 */
#include "api/users/v1/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "api/apicontext/apicontext.h"
#include "api/apitypes/paging.h"
#include "api/router/testing/endpoint_fixture.h"
#include "api/router/testing/json_reply.h"
#include "api/users/v1/mail_testing.h"
#include "api/users/v1/provider_testing.h"
#include "api/users/v1/user_dto.h"
#include "auth/privileges.h"
#include "auth/providers/baseprovider/baseprovider.h"
#include "auth/providers/password/password.h"
#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "store/audit.h"
#include "store/temp_passwords.h"
#include "store/testing/identity_test_fixture.h"
#include "tasks/manager.h"
#include "util/encoding.h"
#include "util/io.h"
#include "util/nlohmann_json.h"
#include "util/password_hash.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::api::users::v1 {
namespace {

using router::testing::Reply;
using store::testing::ValueOf;
using ::testing::HasSubstr;
using ::testing::Not;

class nullWriter final : public project::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  // Reports all bytes as written, so the login code meets neither a short write nor an error. The
  // login test looks at the LoginResult and not at the response.
  io::IOResult Write(std::string_view p) override { return {p.size(), std::nullopt}; }
};

using answer = router::testing::JsonReply;
using router::testing::ParseJsonReply;

class CreateUserTest : public router::testing::EndpointTest {
 protected:
  // The base class comes first, so that the settings below go on top of what it prepares.
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->Server.Address = "https://halyard.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    // 4 is the lowest cost bcrypt allows, which keeps the hashing in these tests quick.
    cfg_->Password.BcryptCost = 4;
    cfg_->Password.MinimumScore = 0;
    // With self-registration off, an anonymous request is refused as soon as the store holds a
    // user. The race test turns it on for one round.
    cfg_->Password.SelfRegistration = false;
    // Each test gets a new key. The pull test seals its tickets with this crypter and sets a
    // second one against it.
    cfg_->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
  }

  // The API service over provider; a configured mail double unless msf is given.
  void Serve(std::shared_ptr<auth::authcontext::AuthProvider> provider,
             std::shared_ptr<const mailsender::MailSenderFactory> msf = nullptr) {
    router::RouteServices services;
    services.cstore = store_;
    services.taskManager = ::halyard::tasks::NewManager();
    services.provider = std::move(provider);
    services.brandingService = branding::NewService();
    // The test body shares mail_ with the service, so it can count and read the mails after a
    // request.
    services.msf = msf ? msf : mail_;
    // Some tests call Serve again with another provider; the requests that follow are meant for
    // the provider given last.
    EndpointTest::Serve(services);
  }
  void ServePassword(std::shared_ptr<const mailsender::MailSenderFactory> msf = nullptr) {
    auto p = auth::providers::password::NewAuthProvider(store_,
                                                        std::make_shared<auth::authcontext::PostLoginEnforcerSlice>());
    // Guards the dereference below. On failure it leaves this helper before a service is started.
    ASSERT_TRUE(p);
    Serve(*p, std::move(msf));
  }

  answer Post(const nlohmann::json& body, int64_t caller = 0) { return send("POST", body.dump(), caller); }
  answer Put(const std::string& ticket, int64_t caller) {
    return send("PUT", nlohmann::json{{"temp_ticket", ticket}}.dump(), caller);
  }
  answer send(const std::string& method, const std::string& body, int64_t caller) {
    std::vector<std::string> headers;
    // Caller 0 means anonymous: no header is sent at all, rather than one holding 0.
    if (caller != 0) headers.push_back("X-Test-User: " + std::to_string(caller));
    return ParseJsonReply(server_->Do(method, "/__api__/v1/users", body, headers));
  }

  // Goes from the guid in a reply to the stored record, which shows what the reply leaves out,
  // such as the password hash.
  store::UserRecord Stored(const std::string& guid) {
    return ValueOf(store::GetUserByGuid(*store_, ValueOf(store::GUIDFromString(guid))));
  }

  static nlohmann::json person(const std::string& name) {
    return {{"username", name},
            {"first_name", "Ann"},
            {"last_name", "Lee"},
            {"email", name + "@example.com"},
            {"password", "correct horse battery staple"}};
  }

  std::shared_ptr<factory> mail_ = std::make_shared<factory>();
};

// An empty store lets an anonymous caller in and overrides the requested role: "viewer" becomes a
// confirmed administrator. That creation ends the special case, so the second anonymous request
// gets the ordinary refusal, 90.
TEST_P(CreateUserTest, TheFirstAnonymousRequestMakesAConfirmedAdministratorAndTheNextIsRefused) {
  cfg_->Server.AllowConfirmedUsers = true;
  ServePassword();
  // The first user cannot put off choosing a password to a mailed link. The refusal must also
  // leave the store empty, or the next request would no longer count as the first.
  nlohmann::json mustSet = person("ann");
  mustSet.erase("password");
  mustSet["user_must_set_password"] = true;
  answer generated = Post(mustSet);
  EXPECT_EQ(generated.code, 41) << generated.error;

  nlohmann::json first = person("ann");
  first["user_role"] = "viewer";
  answer a = Post(first);
  ASSERT_EQ(a.status, 200) << a.json.dump();
  EXPECT_EQ(a.json["user_role"], "administrator");
  EXPECT_EQ(a.json["confirmed"], true);
  EXPECT_EQ(a.json["username"], "ann");
  EXPECT_FALSE(a.json.contains("password"));
  store::UserRecord ann = Stored(a.json["guid"]);
  EXPECT_TRUE(util::CompareHashAndPassword(ann.PasswordHash, "correct horse battery staple").value_or(false));
  // The body names no provider key, so one is generated: "p" and 16 hexadecimal digits.
  EXPECT_THAT(ann.ProviderKey.String(), ::testing::MatchesRegex("p[0-9a-f]{16}"));
  EXPECT_TRUE(mail_->sender->sent.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_user'"), 1);

  answer second = Post(person("bob"));
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.code, 90);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
}

// Each case changes one member of an accepted body, or the caller, so the code returned points to
// a single check. The two users are stored beforehand; on an empty store the anonymous case would
// create an administrator instead.
TEST_P(CreateUserTest, PasswordProviderPushRefusals) {
  store::UserRecord admin = Confirmed("admin", "administrator");
  store::UserRecord viewer = Confirmed("vera", "viewer");
  ServePassword();
  // Works on a copy, so base stays the same for all cases.
  auto with = [](nlohmann::json j, const nlohmann::json& changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) j[it.key()] = it.value();
    return j;
  };
  nlohmann::json base = person("carl");
  // An empty message means that the text is not compared. Code 25 is shared by four cases, and
  // those four give a message to tell them apart. A blank address counts as missing (128), while
  // text that is not exactly one address is malformed (264). The taken name is that of the viewer
  // stored above.
  const struct {
    std::string name;
    nlohmann::json body;
    int64_t caller;
    int status, code;
    std::string message;
  } cases[] = {
      {"anonymous while self-registration is off", base, 0, 400, 90, ""},
      {"viewer caller", base, viewer.Id, 403, 22, ""},
      {"confirmed while disallowed", with(base, {{"__confirmed", true}}), admin.Id, 400, 25,
       "Creating confirmed users is disallowed"},
      {"blank address", with(base, {{"email", "  \t "}}), admin.Id, 400, 128, ""},
      {"two addresses", with(base, {{"email", "a@example.com, b@example.com"}}), admin.Id, 400, 264, ""},
      {"no domain", with(base, {{"email", "carl@"}}), admin.Id, 400, 264, ""},
      {"CR LF in the address", with(base, {{"email", "carl@example.com\r\nBcc: eve@example.com"}}), admin.Id, 400,
       264, ""},
      {"role in capitals", with(base, {{"user_role", "Administrator"}}), admin.Id, 400, 25, "Unrecognized auth role."},
      {"own provider key", with(base, {{"external_id", "x-1"}}), admin.Id, 400, 46, ""},
      {"short password", with(base, {{"password", "abcde"}}), admin.Id, 400, 6, ""},
      {"password over 72 bytes", with(base, {{"password", std::string(73, 'k')}}), admin.Id, 400, 25,
       "The password must be at most 72 bytes."},
      {"password with a mailed link", with(base, {{"user_must_set_password", true}}), admin.Id, 400, 25,
       "A password must not be present if the user will define a password"},
      {"taken name", with(base, {{"username", "vera"}}), admin.Id, 409, 8, ""},
      {"prohibited name", with(base, {{"username", "Settings"}}), admin.Id, 400, 107, ""},
      {"a number for a name", with(base, {{"username", 7}}), admin.Id, 400, 121, ""},
  };
  for (const auto& c : cases) {
    answer a = Post(c.body, c.caller);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(a.error, c.message) << c.name;
    }
  }
  // Still the administrator and the viewer, so no refused request left a record behind. The count
  // has to come before the accepted request below.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);
  // The limit is inclusive: 72 bytes pass and 73 were refused above. bcrypt takes no more than 72
  // bytes of a password into account.
  answer longest = Post(with(base, {{"password", std::string(72, 'k')}}), admin.Id);
  EXPECT_EQ(longest.status, 200) << longest.error;
}

// One administrator creates three users. The count of sent mails goes 1, 1, 2, because the user
// who is confirmed from the start gets none.
TEST_P(CreateUserTest, AdministratorsMakeUsersThatConfirmByMailOrAreConfirmedAlready) {
  store::UserRecord admin = Confirmed("admin", "administrator");
  cfg_->Server.AllowConfirmedUsers = true;
  ServePassword();

  nlohmann::json dora = person("dora");
  // Spaces around the address are trimmed before it is checked and stored.
  dora["email"] = "  dora@example.com ";
  dora["user_role"] = "publisher";
  answer a = Post(dora, admin.Id);
  ASSERT_EQ(a.status, 200) << a.json.dump();
  EXPECT_EQ(a.json["email"], "dora@example.com");
  EXPECT_EQ(a.json["user_role"], "publisher");
  EXPECT_EQ(a.json["confirmed"], false);
  ASSERT_EQ(mail_->sender->sent.size(), 1u);
  EXPECT_EQ(mail_->sender->triggers.at(0), "user.confirmation");

  nlohmann::json eve = person("eve");
  // A user created as confirmed needs no mail, and the address format is then not enforced. For an
  // unconfirmed user, malformed text gives 264.
  eve["email"] = "not an address";
  eve["__confirmed"] = true;
  answer b = Post(eve, admin.Id);
  ASSERT_EQ(b.status, 200) << b.json.dump();
  EXPECT_EQ(b.json["confirmed"], true);
  // No role was asked for, so the default applies.
  EXPECT_EQ(b.json["user_role"], "viewer");
  EXPECT_EQ(mail_->sender->sent.size(), 1u);

  nlohmann::json fay = person("fay");
  fay.erase("password");
  fay["user_must_set_password"] = true;
  answer c = Post(fay, admin.Id);
  ASSERT_EQ(c.status, 200) << c.json.dump();
  // There is no hash until the user picks a password through the mailed link.
  EXPECT_TRUE(Stored(c.json["guid"]).PasswordHash.empty());
  // An "=" is written as =3D in the mail, so the link decodes to passwordreset=1&user=fay&utoken=
  // and the token.
  ASSERT_EQ(mail_->sender->sent.size(), 2u);
  // The body is quoted-printable.
  EXPECT_THAT(mail_->sender->sent.at(1).body, HasSubstr("passwordreset=3D1&user=3Dfay&utoken="));

  // The audit entry names the administrator as actor and the new user.
  int64_t n = -1;
  ASSERT_TRUE(store_->Get(n, store_->Rebind("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_user' AND user_id = ?"),
                          admin.Id));
  // One entry each for dora, eve and fay.
  EXPECT_EQ(n, 3);
}

// The limit includes the caller's own role: a publisher may create a publisher, but an
// administrator is refused with 23. Publishers need the AddUsers privilege for this, so it is
// granted before the requests.
TEST_P(CreateUserTest, PublishersAllowedToAddUsersGiveNoMoreThanTheirOwnRole) {
  ASSERT_TRUE(auth::RoleGrantPrivilege(auth::authroles::AuthRolePublisher, auth::AuthPrivilege::AddUsers));
  store::UserRecord pat = Confirmed("pat", "publisher");
  ServePassword();
  nlohmann::json body = person("gil");
  body["user_role"] = "publisher";
  EXPECT_EQ(Post(body, pat.Id).status, 200);
  body = person("hal");
  body["user_role"] = "administrator";
  EXPECT_EQ(Post(body, pat.Id).code, 23);
}

// The provider decides where the key comes from. pam derives it from the username and refuses a
// given one (46); saml demands one (12 without it). proxy derives it too, until a unique id header
// is configured; then a key must be given (129 without it) and is stored in Base64.
TEST_P(CreateUserTest, ProviderKeysAreDerivedCheckedOrEncodedByProvider) {
  store::UserRecord admin = Confirmed("admin", "administrator");
  // Starts a service over a new fake provider, creates ula and returns the error code with the
  // stored key. Success is code 0; on a refusal the key is empty.
  auto push = [&](const std::string& provider, const nlohmann::json& extra) {
    Serve(std::make_shared<fakeProvider>(provider, false));
    nlohmann::json body{{"username", "ula"}, {"email", "ula@example.com"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    answer a = Post(body, admin.Id);
    std::string key;
    if (a.status == 200) {
      store::UserRecord u = Stored(a.json["guid"]);
      key = u.ProviderKey.String();
      EXPECT_TRUE(u.Confirmed) << provider;
      // The same name is used in each call. Were the user left in place, the next call would be
      // refused as a taken name.
      EXPECT_TRUE(store::RemoveUserById(*store_, u.Id));
    }
    return std::pair{a.code, key};
  };
  EXPECT_EQ(push("pam", {}), std::pair(0, std::string("_pam_u_ula")));
  EXPECT_EQ(push("pam", {{"external_id", "x"}}).first, 46);
  EXPECT_EQ(push("proxy", {}), std::pair(0, std::string("_proxied_u_ula")));
  EXPECT_EQ(push("saml", {}).first, 12);
  EXPECT_EQ(push("saml", {{"unique_id", "u-9"}}), std::pair(0, std::string("u-9")));
  // From here on proxy needs a given key. external_id wins over unique_id, so the first request
  // stores "ext" as "ZXh0" and ignores "uniq"; the second falls back to "uniq".
  cfg_->ProxyAuth.UniqueIdHeader = "X-Unique";
  EXPECT_EQ(push("proxy", {{"external_id", "ext"}, {"unique_id", "uniq"}}),
            std::pair(0, util::Base64Encode("ext")));
  EXPECT_EQ(push("proxy", {{"unique_id", "uniq"}}), std::pair(0, util::Base64Encode("uniq")));
  EXPECT_EQ(push("proxy", {}).first, 129);
}

// The second argument of fakeProvider says whether it has a directory search. Without one the
// endpoint takes pushes and answers a pull with 119; with one it takes pulls and answers a push
// with 120.
TEST_P(CreateUserTest, ModesFollowTheProvidersDirectorySearch) {
  store::UserRecord admin = Confirmed("admin", "administrator");
  auto local = std::make_shared<fakeProvider>("saml", false);
  Serve(local);
  EXPECT_EQ(Put("x", admin.Id).code, 119);
  EXPECT_EQ(Post(person("ivy")).code, 24);
  // The running service holds this same provider object, so the change shows in the next request
  // without another Serve.
  local->hasValidator = false;
  answer none = Post(person("ivy"), admin.Id);
  EXPECT_EQ(none.code, 132);
  EXPECT_EQ(none.error, "The authentication provider saml does not support users.");

  Serve(std::make_shared<fakeProvider>("ldap", true));
  EXPECT_EQ(Post(person("ivy"), admin.Id).code, 120);
}

TEST_P(CreateUserTest, PullModeTakesTheUserFromATicketSealedWithTheServerKey) {
  store::UserRecord admin = Confirmed("admin", "administrator");
  Serve(std::make_shared<fakeProvider>("ldap", true));
  TicketDTO t{"jodie", "Jo", "Park", "jo@example.com", "viewer", "ldap-jo", "uid=jo,dc=example"};
  std::string ticket = ValueOf(apitypes::SecureSerialize(*cfg_->Crypter(), t));

  // Stands for a server with a key of its own. Its ticket is well formed but cannot be opened
  // here, so it is refused with 127, like a damaged one.
  auto foreign = keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  TicketDTO boss = t;
  boss.UserRole = "administrator";
  std::string damaged = ticket;
  // Swaps one character in the middle and keeps the length. An 'A' becomes 'B' and anything else
  // becomes 'A', so the text is sure to differ.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  // A missing ticket (12) is told apart from one that does not open (127). The last ticket opens
  // correctly, yet its role is still checked: even for an administrator, a ticket cannot bring in
  // another administrator (23).
  const struct {
    std::string name, ticket;
    int64_t caller;
    int code;
  } refused[] = {
      {"anonymous", ticket, 0, 24},
      {"empty ticket", "", admin.Id, 12},
      {"damaged", damaged, admin.Id, 127},
      {"truncated", ticket.substr(0, 20), admin.Id, 127},
      {"another server's key", ValueOf(apitypes::SecureSerialize(*foreign, t)), admin.Id, 127},
      {"role above the default", ValueOf(apitypes::SecureSerialize(*cfg_->Crypter(), boss)), admin.Id, 23},
  };
  for (const auto& c : refused) EXPECT_EQ(Put(c.ticket, c.caller).code, c.code) << c.name;
  EXPECT_EQ(Put("", admin.Id).error, "The request needs a temp_ticket.");

  // The anonymous attempt with this same ticket was refused above and did not use it up.
  answer a = Put(ticket, admin.Id);
  ASSERT_EQ(a.status, 200) << a.json.dump();
  store::UserRecord jo = Stored(a.json["guid"]);
  EXPECT_EQ(jo.ProviderKey.String(), "ldap-jo");
  EXPECT_EQ(jo.DN.String, "uid=jo,dc=example");
  EXPECT_TRUE(jo.Confirmed);
  // Sent again, the ticket is refused with the code of a taken name and not as unreadable (127):
  // it still opens, but the user now exists.
  EXPECT_EQ(Put(ticket, admin.Id).code, 8);
}

// The mail goes through a real SMTP server; a name with a line break and
// letters outside ASCII stays inside the one To header.
TEST_P(CreateUserTest, TheConfirmationMailReachesARealServerAndItsTemporaryPasswordLogsIn) {
  store::UserRecord admin = Confirmed("admin", "administrator");
  // Has to run before the configuration is filled in, since its port goes into the settings.
  mailServer server;
  cfg_->Server.EmailProvider = config::EmailProviderType("SMTP");
  cfg_->SMTP.Host = "127.0.0.1";
  cfg_->SMTP.Port = config::PortNumber(server.port());
  ASSERT_TRUE(cfg_->SMTP.StartTLS.UnmarshalText("never"));
  // The mail settings must be complete before the factory is built and the service starts.
  config::SetConfig(cfg_);
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto msf = mailsender::NewMailSenderFactory(store_, nullptr, logger, std::make_shared<zqlog::DebugLogger>(logger, 17));
  ServePassword(msf);

  nlohmann::json body = person("zoe");
  // Copied raw into the To header, the line break would end it and start a Bcc header.
  body["first_name"] = "Zoë\r\nBcc: eve@example.com";
  body["last_name"] = "Ångström";
  answer a = Post(body, admin.Id);
  ASSERT_EQ(a.status, 200) << a.json.dump();
  std::vector<std::string> mails = waitForMails(server);
  ASSERT_EQ(mails.size(), 1u);
  const std::string& mail = mails[0];
  EXPECT_THAT(mail, HasSubstr("Subject: [Orvane Halyard] Your new Orvane Halyard account"));
  EXPECT_THAT(mail, HasSubstr("<zoe@example.com>"));
  // If the name had split the header, a line would begin with Bcc: and the second address would
  // stand at a line's end. The two checks look for one each.
  EXPECT_THAT(mail, Not(HasSubstr("\nBcc:")));
  EXPECT_THAT(mail, Not(HasSubstr("eve@example.com\r\n")));
  // Quoted-printable breaks long lines and rewrites "=", so the token can be cut out only after
  // decoding.
  std::string joined = unquotePrintable(mail);
  size_t at = joined.find("utoken=");
  ASSERT_NE(at, std::string::npos);
  // Skips the 7 characters of "utoken=" and takes the 32 of the token.
  std::string token = joined.substr(at + 7, 32);
  store::UserRecord zoe = Stored(a.json["guid"]);
  // The store keeps temporary passwords as hashes, so the mailed token is compared with the hash
  // and not looked up as text.
  std::vector<std::string> hashes = ValueOf(store::ListValidTempPasswords(*store_, zoe.Id));
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_TRUE(util::CompareHashAndPassword(hashes[0], token).value_or(false));

  // The mailed temporary password logs the user in and confirms the account.
  auto provider = auth::providers::password::NewAuthProvider(
      store_, std::make_shared<auth::authcontext::PostLoginEnforcerSlice>());
  ASSERT_TRUE(provider);
  auth::authcontext::Request login;
  login.Method = "POST";
  login.Target = "/__login__";
  login.Host = "halyard.example.com";
  login.Body = nlohmann::json{{"username", "zoe"}, {"password", token}}.dump();
  nullWriter w;
  auth::authcontext::LoginResult result;
  Status s = (*provider)->HandleLogin(w, login, result);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(result.AuthUserId, zoe.Id);
  // Read again from the store, because zoe was loaded before the login and still holds the old
  // state.
  EXPECT_TRUE(ValueOf(store::GetUserRecord(*store_, zoe.Id)).Confirmed);
}

// Hands out a string as a request body, in pieces no larger than the caller's buffer. For 5 bytes
// and a buffer of 4, the reads give 4 bytes, then 1, then ErrEOF.
class stringReader final : public io::Reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  io::IOResult Read(std::span<char> buf) override {
    // The end is reported by a read of its own, never together with the last bytes. An empty
    // string gives ErrEOF at once.
    if (pos_ >= s_.size()) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// An anonymous creation in a process of its own with its own connections:
// it reports once Setup and Authorize have judged the server, waits for go,
// then runs Handle. The exit status is the API error code (0 for success).
pid_t raceChild(const std::function<std::shared_ptr<store::Store>()>& open, const std::string& name, int ready,
                int go) {
  pid_t pid = ::fork();
  // The parent leaves here. The code below runs in the child and ends in _exit on each path, so
  // the child neither returns into the test runner nor flushes output buffers copied from the
  // parent.
  if (pid != 0) return pid;
  // Opened after the fork, because a connection made before it would be shared by both processes.
  auto db = open();
  if (!db) ::_exit(250);
  auto provider =
      auth::providers::password::NewAuthProvider(db, std::make_shared<auth::authcontext::PostLoginEnforcerSlice>());
  if (!provider) ::_exit(251);
  auto endpoint =
      NewCreateFactory(branding::NewService(), db, *provider, std::make_shared<factory>(), kCreatePush)();
  apicontext::RequestParts parts;
  parts.Request.Method = "POST";
  parts.Request.RequestURI = "/__api__/v1/users";
  std::string body = nlohmann::json{{"username", name},
                                    {"email", name + "@example.com"},
                                    {"password", "correct horse battery staple"}}
                         .dump();
  parts.ContentLength = static_cast<int64_t>(body.size());
  parts.Body = std::make_shared<stringReader>(body);
  // No router runs here, so the contexts it would supply are built by hand: the request, an empty
  // set of path values, no auth cookie and no XSRF failure.
  Context ctx = apicontext::NewRequestContext(Context(), parts);
  ctx = apicontext::NewPathValueContext(ctx, {});
  ctx = apicontext::NewXSRFFailureContext(apicontext::NewHasAuthCookie(ctx, false), false);
  // An exit status keeps 8 bits, so an uncapped 264 would arrive as 8, which is another error's
  // code. The cap at 249 also leaves 250 to 252 to mark failures of the child's own preparation.
  auto code = [](const Error& e) { return std::min(store::testing::ApiCode(e), 249); };
  if (Status st = endpoint->Setup(ctx); !st) ::_exit(code(st.error()));
  if (Status st = endpoint->Authorize(); !st) ::_exit(code(st.error()));
  char c = 'r';
  // The byte written tells the parent that Authorize has passed; the read then blocks until the
  // parent lets the child go on.
  if (::write(ready, &c, 1) != 1 || ::read(go, &c, 1) != 1) ::_exit(252);
  ApiResult r = endpoint->Handle();
  ::_exit(r.Err ? code(*r.Err) : 0);
}

// Two processes that both found the server empty store one after the other:
// the later one is judged as on a server with users.
TEST_P(CreateUserTest, TwoProcessesRacingForTheFirstAdministratorMakeOnlyOne) {
  // With self-registration off, the later process must get 90. With it on, its user is created
  // too, but not as a confirmed administrator.
  for (bool selfRegistration : {false, true}) {
    SCOPED_TRACE(selfRegistration ? "self-registration on" : "self-registration off");
    // The first round leaves a user behind, and the second must start from an empty store as well.
    ASSERT_TRUE(store_->Exec("DELETE FROM users"));
    cfg_->Password.SelfRegistration = selfRegistration;
    cfg_->Password.BcryptCost = 6;
    // Comes before the forks, since each child works on the parent's memory as it stood when it
    // was forked.
    config::SetConfig(cfg_);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    // Passed on uncalled, so that OpenStore runs inside each child.
    auto open = [this] { return OpenStore(); };
    pid_t a = raceChild(open, "ann", ready[1], go[0]);
    pid_t b = raceChild(open, "bob", ready[1], go[0]);
    char c;
    // The count reaches 2 once both children have passed Authorize. Neither has been let into
    // Handle by then, so both judged an empty store.
    int judged = 0;
    while (judged < 2 && ::read(ready[0], &c, 1) == 1) judged++;
    EXPECT_EQ(judged, 2) << "both must pass Authorize on the empty server";
    // Two bytes release both children, as each reads one.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    std::vector<int> codes;
    for (pid_t pid : {a, b}) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      codes.push_back(WEXITSTATUS(status));
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    // Either process may win, so the codes are sorted: one success and one refusal read {0, 90}
    // whoever came first.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (selfRegistration ? std::vector<int>{0, 0} : std::vector<int>{0, 90}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE user_role = 'administrator' AND confirmed = " +
                    std::string(IsPostgres() ? "true" : "1")),
              1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), selfRegistration ? 2 : 1);
  }
}

HALYARD_INSTANTIATE_BACKENDS(CreateUserTest);

}  // namespace
}  // namespace halyard::api::users::v1
