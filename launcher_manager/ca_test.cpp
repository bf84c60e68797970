#include "launcher_manager/ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "launcher_manager/config_dir.h"
#include "util/testing/shell.h"

namespace halyard::launcher_manager {
namespace {

namespace fs = std::filesystem;
using util::testing::RunShell;
using util::testing::ShellQuote;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string nameEntry(const X509_NAME* name, int nid) {
  const int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// The fields the two tables fix, read back from a parsed certificate.
struct Fields {
  long version;
  int serialBits;
  std::string org, cn;
  int nameEntries;
  bool selfIssued;
  long validitySeconds;
  uint32_t keyUsage;
  bool keyUsageCritical;
  uint32_t extKeyUsage;
  bool isCA;
  bool pathLenSet;
  int keyBits;
  int signature;
};

Fields fieldsOf(X509* x) {
  Fields f{};
  f.version = X509_get_version(x);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  f.serialBits = BN_num_bits(serial);
  BN_free(serial);
  const X509_NAME* subject = X509_get_subject_name(x);
  f.org = nameEntry(subject, NID_organizationName);
  f.cn = nameEntry(subject, NID_commonName);
  f.nameEntries = X509_NAME_entry_count(subject);
  f.selfIssued = X509_NAME_cmp(subject, X509_get_issuer_name(x)) == 0;
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  f.validitySeconds = days * 86400L + secs;
  f.keyUsage = X509_get_key_usage(x);
  f.keyUsageCritical = X509_EXTENSION_get_critical(X509_get_ext(x, X509_get_ext_by_NID(x, NID_key_usage, -1))) == 1;
  f.extKeyUsage = X509_get_extended_key_usage(x);
  f.isCA = X509_check_ca(x) == 1;
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  f.pathLenSet = bc != nullptr && bc->pathlen != nullptr;
  BASIC_CONSTRAINTS_free(bc);
  f.keyBits = EVP_PKEY_get_bits(X509_get0_pubkey(x));
  f.signature = X509_get_signature_nid(x);
  return f;
}

class LauncherCA : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "gives files to another account: needs root";
    std::string tmpl = (fs::temp_directory_path() / "lm-ca-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::unique_ptr<DefaultRootCA> newCA(const std::string& owner = "nobody") {
    auto ca = NewRootCA(dir_, owner);
    EXPECT_TRUE(ca) << ca.error().Message();
    return ca ? std::move(*ca) : nullptr;
  }
  std::string dir_;
};

TEST_F(LauncherCA, IssuesServerCertificateOfTheTablesThatVerifiesUnderTheAuthorityFileAlone) {
  auto ca = newCA();
  ASSERT_TRUE(ca);
  auto files = ca->NewSignedCertificate("launcher-host.example");
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->key, dir_ + "/kelbrook-halyard-launcher.key");
  EXPECT_EQ(files->cert, dir_ + "/kelbrook-halyard-launcher.cert");
  EXPECT_EQ(files->ca, dir_ + "/kelbrook-halyard-launcher.ca");

  const auto nobody = *GetUsernameIds("nobody");
  for (const std::string& path : {files->key, files->cert, files->ca}) {
    SCOPED_TRACE(path);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_gid, nobody.gid);
  }

  const auto verify = RunShell("openssl verify -purpose sslserver -CAfile " + ShellQuote(files->ca) + " " +
                               ShellQuote(files->cert) + " 2>&1");
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find(": OK"), std::string::npos) << verify.output;

  auto cert = util::crypt::Certificate::FromPEM(readFile(files->cert));
  auto root = util::crypt::Certificate::FromPEM(readFile(files->ca));
  ASSERT_TRUE(cert && root);
  EXPECT_EQ((*cert)->DNSNames(), std::vector<std::string>{"launcher-host.example"});
  EXPECT_EQ((*root)->DER(), ca->RootCertificate().DER());

  const Fields leaf = fieldsOf((*cert)->Native());
  EXPECT_EQ(leaf.version, X509_VERSION_3);
  EXPECT_LE(leaf.serialBits, 128);
  EXPECT_EQ(leaf.org, "Orvane Halyard");
  EXPECT_EQ(leaf.cn, "launcher-host.example");
  EXPECT_FALSE(leaf.selfIssued);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name((*cert)->Native()), X509_get_subject_name((*root)->Native())), 0);
  EXPECT_EQ(leaf.validitySeconds, 87600L * 3600);
  EXPECT_EQ(leaf.keyUsage, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_TRUE(leaf.keyUsageCritical);
  EXPECT_EQ(leaf.extKeyUsage, static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_FALSE(leaf.isCA);
  EXPECT_EQ(X509_get_ext_by_NID((*cert)->Native(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(leaf.keyBits, 2048);
  EXPECT_EQ(leaf.signature, NID_sha256WithRSAEncryption);

  const Fields authority = fieldsOf((*root)->Native());
  EXPECT_EQ(authority.version, X509_VERSION_3);
  EXPECT_LE(authority.serialBits, 128);
  EXPECT_EQ(authority.org, "Orvane Halyard");
  EXPECT_EQ(authority.nameEntries, 1);
  EXPECT_TRUE(authority.selfIssued);
  EXPECT_EQ(authority.validitySeconds, 87600L * 3600);
  EXPECT_EQ(authority.keyUsage, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_TRUE(authority.extKeyUsage & XKU_ANYEKU);
  EXPECT_TRUE(authority.isCA);
  EXPECT_FALSE(authority.pathLenSet);
  EXPECT_EQ(authority.keyBits, 2048);
  EXPECT_EQ(authority.signature, NID_sha256WithRSAEncryption);

  // The key file is the server's PKCS #1 key; nothing holds the authority's.
  const std::string keyPEM = readFile(files->key);
  EXPECT_TRUE(keyPEM.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << keyPEM.substr(0, 40);
  EXPECT_EQ(readFile(files->cert).find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(readFile(files->ca).find("PRIVATE KEY"), std::string::npos);
  const auto modulus = [](const std::string& cmd) { return RunShell(cmd + " -noout -modulus 2>&1").output; };
  const std::string keyModulus = modulus("openssl rsa -in " + ShellQuote(files->key));
  EXPECT_EQ(keyModulus, modulus("openssl x509 -in " + ShellQuote(files->cert)));
  EXPECT_NE(keyModulus, modulus("openssl x509 -in " + ShellQuote(files->ca)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(LauncherCA, EachStartHasItsOwnAuthorityThatRefusesTheOtherCertificate) {
  auto first = newCA();
  auto second = newCA();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->RootCertificate().DER(), second->RootCertificate().DER());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(first->RootCertificate().Native()),
                             X509_get0_serialNumber(second->RootCertificate().Native())),
            0);
  auto files = first->NewSignedCertificate("launcher-host");
  ASSERT_TRUE(files) << files.error().Message();
  auto cert = util::crypt::Certificate::FromPEM(readFile(files->cert));
  ASSERT_TRUE(cert);
  EXPECT_TRUE(validateCertificate(**cert, first->RootCertificate()));
  Status other = validateCertificate(**cert, second->RootCertificate());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "failed to verify chain of trust: certificate signature failure");
}

TEST_F(LauncherCA, UnknownOwnerFailsAfterTheFilesAreWrittenLeavingThemTheServers) {
  auto ca = newCA("no-such-launcher-owner");
  ASSERT_TRUE(ca);
  auto files = ca->NewSignedCertificate("launcher-host");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "user: unknown user no-such-launcher-owner");
  for (std::string_view name : {kKeyFile, kCertFile, kCAFile}) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(::stat((dir_ + "/" + std::string(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_GT(st.st_size, 0);
  }
}

// The directory belongs to the launcher's account, which may plant links
// in place of the files; root must neither write through them nor hand
// their targets over.
TEST_F(LauncherCA, PlantedLinkInPlaceOfAFileFailsNamingItAndLeavesItsTargetAlone) {
  const std::string victim = dir_ + "/victim";
  enum Kind { kSymlink, kHardLink, kFifo };
  auto ca = newCA();
  ASSERT_TRUE(ca);
  for (std::string_view name : {kKeyFile, kCertFile, kCAFile}) {
    for (Kind kind : {kSymlink, kHardLink, kFifo}) {
      SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind));
      for (std::string_view n : {kKeyFile, kCertFile, kCAFile}) fs::remove(dir_ + "/" + std::string(n));
      std::ofstream(victim) << "root's own";
      ::chmod(victim.c_str(), 0640);
      const std::string planted = dir_ + "/" + std::string(name);
      if (kind == kSymlink) {
        fs::create_symlink(victim, planted);
      } else if (kind == kHardLink) {
        fs::create_hard_link(victim, planted);
      } else {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
      }
      auto files = ca->NewSignedCertificate("launcher-host");
      ASSERT_FALSE(files);
      EXPECT_NE(files.error().Message().find(planted), std::string::npos) << files.error().Message();
      struct stat st{};
      ASSERT_EQ(::stat(victim.c_str(), &st), 0);
      EXPECT_EQ(readFile(victim), "root's own");
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      fs::remove(planted);
    }
  }
}

}  // namespace
}  // namespace halyard::launcher_manager
