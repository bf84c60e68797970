/*
 * Tests the metadata loaders and their checks through the public functions, with the XML built by
 * small helpers rather than kept in fixture files. The parsing and NameID tests are tables of
 * cases that compare error texts and warnings exactly, the warnings being collected by a logger
 * placed in the Config. The getIDPMetadata tests cover the three sources: a temporary file, the
 * settings alone, and real HTTP on the loopback address. One of them waits out the real fetch
 * timeout, so a full run takes at least half a minute.
 */
#include "saml/sp/metadata.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "saml/sp/testing/keys.h"
#include "util/testing/fs.h"
#include "util/testing/net.h"
#include "util/testing/ports.h"

namespace halyard::saml::sp {
namespace {

using testing::SharedKeys;

const std::string kPost(kBindingHTTPPost);
const std::string kRedirect(kBindingHTTPRedirect);

// One IdP entity; attrs go on the EntityDescriptor, inner into the IdP
// descriptor after its signing key.
std::string entity(const std::string& id, const std::string& attrs = "", const std::string& inner = "",
                   bool key = true, const std::string& binding = kRedirect) {
  // The line breaks around the certificate are deliberate: they make the reader strip white space
  // before the body can equal certBody.
  std::string k = key ? "<md:KeyDescriptor use=\"signing\"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>\n" +
                            SharedKeys().certBody + "\n</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>"
                      : "";
  return "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
         "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" entityID=\"" +
         id + "\"" + attrs + "><md:IDPSSODescriptor protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">" +
         k + inner + "<md:SingleSignOnService Binding=\"" + binding + "\" Location=\"" + id +
         "/sso\"/></md:IDPSSODescriptor></md:EntityDescriptor>";
}

// Declares only the md prefix; each entity inside brings its own ds declaration. Passing a
// container as inner makes the nested case.
std::string container(const std::string& inner) {
  return "<md:EntitiesDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\">" + inner +
         "</md:EntitiesDescriptor>";
}

struct Captured {
  std::vector<std::string> warnings;
};

// The logger keeps a reference to got, so got must outlive the Config and every copy made of it,
// including the one validateExternalMetadata may make. Debug lines are dropped so that only
// warnings are compared.
Config withWarnings(Captured& got) {
  Config c;
  c.warnLogger = [&got](const std::string& l) { got.warnings.push_back(l); };
  c.debugLogger = [](const std::string&) {};
  return c;
}

TEST(IdPFromBytes, ParsesSelectsAndChecks) {
  // An entity with a service provider role only: it parses, then fails because it has no IdP
  // descriptor.
  const std::string sp =
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"http://sp\">"
      "<md:SPSSODescriptor/></md:EntityDescriptor>";
  // A non-empty wantErr marks a case that must fail; wantEntity and wantWarnings are then not
  // looked at.
  struct Case {
    std::string name;
    std::string xml;
    std::string entityID;  // IDP.EntityID
    bool post = false;
    std::string signingCertificate;
    std::string wantErr;
    std::string wantEntity;
    std::vector<std::string> wantWarnings;
  };
  // The container cases cover one, two and no entries, because a lone entry is accepted under any
  // configured ID while several need a match. The key cases cross a key in the metadata with a
  // certificate in the settings: either will do, both give a warning, neither is an error.
  const std::vector<Case> cases = {
      {"one entity", entity("http://a"), "", false, "", "", "http://a", {}},
      {"one entity in a container", container(entity("http://a")), "http://other", false, "", "", "http://a",
       {"Warning: The configured IdP EntityID SAML configuration is overridden by the specified metadata."}},
      {"the second of two by entity ID", container(entity("http://a") + entity("http://b")), "http://b", false, "", "",
       "http://b", {}},
      {"no entity of that ID", container(entity("http://a") + entity("http://b")), "http://c", false, "",
       "no entityID named 'http://c' was found", "", {}},
      {"no entries", container(""), "", false, "", "the metadata has no entries", "", {}},
      {"nested containers", container(container(entity("http://a"))), "", false, "",
       "recursive <EntitiesDescriptor> are not currently supported", "", {}},
      {"not an IdP", sp, "", false, "",
       "the entity ID 'http://sp' does not represent an Identity Provider, try a different metadata", "", {}},
      {"no POST endpoint", entity("http://a"), "", true, "",
       "no IdP SSO endpoints were found that support a POST binding", "", {}},
      {"POST endpoint", entity("http://a", "", "", true, kPost), "", true, "", "", "http://a", {}},
      {"certificate set and in the metadata", entity("http://a"), "", false, SharedKeys().certBody, "", "http://a",
       {"Warning: The configured IdP signing certificate is overridden by the specified metadata."}},
      {"no signing key anywhere", entity("http://a", "", "", false), "", false, "",
       "an IdP signing certificate is required and one was not present in the metadata nor one has been specified in "
       "the configuration",
       "", {}},
      {"no signing key, certificate set", entity("http://a", "", "", false), "", false, SharedKeys().certPEM, "",
       "http://a", {}},
      {"another root", "<a/>", "", false, "", "failed to parse metadata XML: expected element <EntitiesDescriptor> but have <a>",
       "", {}},
      {"malformed", "<md:EntityDescriptor", "", false, "",
       "failed to parse metadata XML: Couldn't find end of Start Tag EntityDescriptor line 1", "", {}},
      {"a DOCTYPE", "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + entity("http://a"), "", false, "",
       "failed to parse metadata XML: XML document type declarations are not allowed", "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured got;
    Config c = withWarnings(got);
    c.IDP.EntityID = tc.entityID;
    c.IDP.SingleSignOnPostBinding = tc.post;
    c.IDP.SigningCertificate = tc.signingCertificate;
    auto ed = idPFromBytes(c, tc.xml);
    // The whole message is compared, so the wording and the wrapping prefix are part of what is
    // tested.
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(ed.has_value());
      EXPECT_EQ(ed.error().Message(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(ed.has_value()) << ed.error().Message();
    EXPECT_EQ(ed->EntityID, tc.wantEntity);
    EXPECT_EQ(got.warnings, tc.wantWarnings);
  }
}

TEST(IdPFromBytes, ReadsTheModelAndMarshalsItBack) {
  Captured got;
  Config c = withWarnings(got);
  // The spaces around the NameID format are there to be trimmed; the expectation below has none.
  auto ed = idPFromBytes(
      c, entity("http://a", " validUntil=\"2125-01-02T03:04:05Z\"",
                "<md:NameIDFormat> urn:oasis:names:tc:SAML:2.0:nameid-format:transient </md:NameIDFormat>"));
  ASSERT_TRUE(ed.has_value()) << ed.error().Message();
  // The sizes are asserted, not merely expected, because the lines after them index into the
  // lists.
  ASSERT_EQ(ed->IDPSSODescriptors.size(), 1u);
  const IDPSSODescriptor& d = ed->IDPSSODescriptors[0];
  ASSERT_EQ(d.KeyDescriptors.size(), 1u);
  EXPECT_EQ(d.KeyDescriptors[0].Use, "signing");
  EXPECT_EQ(d.KeyDescriptors[0].Certificates, std::vector<std::string>{SharedKeys().certBody});
  EXPECT_EQ(d.NameIDFormats, std::vector<std::string>{"urn:oasis:names:tc:SAML:2.0:nameid-format:transient"});
  ASSERT_EQ(d.SingleSignOnServices.size(), 1u);
  EXPECT_EQ(d.SingleSignOnServices[0].Location, "http://a/sso");

  // Reading the marshalled text back with the same parser shows that the writer loses none of the
  // compared fields and that its output still passes validation.
  auto again = idPFromBytes(c, MarshalEntityDescriptor(*ed));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->ValidUntil, ed->ValidUntil);
  EXPECT_EQ(again->IDPSSODescriptors[0].KeyDescriptors[0].Certificates, d.KeyDescriptors[0].Certificates);
  EXPECT_EQ(again->IDPSSODescriptors[0].NameIDFormats, d.NameIDFormats);

  // Without a validUntil attribute the loader has to supply the far-future time.
  auto forever = idPFromBytes(c, entity("http://a"));
  ASSERT_TRUE(forever.has_value());
  EXPECT_EQ(forever->ValidUntil, FarFuture());
}

TEST(VerifyNameIDFormats, AcceptsTheWantedTheUnspecifiedOrSilence) {
  const std::string unspecified(kNameIDFormatUnspecified);
  const std::string transient = "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";
  const std::string persistent = "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";
  // Names the short form from the setting, not the expanded one, and ends with the line break the
  // code adds.
  const std::string kWarn =
      "Warning: The IdP does not specify 'persistent' as requested by Halyard but it can return an 'unspecified' "
      "format. You may need to change your configuration.\n";
  struct Case {
    std::string wanted;
    std::vector<std::vector<std::string>> descriptors;
    std::string wantErr;
    std::vector<std::string> wantWarnings;
  };
  // An inner {} is one descriptor that lists no formats, whereas an outer {} is no descriptors at
  // all; both count as silence. In the sixth case one of two is silent, which is not enough, so
  // the "transient" of the other decides and the check fails.
  const std::vector<Case> cases = {
      {"persistent", {{persistent}}, "", {}},
      {"persistent", {{unspecified}}, "", {kWarn}},
      {"persistent", {{transient}}, "no IDPs were found that support NameIDFormat " + persistent, {}},
      {"persistent", {{}}, "", {}},
      {"persistent", {}, "", {}},
      {"persistent", {{}, {transient}}, "no IDPs were found that support NameIDFormat " + persistent, {}},
      {"persistent", {{transient}, {persistent}}, "", {}},
      {"", {{transient}}, "", {}},
      {"unspecified", {{transient}}, "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.wanted + " of " + std::to_string(tc.descriptors.size()));
    Captured got;
    Config c = withWarnings(got);
    EntityDescriptor ed;
    // Filled by position: keys, endpoints, then formats. Reordering the fields of IDPSSODescriptor
    // would put the formats in the wrong place.
    for (const auto& formats : tc.descriptors) ed.IDPSSODescriptors.push_back({{}, {}, formats});
    Status st = verifyNameIDFormats(c, ed, tc.wanted);
    // Success is mapped to an empty text, so one comparison serves both outcomes.
    EXPECT_EQ(st.has_value() ? "" : st.error().Message(), tc.wantErr);
    EXPECT_EQ(got.warnings, tc.wantWarnings);
  }
}

// The file itself is valid and loads without error; it is the expiry check after loading that
// refuses the 2001 date.
TEST(GetIDPMetadata, LoadsFromFileAndRefusesExpiredMetadata) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "old.xml", entity("http://a", " validUntil=\"2001-01-01T00:00:00Z\""));
  Captured got;
  Config c = withWarnings(got);
  c.IDP.MetadataPath = dir / "old.xml";
  // A new factory is made on each pass, so the second refusal comes from a fresh load and not from
  // held state.
  for (int use = 0; use < 2; use++) {
    idpFactory f(c);
    auto ed = f.getIDPMetadata();
    ASSERT_FALSE(ed.has_value());
    EXPECT_EQ(ed.error().Message(), "the IdP metadata has expired");
  }
  // The factory refers to c rather than copying it, and a new one is made here, so changing the
  // setting is enough to point it at another file.
  c.IDP.MetadataPath = dir / "missing.xml";
  auto missing = idpFactory(c).getIDPMetadata();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "could not load IdP metadata from file: open " + dir / "missing.xml" + ": no such file or directory");
}

TEST(GetIDPMetadata, BuildsFromTheSettingsAlone) {
  Captured got;
  Config c = withWarnings(got);
  c.IDP.EntityID = "http://idp";
  c.IDP.SingleSignOnServiceURL = "https://idp/sso";
  c.IDP.SingleSignOnPostBinding = true;
  // The PEM text goes in and the bare base64 body is expected out, so the loader must convert the
  // setting and not just pass it along.
  c.IDP.SigningCertificate = SharedKeys().certPEM;
  c.SP.NameIDFormat = "persistent";
  auto ed = idpFactory(c).getIDPMetadata();
  ASSERT_TRUE(ed.has_value()) << ed.error().Message();
  EXPECT_EQ(ed->ValidUntil, FarFuture());
  const IDPSSODescriptor& d = ed->IDPSSODescriptors.at(0);
  EXPECT_EQ(d.SingleSignOnServices.at(0).Binding, kPost);
  EXPECT_EQ(d.SingleSignOnServices.at(0).Location, "https://idp/sso");
  EXPECT_EQ(d.NameIDFormats, std::vector<std::string>{"urn:oasis:names:tc:SAML:2.0:nameid-format:persistent"});
  EXPECT_EQ(d.KeyDescriptors.at(0).Certificates.at(0), SharedKeys().certBody);

  // A setting that does not yield a certificate is reported as a file name, quoted in the error.
  c.IDP.SigningCertificate = SharedKeys().certCRLF;
  auto bad = idpFactory(c).getIDPMetadata();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "the file '" + SharedKeys().certCRLF + "' does not appear to be a valid certificate file");
}

// A plain HTTP server over a folder, stopped with the test.
class FileServer {
 public:
  explicit FileServer(const std::string& dir) : port_(util::testing::FreeLoopbackPort()) {
    pid_ = ::fork();
    // The child must never return into the test program: it either becomes the Python server or
    // leaves with _exit, which skips the parent's exit handlers.
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      ::execl("/usr/bin/python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1", "--directory",
              dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Probes by trying to listen on the port itself; once that fails, the server holds it. Up to
    // 100 tries 50 ms apart give it about five seconds, after which the constructor returns anyway
    // and the test's own fetch shows the failure.
    for (int i = 0; i < 100; i++) {
      int fd = util::testing::ListenLoopback(port_);
      if (fd < 0) break;  // taken: the server is up
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Waits for the child after the signal, so no zombie process is left behind.
  ~FileServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_;
  pid_t pid_;
};

TEST(GetIDPMetadata, FetchesFromAURL) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "idp.xml", entity("http://a"));
  FileServer server(dir.path());
  Captured got;
  Config c = withWarnings(got);
  c.IDP.MetadataURL = server.URL("/idp.xml");
  // This file is never written. The test passes only if the URL takes precedence over the path.
  c.IDP.MetadataPath = dir / "ignored.xml";
  auto ed = idpFactory(c).getIDPMetadata();
  ASSERT_TRUE(ed.has_value()) << ed.error().Message();
  EXPECT_EQ(ed->EntityID, "http://a");

  c.IDP.MetadataURL = server.URL("/missing.xml");
  auto missing = idpFactory(c).getIDPMetadata();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "loading the metadata returned a HTTP status 404");

  // The bracket of the IPv6 address is never closed, so parsing fails before a request is made.
  c.IDP.MetadataURL = "http://[::1";
  auto unparsed = idpFactory(c).getIDPMetadata();
  ASSERT_FALSE(unparsed.has_value());
  // Only the start of the message is compared, as the rest is the URL parser's own wording; rfind
  // with position 0 is a prefix test.
  EXPECT_EQ(unparsed.error().Message().rfind("could not parse IdP metadata url: ", 0), 0u) << unparsed.error().Message();
}

// A host that sends a head and then nothing: the fetch ends at its own
// limit rather than holding the login for ever.
TEST(GetIDPMetadata, GivesUpOnAStalledBodyAfterThirtySeconds) {
  int listener = util::testing::ListenLoopback();
  ASSERT_GE(listener, 0);
  const int port = util::testing::LocalPort(listener);
  int conn = -1;
  // Serves one connection and then ends without closing it. Closing would end the body early and
  // give a different failure from a stall.
  std::thread host([&] {
    conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)::read(conn, buf, sizeof buf);
    // Promises 1000 bytes of body and sends 20, so the client has a valid 200 response and must
    // wait for the rest.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<md:EntityDescriptor";
    (void)::write(conn, head.data(), head.size());
  });
  Captured got;
  Config c = withWarnings(got);
  c.IDP.MetadataURL = "http://127.0.0.1:" + std::to_string(port) + "/metadata";
  const auto began = std::chrono::steady_clock::now();
  auto ed = idpFactory(c).getIDPMetadata();
  const auto took = std::chrono::steady_clock::now() - began;
  // conn is written by the thread, so it may be read and closed only after the join.
  host.join();
  ::close(conn);
  ::close(listener);
  ASSERT_FALSE(ed.has_value());
  // This prefix shows that the limit struck while reading the body, not while sending the request.
  EXPECT_EQ(ed.error().Message().rfind("could not load IdP metadata from response: ", 0), 0u) << ed.error().Message();
  // The bounds sit around the 30 second limit: one second of slack below for timer rounding, ten
  // above for a slow machine. Changing kMetadataFetchTimeout means changing these.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace halyard::saml::sp
