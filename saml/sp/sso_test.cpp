/*
 * Drives the three login endpoints in-process through HandleSSO and, over HTTP, a test identity
 * provider that answers with real SAML responses. The fixture builds a fresh Config per test,
 * publishes the SP metadata to the file the provider is pointed at, and only then lets a test log
 * in. From there a test starts a login, takes the provider's base64 response out of its HTML form
 * and posts it to the consumer path. What the SP decided comes back in an Outcome filled by the
 * two handlers, while status, headers and body land in a Recorder. Derived fixtures repeat this
 * with an encryption or a signing key.
 */
#include "saml/sp/sso.h"

#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "saml/sp/testing/idp.h"
#include "saml/sp/testing/keys.h"
#include "util/encoding.h"
#include "util/http_header.h"
#include "util/testing/fs.h"
#include "util/url.h"

namespace halyard::saml::sp {
namespace {

// Keeps a response in memory under HTTP's commit rule: a status of 0 means nothing was sent yet,
// and the first status set is final.
class Recorder final : public project::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    // A header set after the status is dropped, so a test sees just those that were set in time.
    if (status == 0) headers.Set(name, std::string(value));
  }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  io::IOResult Write(std::string_view p) override {
    // Writing a body without a status commits 200, and later WriteHeader calls then change
    // nothing.
    if (status == 0) status = 200;
    body.append(p);
    return {p.size(), std::nullopt};
  }
  int status = 0;
  util::Header headers;
  std::string body;
};

// Tells which handler ran: attributes is engaged only by the assertion handler, action and error
// are filled by the error handler. All stay empty when neither is called, as for a login start
// that succeeds.
struct Outcome {
  std::optional<Attributes> attributes;
  std::string relayState;
  std::string action;
  std::string error;
};

// Gives the first value of the parameter. Malformed text, a missing name and an empty value all
// yield "", so a test can't tell them apart.
std::string queryValue(const std::string& text, const std::string& name) {
  auto q = util::ParseQuery(text);
  if (!q || !q->contains(name) || q->at(name).empty()) return "";
  return q->at(name)[0];
}

// Matches only when the value attribute follows the name attribute directly, separated by one
// space. The name goes into the pattern unescaped, and the value is returned as it stands in the
// HTML, with no entities decoded.
std::string formValue(const std::string& html, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) return "";
  return m[1];
}

// A rewrite of a login, hostile or signed another way, and the SP's error
// for it (empty: accepted).
struct HostileCase {
  std::string variant;
  // Compared as a prefix of the error, so a case can stop before the part that differs from run to
  // run, such as an ID.
  std::string wantError;
  bool allowSHA1 = false;
};

class SSOTest : public ::testing::Test {
 protected:
  // Sent as the Host of each request, and the entity ID and consumer URL that the tests expect are
  // built on it. No listener is needed there, since serve calls HandleSSO directly.
  static constexpr const char* kHost = "127.0.0.1:9999";

  void ExpectHostileOutcomes(const std::vector<HostileCase>& cases);

  // One IdP for each kind of SP: it reads the SP metadata once, and every
  // test of that kind serves the same.
  struct Shared {
    // Declared before idp because the provider's metadata path is built from it; being destroyed
    // in reverse order, the directory also outlives the provider.
    util::testing::TempDir dir;
    testing::TestIdP idp{"file://" + dir / "sp.xml"};
  };
  enum class Kind { kPlain, kEncrypting, kSigning };
  // Made on first use: each IdP costs two key pairs and a Python start, and
  // a test process runs one kind.
  static Shared& shared(Kind kind) {
    // Indexed by the value of Kind, so the array must grow with that enum. Being static, a
    // provider lives on across the tests of the process.
    static std::unique_ptr<Shared> kinds[3];
    auto& s = kinds[static_cast<int>(kind)];
    if (!s) s = std::make_unique<Shared>();
    return *s;
  }
  // Read by SetUp, which runs on the finished object, so an override in a derived fixture decides
  // both the provider and the keys.
  virtual Kind kind() const { return Kind::kPlain; }

  void SetUp() override {
    Shared& s = shared(kind());
    dir_ = &s.dir;
    idp_ = &s.idp;
    if (kind() == Kind::kEncrypting) {
      cfg_.SP.EncryptionKey = testing::SharedKeys().rsaPKCS8;
      cfg_.SP.EncryptionCertificate = testing::SharedKeys().certPEM;
    } else if (kind() == Kind::kSigning) {
      // The POST binding makes the login start answer with an HTML form instead of a redirect; a
      // test that wants the redirect switches this off again.
      cfg_.IDP.SingleSignOnPostBinding = true;
      cfg_.SP.SigningKey = testing::SharedKeys().rsaPKCS1;
      cfg_.SP.SigningCertificate = testing::SharedKeys().certPEM;
      cfg_.SP.RequestSigningMethod = "sha256";
    }
    cfg_.IDP.MetadataURL = idp_->URL("/metadata");
    cfg_.SP.BaseURLPath = "/__login__";
    cfg_.SP.ACSURLPath = "/saml/acs";
    cfg_.SP.MetadataURLPath = "/saml";
    cfg_.SP.RelayStateQueryParam = "url";
    // A new cache for each test keeps the open request IDs of one test out of the next, which
    // matters to the tests that compare getIds() exactly.
    cfg_.ids = std::make_shared<IdCache>();
    cfg_.warnLogger = [](const std::string&) {};
    cfg_.debugLogger = [](const std::string&) {};
    ASSERT_TRUE(cfg_.ValidateSettings().has_value());
    // The metadata comes from the endpoint under test and has to be on disk before the first
    // login, because the provider learns about the SP from that file. A failed assertion here
    // keeps the test body from running.
    Recorder md = serve("GET", "/__login__/saml?view=1");
    ASSERT_EQ(md.status, 200) << md.body;
    util::testing::WriteFile(*dir_ / "sp.xml", md.body);
  }

  // Runs one request to its end and returns what was written. An empty body leaves r.Body unset.
  // Without out, the handlers' results go to a local that is thrown away, so a caller interested
  // in the error must pass one.
  Recorder serve(const std::string& method, const std::string& target, const std::string& body = "",
                 Outcome* out = nullptr) {
    auth::authcontext::Request r;
    r.Method = method;
    r.Target = target;
    r.Host = kHost;
    if (!body.empty()) r.Body = body;
    Recorder w;
    Outcome ignored;
    Outcome& o = out != nullptr ? *out : ignored;
    HandleSSO(
        cfg_, w, r,
        [&o](project::ResponseWriter&, const auth::authcontext::Request&, const Attributes& a, const std::string& s) {
          o.attributes = a;
          o.relayState = s;
        },
        [&o](project::ResponseWriter&, const auth::authcontext::Request&, const std::string& action, const Error& e) {
          o.action = action;
          o.error = e.Message();
        });
    return w;
  }

  // Starts a login with a relay state and returns the IdP's base64 response.
  std::string loginAtIdP(const std::string& relay = "/connect/") {
    // Plays the browser by following the redirect itself. This works only with the redirect
    // binding, as the POST binding answers 200 with a form and no Location.
    Recorder start = serve("GET", "/__login__?url=" + util::QueryEscape(relay));
    EXPECT_EQ(start.status, 301) << start.body;
    std::string location = start.headers.Get("Location");
    httpclient::Request req;
    req.URL = location;
    auto resp = httpclient::Do(req);
    EXPECT_TRUE(resp.has_value());
    if (!resp) return "";
    auto html = httpclient::ReadAll((*resp)->Body());
    EXPECT_EQ((*resp)->Status, 200) << html.value_or("");
    return formValue(html.value_or(""), "SAMLResponse");
  }

  // Sends no RelayState, so a caller's state that still turns up in the Outcome was found through
  // the response and the SP's own cache. The escaping is needed because base64 may contain "+",
  // which form decoding turns into a space.
  Outcome post(const std::string& response) {
    Outcome o;
    serve("POST", "/__login__/saml/acs", "SAMLResponse=" + util::QueryEscape(response), &o);
    return o;
  }

  // The IdP's unsolicited response for the SP.
  std::string unsolicited() {
    // No login is started at the SP first, so the response names no request ID and the cache holds
    // none for it.
    httpclient::Request req;
    req.URL = idp_->URL("/initiate");
    auto resp = httpclient::Do(req);
    EXPECT_TRUE(resp.has_value());
    if (!resp) return "";
    return formValue(httpclient::ReadAll((*resp)->Body()).value_or(""), "SAMLResponse");
  }

  // Both pointers refer to the static Shared of this kind and are not owned by the test.
  util::testing::TempDir* dir_ = nullptr;
  testing::TestIdP* idp_ = nullptr;
  Config cfg_;
};

class EncryptingSSOTest : public SSOTest {
 protected:
  Kind kind() const override { return Kind::kEncrypting; }
};

class SigningSSOTest : public SSOTest {
 protected:
  Kind kind() const override { return Kind::kSigning; }
};

TEST_F(SSOTest, ServesMetadataInlineOrAsADownload) {
  Recorder inline_ = serve("GET", "/__login__/saml/?view=1");
  EXPECT_EQ(inline_.status, 200);
  EXPECT_EQ(inline_.headers.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(inline_.headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(inline_.headers.Get("Content-Length"), std::to_string(inline_.body.size()));
  // rfind with position 0 looks only at the start of the string, so a result of 0 means the body
  // begins with this text.
  EXPECT_EQ(inline_.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<md:EntityDescriptor", 0), 0u);
  EXPECT_NE(inline_.body.find("entityID=\"http://127.0.0.1:9999/__login__/saml\""), std::string::npos);
  EXPECT_NE(inline_.body.find("Location=\"http://127.0.0.1:9999/__login__/saml/acs\" index=\"1\""), std::string::npos);
  // The plain SP has neither a signing nor an encryption key, hence no key may be published.
  EXPECT_EQ(inline_.body.find("KeyDescriptor"), std::string::npos);

  Recorder download = serve("GET", "/__login__/saml");
  EXPECT_EQ(download.headers.Get("Content-Type"), "application/samlmetadata+xml; charset=utf-8");
  EXPECT_EQ(download.headers.Get("Content-Disposition"), "attachment; filename=\"kelbrook-metadata.xml\"");
}

TEST_F(SSOTest, RoutesByPathAndMethod) {
  struct Case {
    std::string method, target;
    int wantStatus;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"GET", "/__login__/saml/acs", 405, "405 method not allowed"},
      {"POST", "/__login__", 405, "405 method not allowed"},
      {"POST", "/__login__/saml", 405, "405 method not allowed"},
      {"GET", "/__login__/other", 404, "404 page not found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Recorder w = serve(tc.method, tc.target);
    EXPECT_EQ(w.status, tc.wantStatus);
    EXPECT_EQ(w.body, tc.wantBody);
  }
  // A trailing slash still reaches the login start, which answers with its redirect.
  Recorder slash = serve("GET", "/__login__/");
  EXPECT_EQ(slash.status, 301);
}

TEST_F(SSOTest, StartsALoginWithTheRequestIDAsRelayState) {
  Outcome o;
  Recorder start = serve("GET", "/__login__?url=/connect/", "", &o);
  ASSERT_EQ(start.status, 301) << o.action << ": " << o.error;
  auto location = util::ParseURL(start.headers.Get("Location"));
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->Scheme + "://" + location->Host + location->Path, idp_->URL("/sso/redirect"));
  EXPECT_FALSE(queryValue(location->RawQuery, "SAMLRequest").empty());
  EXPECT_TRUE(queryValue(location->RawQuery, "Signature").empty());
  // The provider gets the request ID, "id-" and 40 hex digits, and not the caller's "/connect/".
  // The ID must also be the cache's single entry, since the answer is matched against it later.
  std::string relay = queryValue(location->RawQuery, "RelayState");
  EXPECT_TRUE(std::regex_match(relay, std::regex("id-[0-9a-f]{40}"))) << relay;
  EXPECT_EQ(cfg_.ids->getIds(), std::vector<std::string>{relay});
}

TEST_F(SSOTest, AcceptsTheIdPsResponseOnceWithTheCallersState) {
  std::string response = loginAtIdP("/connect/");
  ASSERT_FALSE(response.empty());
  Outcome ok = post(response);
  ASSERT_TRUE(ok.attributes.has_value()) << ok.action << ": " << ok.error;
  EXPECT_EQ(ok.relayState, "/connect/");
  EXPECT_EQ(ok.attributes->at("NameID"), std::vector<std::string>{"alice@example.org"});
  // Accepting the response uses up its request ID. That is why the second post below fails as an
  // answer to an unknown request, before any complaint about a reused assertion.
  EXPECT_TRUE(cfg_.ids->getIds().empty());

  Outcome again = post(response);
  EXPECT_FALSE(again.attributes.has_value());
  EXPECT_EQ(again.action, "read assertion from SAML response");
  EXPECT_EQ(again.error.rfind("the response answers the unknown request \"id-", 0), 0u) << again.error;
}

// Each rewrite of a fresh login is posted to the SP. The cases come in
// more than one test: under the sanitizers all of them in one took a
// minute.
void SSOTest::ExpectHostileOutcomes(const std::vector<HostileCase>& cases) {
  const std::string kAction = "read assertion from SAML response";
  // The logins go one at a time through the SP; the rewrites, a Python
  // start and a few signatures each, run side by side.
  std::vector<std::future<std::string>> rewrites;
  for (const HostileCase& tc : cases) {
    // The init-capture calls loginAtIdP on this thread while the lambda is being made; only
    // Hostile runs on the new one. Moving the login into the body would let several threads use
    // cfg_ and its cache at once.
    rewrites.push_back(std::async(std::launch::async, [this, variant = tc.variant, response = loginAtIdP()] {
      return idp_->Hostile(variant, response);
    }));
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const HostileCase& tc = cases[i];
    SCOPED_TRACE(tc.variant);
    // Results are taken in the order of the cases, whichever rewrite finishes first. If an
    // assertion returns early, the remaining futures still wait for their threads on destruction,
    // so the captured this stays valid.
    std::string hostile = rewrites[i].get();
    ASSERT_FALSE(hostile.empty());
    // Assigned for every case, so that a case allowing SHA-1 does not loosen the ones after it.
    cfg_.IDP.AllowSHA1Signatures = tc.allowSHA1;
    Outcome o = post(hostile);
    if (tc.wantError.empty()) {
      EXPECT_TRUE(o.attributes.has_value()) << o.action << ": " << o.error;
      continue;
    }
    EXPECT_FALSE(o.attributes.has_value());
    EXPECT_EQ(o.action, kAction);
    EXPECT_EQ(o.error.rfind(tc.wantError, 0), 0u) << o.error;
  }
}

// Honest responses signed either way beside the forgeries: a signature of
// the assertion or of the response around it is enough, one that does not
// cover the assertion consumed is not.
TEST_F(SSOTest, AcceptsEitherSignatureOverTheAssertionAndRefusesForgeries) {
  const std::string kSHA1 =
      "the signature uses SHA-1 (http://www.w3.org/2000/09/xmldsig#rsa-sha1), which is refused unless "
      "SAML.AllowSHA1Signatures is on";
  // The sha1 rewrite appears twice: refused under the default setting, then accepted with
  // allowSHA1 on, which shows that the setting alone makes the difference.
  ExpectHostileOutcomes({
      {"resigned", ""},
      {"assertion-signed", ""},
      {"response-signed", ""},
      {"sha1", kSHA1},
      {"sha1", "", true},
      {"wrap-before", "the response holds 2 assertions, not one"},
      {"wrap-after", "the response holds 2 assertions, not one"},
      {"wrap-extensions", "response holds the ID"},
      {"dup-id", "response holds the ID"},
      {"unsigned", "neither the response nor the assertion is signed by the identity provider"},
      {"other-key", "the signature could not be verified with the identity provider's keys"},
      {"changed-nameid", "the signature could not be verified with the identity provider's keys"},
      {"comment-nameid", "response contains XML comments or processing instructions"},
  });
}

// The expected audience is the SP's entity ID, which is the URL of its metadata path. The
// destination and recipient texts stop at "is not", leaving out the rest of the message.
TEST_F(SSOTest, RefusesResponsesForOthersOutOfTimeOrWithDocumentTypes) {
  ExpectHostileOutcomes({
      {"audience", "the assertion is not meant for \"http://127.0.0.1:9999/__login__/saml\""},
      {"destination", "the response's destination \"http://elsewhere/acs\" is not"},
      {"recipient", "the recipient \"http://elsewhere/acs\" is not"},
      {"expired", "the subject confirmation has expired"},
      {"not-yet-valid", "the assertion is not yet valid"},
      {"unknown-request", "the response answers the unknown request \"id-0000000000000000000000000000000000000000\""},
      {"doctype-external", "XML document type declarations are not allowed"},
      {"doctype-nested", "XML document type declarations are not allowed"},
  });
}

TEST_F(SSOTest, AdmitsUnsolicitedResponsesOnceAndOnlyWhenTheIdPMayStart) {
  std::string response = unsolicited();
  ASSERT_FALSE(response.empty());

  // The same response is posted under both settings. Its acceptance afterwards shows that a
  // refusal does not mark the assertion as used.
  cfg_.SSOInitiation = "sp";
  Outcome refused = post(response);
  EXPECT_EQ(refused.error, "the response answers the unknown request \"\"");

  cfg_.SSOInitiation = "";
  Outcome ok = post(response);
  ASSERT_TRUE(ok.attributes.has_value()) << ok.action << ": " << ok.error;
  EXPECT_EQ(ok.relayState, "");

  // With no request ID to use up, the replay is caught by the assertion itself, unlike the second
  // post of a response to a login the SP started.
  Outcome replay = post(response);
  EXPECT_EQ(replay.action, "read assertion from SAML response");
  EXPECT_EQ(replay.error, "assertion has already been used");
}

TEST_F(SSOTest, IdPInitiatedOnlyRedirectsTheStartAndRefusesAnswers) {
  // The login has to come before the switch to "idp", because afterwards the start sends no
  // request that could be answered.
  std::string answer = loginAtIdP();
  cfg_.SSOInitiation = "idp";
  Recorder start = serve("GET", "/__login__?url=/x");
  EXPECT_EQ(start.status, 301);
  // An exact match, so the redirect carries no query at all: neither a SAMLRequest nor the
  // caller's url.
  EXPECT_EQ(start.headers.Get("Location"), idp_->URL("/sso/redirect"));
  Outcome o = post(answer);
  EXPECT_EQ(o.error.rfind("the response answers the unknown request \"id-", 0), 0u) << o.error;
}

TEST_F(SSOTest, ReportsAnUnreachableIdP) {
  cfg_.IDP.MetadataURL = "http://127.0.0.1:1/metadata";
  Outcome o;
  Recorder start = serve("GET", "/__login__", "", &o);
  EXPECT_EQ(o.action, "determine IdP metadata");
  // Only the prefix is compared, as the rest is the HTTP client's own text.
  EXPECT_EQ(o.error.rfind("request to retrieve IdP metadata failed: ", 0), 0u) << o.error;
  Recorder md = serve("GET", "/__login__/saml");
  EXPECT_EQ(md.status, 500);
  EXPECT_EQ(md.body, "Unable to obtain metadata");
}

TEST_F(SSOTest, RefusesLoginsPastTheCacheBound) {
  // The 2 bounds the open requests: two starts succeed and the third is refused. The size check at
  // the end shows that the refusal neither evicts an older login nor adds a new one.
  cfg_.ids = std::make_shared<IdCache>(CacheConfig{std::chrono::minutes(15), 2});
  for (int i = 0; i < 2; i++) EXPECT_EQ(serve("GET", "/__login__").status, 301);
  Outcome o;
  serve("GET", "/__login__", "", &o);
  EXPECT_EQ(o.action, "log in");
  EXPECT_EQ(o.error, "too many open authentication requests");
  EXPECT_EQ(cfg_.ids->getIds().size(), 2u);
}

TEST_F(SigningSSOTest, SendsSignedRequestsByPost) {
  Recorder md = serve("GET", "/__login__/saml?view=1");
  EXPECT_NE(md.body.find("AuthnRequestsSigned=\"true\""), std::string::npos);
  EXPECT_NE(md.body.find("<md:KeyDescriptor use=\"signing\">"), std::string::npos);
  EXPECT_EQ(md.body.find("<md:KeyDescriptor use=\"encryption\">"), std::string::npos);

  Recorder start = serve("GET", "/__login__?url=/signed/");
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(start.headers.Get("Content-Type"), "text/html");
  std::smatch action;
  ASSERT_TRUE(std::regex_search(start.body, action, std::regex("action=\"([^\"]*)\"")));
  EXPECT_EQ(action[1], idp_->URL("/sso/post"));
  const std::string relay = formValue(start.body, "RelayState");
  EXPECT_TRUE(std::regex_match(relay, std::regex("id-[0-9a-f]{40}"))) << relay;
  const std::string request = formValue(start.body, "SAMLRequest");
  auto xml = util::Base64Decode(request);
  ASSERT_TRUE(xml.has_value());
  // The relay state in the form equals the ID inside the signed request, so the answer can be
  // traced back to this login.
  EXPECT_NE(xml->find("ID=\"" + relay + "\""), std::string::npos) << *xml;
  EXPECT_NE(xml->find("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"), std::string::npos) << *xml;

  // The test submits the form in the browser's place. The relay state needs no escaping, being
  // made of letters, digits and a hyphen.
  httpclient::Request req;
  req.Method = "POST";
  req.URL = idp_->URL("/sso/post");
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Body = "SAMLRequest=" + util::QueryEscape(request) + "&RelayState=" + relay;
  auto resp = httpclient::Do(req);
  ASSERT_TRUE(resp.has_value());
  auto html = httpclient::ReadAll((*resp)->Body());
  Outcome ok = post(formValue(html.value_or(""), "SAMLResponse"));
  ASSERT_TRUE(ok.attributes.has_value()) << ok.action << ": " << ok.error << " " << html.value_or("");
  EXPECT_EQ(ok.relayState, "/signed/");
}

TEST_F(SigningSSOTest, SignsRedirectRequestsInTheQuery) {
  // Keeps the signing key but returns to the redirect binding, where the signature travels as the
  // SigAlg and Signature parameters instead of inside the XML.
  cfg_.IDP.SingleSignOnPostBinding = false;
  Recorder start = serve("GET", "/__login__");
  ASSERT_EQ(start.status, 301);
  auto location = util::ParseURL(start.headers.Get("Location"));
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(queryValue(location->RawQuery, "SigAlg"), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
  EXPECT_FALSE(queryValue(location->RawQuery, "Signature").empty());
  EXPECT_TRUE(std::regex_match(queryValue(location->RawQuery, "RelayState"), std::regex("id-[0-9a-f]{40}")));
}

TEST_F(EncryptingSSOTest, PublishesItsKeyAndDecryptsTheAssertion) {
  Recorder md = serve("GET", "/__login__/saml?view=1");
  EXPECT_NE(md.body.find("<md:KeyDescriptor use=\"encryption\">"), std::string::npos);
  EXPECT_EQ(md.body.find("<md:KeyDescriptor use=\"signing\">"), std::string::npos);
  EXPECT_NE(md.body.find("http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p"), std::string::npos);

  std::string response = loginAtIdP("/enc/");
  auto xml = util::Base64Decode(response);
  ASSERT_TRUE(xml.has_value());
  // Makes sure the provider really encrypted the assertion; otherwise the login could succeed
  // without any decryption.
  EXPECT_NE(xml->find("EncryptedAssertion"), std::string::npos);
  Outcome ok = post(response);
  ASSERT_TRUE(ok.attributes.has_value()) << ok.action << ": " << ok.error;
  EXPECT_EQ(ok.relayState, "/enc/");
  EXPECT_EQ(ok.attributes->at("NameID"), std::vector<std::string>{"alice@example.org"});
}

// The signature inside the encrypted assertion is checked once it is
// decrypted.
TEST_F(EncryptingSSOTest, AcceptsAnEncryptedAssertionThatAloneIsSigned) {
  // The outer braces form the list and the inner ones its single case, whose empty error means
  // that the response must be accepted.
  ExpectHostileOutcomes({{"assertion-signed", ""}});
}

}  // namespace
}  // namespace halyard::saml::sp
