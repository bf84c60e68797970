/*
 * Runs the settings checks, the certificate resolver, the private key loader and the name mappings
 * on key and certificate files from SharedKeys. The larger tests are tables whose rows each work
 * on a fresh Config or setting, so one row cannot affect the next. Captured collects the logger
 * lines, and warnings and error messages are compared whole, so a reworded message needs the same
 * change here.
 */
#include "saml/sp/config.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saml/sp/testing/keys.h"
#include "util/testing/fs.h"

namespace halyard::saml::sp {
namespace {

using testing::SharedKeys;

struct Captured {
  std::vector<std::string> warnings;
  std::vector<std::string> debug;
};

// The lambdas keep a reference to got, so it has to outlive the returned Config and its copies.
Config withLoggers(Config c, Captured& got) {
  c.warnLogger = [&got](const std::string& l) { got.warnings.push_back(l); };
  c.debugLogger = [&got](const std::string& l) { got.debug.push_back(l); };
  return c;
}

// The smallest settings that pass without metadata: clearing any of the three fields is refused
// below.
Config configOnlyIdP() {
  Config c;
  c.IDP.EntityID = "http://idp.test/metadata";
  c.IDP.SingleSignOnServiceURL = "https://idp.test/sso";
  c.IDP.SigningCertificate = SharedKeys().certPEM;
  return c;
}

// Calls validateSettings, which loads no metadata, so the metadata URL and path in the rows need
// not exist.
TEST(ValidateSettings, ChecksInOrderWithTheirWarnings) {
  const auto& k = SharedKeys();
  // A certificate body names no file, so for the IdP it is accepted with this warning.
  const std::string kMissingCert =
      "Warning: An IdP certificate file for assertion signatures was not found, please verify your configuration.";
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string wantErr;  // empty: valid
    // Compared in failing rows too; an empty list means that no warning may appear.
    std::vector<std::string> wantWarnings;
  };
  // For the SP, a key without its certificate is refused, and so is the reverse. A valid row can
  // still warn, when a setting is overridden or unused.
  const std::vector<Case> cases = {
      {"settings alone with a certificate file", [](Config&) {}, "", {}},
      {"no entity ID", [](Config& c) { c.IDP.EntityID.clear(); },
       "using SAML without specifying a metadata requires an entity ID for the Identity Provider", {}},
      {"no SSO URL", [](Config& c) { c.IDP.SingleSignOnServiceURL.clear(); },
       "using SAML without specifying a metadata requires a Single Sign-On Service URL for the Identity Provider", {}},
      {"SSO URL of another scheme", [](Config& c) { c.IDP.SingleSignOnServiceURL = "ftp://idp.test/sso"; },
       "the specified IdP Single Sign-On Service is not a valid URL", {}},
      {"no IdP certificate", [](Config& c) { c.IDP.SigningCertificate.clear(); },
       "using SAML without specifying a metadata requires a signing certificate for the Identity Provider", {}},
      {"IdP certificate as a body", [&](Config& c) { c.IDP.SigningCertificate = k.certBody; }, "", {kMissingCert}},
      {"IdP certificate with CRLF lines", [&](Config& c) { c.IDP.SigningCertificate = k.certCRLF; },
       "the file '" + k.certCRLF + "' does not appear to be a valid certificate file", {}},
      {"metadata URL and path",
       [](Config& c) {
         // The URL wins over the path; the entity ID, SSO URL and certificate are still set but
         // bring no warning.
         c.IDP.MetadataURL = "http://idp.test/md";
         c.IDP.MetadataPath = "/etc/idp.xml";
       },
       "",
       {"Warning: The SAML metadata file '/etc/idp.xml' is overridden by the specified metadata URL "
        "'http://idp.test/md'."}},
      {"signing key without a certificate", [&](Config& c) { c.SP.SigningKey = k.rsaPKCS1; },
       "using signed SAML authentication requests requires a certificate for the Identity Provider", {}},
      {"encryption key without a certificate", [&](Config& c) { c.SP.EncryptionKey = k.rsaPKCS8; },
       "using encrypted SAML responses requires a certificate for the Identity Provider", {}},
      {"both keys",
       [&](Config& c) {
         // EncryptionCertificate is needed because an encryption key alone is refused, as the row
         // above shows. SigningKey is then the spare one.
         c.SP.EncryptionKey = k.rsaPKCS8;
         c.SP.SigningKey = k.rsaPKCS1;
         c.SP.EncryptionCertificate = k.certPEM;
       },
       "",
       {"Warning: A SP private key file for signed request was set but will not be used, instead the encryption key "
        "will be also used for signing."}},
      {"EC key", [&](Config& c) { c.SP.SigningKey = k.ecPKCS8; }, "failed to find a RSA private key in " + k.ecPKCS8,
       {}},
      {"encryption certificate without a key", [&](Config& c) { c.SP.EncryptionCertificate = k.certPEM; },
       "using encrypted SAML responses requires a private key for decrypting the response", {}},
      {"both certificates",
       [&](Config& c) {
         c.SP.EncryptionKey = k.rsaPKCS8;
         c.SP.EncryptionCertificate = k.certPEM;
         c.SP.SigningCertificate = k.certPEM;
       },
       "",
       {"Warning: A SP certificate file for signed request was set but will not be used, instead the encryption "
        "certificate will be also used for signing."}},
      {"signing certificate without a key", [&](Config& c) { c.SP.SigningCertificate = k.certPEM; },
       "using signed SAML authentication requests requires a private key for creating the signature", {}},
      {"signing method with a certificate body",
       [&](Config& c) {
         // The SP is stricter than the IdP here: with a method set, a body that names no file is
         // an error although key and certificate are both filled in. The warning is still logged.
         c.SP.SigningKey = k.rsaPKCS1;
         c.SP.SigningCertificate = k.certBody;
         c.SP.RequestSigningMethod = "sha256";
       },
       "using signed SAML authentication requests requires a certificate for the Identity Provider and a private key "
       "for signing",
       {"Warning: A SP certificate file for signed authentication requests was not found, please verify your "
        "configuration."}},
      {"signing files without a method",
       [&](Config& c) {
         // A full pair passes, but without RequestSigningMethod requests go unsigned, hence the
         // warning. The next row adds the method and is silent.
         c.SP.SigningKey = k.rsaPKCS1;
         c.SP.SigningCertificate = k.certPEM;
       },
       "",
       {"Warning: A SP certificate and private key files for signed requests were set but will not be used, a "
        "signature method was not defined."}},
      {"signing files with a method",
       [&](Config& c) {
         c.SP.SigningKey = k.rsaPKCS1;
         c.SP.SigningCertificate = k.certPEM;
         c.SP.RequestSigningMethod = "sha256";
       },
       "",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured got;
    Config c = withLoggers(configOnlyIdP(), got);
    tc.edit(c);
    Status st = c.validateSettings();
    if (tc.wantErr.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // Leaves the whole test on a mismatch, since error() has no meaning on a Status that
      // succeeded.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), tc.wantErr);
    }
    EXPECT_EQ(got.warnings, tc.wantWarnings);
  }
}

TEST(ValidateSettings, ResolvedCertificatesBecomeTheirBodies) {
  const auto& k = SharedKeys();
  Captured got;
  Config c = withLoggers(configOnlyIdP(), got);
  c.SP.SigningKey = k.rsaPKCS1;
  c.SP.SigningCertificate = k.certPEM;
  c.SP.RequestSigningMethod = "sha256";
  // Changes c itself: both file names give way to base64 bodies, and certificateFound keeps the
  // fact that they came from files.
  ASSERT_TRUE(c.ValidateSettings().has_value());
  EXPECT_EQ(c.IDP.SigningCertificate, k.certBody);
  EXPECT_TRUE(c.IDP.certificateFound);
  EXPECT_EQ(c.SP.SigningCertificate, k.certBody);
  EXPECT_TRUE(c.SP.certificateFound);

  auto info = c.getEncryptionInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  ASSERT_NE(info->Key, nullptr);
  ASSERT_NE(info->Certificate, nullptr);
  EXPECT_EQ(info->Certificate->CommonName(), "sp.test");
  EXPECT_EQ(got.debug.back(), "Found a SAML signing key");
}

// The found flag and the error are separate answers: found says that something exists under the
// name, not that it is usable. This tells a setting that names no file, perhaps a body, from a
// file with bad contents.
TEST(ResolveCertificate, AcceptsOnlyExactMarkersOnLineFeedLines) {
  const auto& k = SharedKeys();
  util::testing::TempDir dir;
  const std::string pem = util::testing::ReadFile(k.certPEM);
  // Blank lines after the end marker are tolerated, while a single one before the begin marker is
  // refused.
  util::testing::WriteFile(dir / "trailing.pem", pem + "\n\n");
  util::testing::WriteFile(dir / "leading-blank.pem", "\n" + pem);
  util::testing::WriteFile(dir / "key.pem", util::testing::ReadFile(k.rsaPKCS8));
  // A directory exists but cannot be read as a file, so it gives the read error with found set.
  std::filesystem::create_directory(dir / "adir");
  struct Case {
    std::string setting;
    bool wantFound;
    std::string wantErr;
    std::string wantSetting;
  };
  const std::vector<Case> cases = {
      {"", false, "", ""},
      {dir / "missing.pem", false, "certificate file '" + dir / "missing.pem" + "' was not found", dir / "missing.pem"},
      {k.certPEM, true, "", k.certBody},
      {dir / "trailing.pem", true, "", k.certBody},
      {dir / "leading-blank.pem", true,
       "the file '" + dir / "leading-blank.pem" + "' does not appear to be a valid certificate file",
       dir / "leading-blank.pem"},
      {k.certCRLF, true, "the file '" + k.certCRLF + "' does not appear to be a valid certificate file", k.certCRLF},
      {dir / "key.pem", true, "the file '" + dir / "key.pem" + "' does not appear to be a valid certificate file",
       dir / "key.pem"},
      {dir / "adir", true,
       "unexpected error trying to read certificate file " + dir / "adir" + ": read " + dir / "adir" +
           ": is a directory",
       dir / "adir"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.setting);
    // A copy, because resolveCertificate rewrites its argument; comparing it afterwards shows that
    // a failure leaves the setting unchanged.
    std::string setting = tc.setting;
    auto [found, st] = resolveCertificate(setting);
    EXPECT_EQ(found, tc.wantFound);
    EXPECT_EQ(st.has_value() ? "" : st.error().Message(), tc.wantErr);
    EXPECT_EQ(setting, tc.wantSetting);
  }
}

TEST(GetPrivateKey, TakesRSAKeysInEitherForm) {
  const auto& k = SharedKeys();
  util::testing::TempDir dir;
  // A certificate file gets the RSA message, the text without PEM markers the one that does not
  // mention RSA.
  util::testing::WriteFile(dir / "cert.pem", util::testing::ReadFile(k.certPEM));
  util::testing::WriteFile(dir / "garbage.pem", "not a key\n");
  struct Case {
    std::string encryptionKey, signingKey;
    std::string wantErr;
    bool wantKey, wantFromSigning;
  };
  // With both keys set the encryption key wins, so the flag is false. With neither, the call
  // succeeds and holds a null key.
  const std::vector<Case> cases = {
      {"", "", "", false, false},
      {k.rsaPKCS8, "", "", true, false},
      {"", k.rsaPKCS1, "", true, true},
      {k.rsaPKCS8, k.rsaPKCS1, "", true, false},
      {"", k.ecPKCS8, "failed to find a RSA private key in " + k.ecPKCS8, false, false},
      {dir / "cert.pem", "", "failed to find a RSA private key in " + dir / "cert.pem", false, false},
      {dir / "garbage.pem", "", "failed to find a private key in " + dir / "garbage.pem", false, false},
      {dir / "missing.pem", "", "open " + dir / "missing.pem" + ": no such file or directory", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.encryptionKey + " / " + tc.signingKey);
    Config c;
    c.SP.EncryptionKey = tc.encryptionKey;
    c.SP.SigningKey = tc.signingKey;
    auto got = c.getPrivateKey();
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->first != nullptr, tc.wantKey);
    EXPECT_EQ(got->second, tc.wantFromSigning);
  }
}

// The flag differs for the empty name: the NameID format gives the unspecified identifier with
// false, the signing method an empty one with true. Callers cannot take false from AsNameIDFormat
// alone as a sign of an unknown name.
TEST(Kinds, MapNamesToIdentifiers) {
  EXPECT_EQ(AsNameIDFormat(""), std::make_pair(std::string(kNameIDFormatUnspecified), false));
  EXPECT_EQ(AsNameIDFormat("emailaddress"),
            std::make_pair(std::string("urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress"), true));
  // Matching is exact, so the mixed-case spelling inside the identifier is not accepted as a name.
  EXPECT_EQ(AsNameIDFormat("emailAddress"), std::make_pair(std::string(), false));
  EXPECT_EQ(AsSigningMethod(""), std::make_pair(std::string(), true));
  EXPECT_EQ(AsSigningMethod("sha512"),
            std::make_pair(std::string("http://www.w3.org/2001/04/xmldsig-more#rsa-sha512"), true));
  EXPECT_EQ(AsSigningMethod("md5"), std::make_pair(std::string(), false));
  EXPECT_TRUE(CanIDPInitiate("") && CanSPInitiate(""));
  EXPECT_TRUE(CanIDPInitiate("idp") && !CanSPInitiate("idp"));
  EXPECT_TRUE(!CanIDPInitiate("sp") && CanSPInitiate("sp"));
  // An unknown value allows neither side, while the empty one allows both.
  EXPECT_TRUE(!CanIDPInitiate("IdP") && !CanSPInitiate("IdP"));
}

}  // namespace
}  // namespace halyard::saml::sp
