#include "util/crypt/ca.h"

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/crypt/session_tls.h"
#include "util/fmt.h"
#include "util/testing/fs.h"

extern char** environ;

namespace halyard::util::crypt {
namespace {

using namespace std::chrono;

std::shared_ptr<const CA> mustCA() {
  auto ca = NewCA();
  EXPECT_TRUE(ca) << ca.error().Message();
  return ca ? *ca : nullptr;
}

std::set<int> extensionNids(X509* x) {
  std::set<int> nids;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    nids.insert(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, i))));
  }
  return nids;
}

bool critical(X509* x, int nid) {
  int at = X509_get_ext_by_NID(x, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, at)) == 1;
}

std::string octets(const ASN1_OCTET_STRING* s) {
  if (s == nullptr) return "<none>";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string authorityKeyId(X509* x) {
  const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(x);
  return octets(id);
}

std::string sha1OfPublicKeyBits(X509* x) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)), md,
             &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string groupName(EVP_PKEY* key) {
  char name[64] = "";
  std::size_t len = 0;
  EVP_PKEY_get_group_name(key, name, sizeof name, &len);
  return name;
}

// The calendar date years and days after t, at the same time of day.
sys_seconds addCalendar(system_clock::time_point t, int years, int days) {
  auto secs = floor<seconds>(t);
  auto day = floor<std::chrono::days>(secs);
  year_month_day ymd{day};
  year_month_day later{ymd.year() + std::chrono::years(years), ymd.month(), ymd.day()};
  return sys_days(later) + std::chrono::days(days) + (secs - day);
}

TEST(SessionCARoot, CarriesExactlyTheRootFields) {
  auto ca = mustCA();
  ASSERT_TRUE(ca);
  const Certificate& root = ca->TLSConfig()->Root();
  X509* x = root.Native();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);

  // The name carries the leading serial bytes.
  std::uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x)), 1);
  EXPECT_LT(serial, (std::uint64_t{1} << 63) - 1);
  const std::string cn = root.CommonName();
  EXPECT_TRUE(std::regex_match(cn, std::regex("orvane halyard root ca [0-9a-f]{6}"))) << cn;
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  unsigned char be[8];
  int n = BN_bn2bin(bn, be);
  BN_free(bn);
  if (n >= 3) {
    EXPECT_EQ(cn.substr(23), Sprintf("%02x%02x%02x", be[0], be[1], be[2]));
  }

  EXPECT_EQ(floor<seconds>(root.NotAfter()), addCalendar(root.NotBefore(), 100, 0));
  EXPECT_LE(abs(duration_cast<seconds>(system_clock::now() - root.NotBefore()).count()), 5);

  EXPECT_EQ(extensionNids(x),
            (std::set<int>{NID_subject_key_identifier, NID_authority_key_identifier, NID_key_usage,
                           NID_ext_key_usage, NID_basic_constraints}));
  const std::string ski = octets(X509_get0_subject_key_id(x));
  EXPECT_EQ(ski.size(), 20u);
  EXPECT_EQ(ski, sha1OfPublicKeyBits(x));
  EXPECT_EQ(authorityKeyId(x), ski);
  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_TRUE(critical(x, NID_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 1);
  EXPECT_EQ(X509_get_pathlen(x), 0);
  EXPECT_TRUE(critical(x, NID_basic_constraints));

  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA384);
  EXPECT_EQ(groupName(X509_get0_pubkey(x)), "secp384r1");
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
}

TEST(SessionCALeaf, NamesComeFromTheArguments) {
  auto ca = mustCA();
  ASSERT_TRUE(ca);
  struct Case {
    std::vector<std::string> domains, ips;
    std::string cn;
  };
  const Case cases[] = {
      {{}, {"127.0.0.1"}, "127.0.0.1"},
      {{"a", "b"}, {}, "a"},
      {{"HALYARD_SESSION_CN"}, {"::1", "10.1.2.3"}, "HALYARD_SESSION_CN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cn);
    auto leaf = ca->Sign(c.domains, c.ips);
    ASSERT_TRUE(leaf) << leaf.error().Message();
    EXPECT_EQ(leaf->cert->CommonName(), c.cn);
    EXPECT_EQ(leaf->cert->DNSNames(), c.domains);
    EXPECT_EQ(leaf->cert->IPAddresses(), c.ips);
  }
}

TEST(SessionCALeaf, CarriesExactlyTheLeafFields) {
  auto ca = mustCA();
  ASSERT_TRUE(ca);
  X509* root = ca->TLSConfig()->Root().Native();
  auto first = ca->Sign({"HALYARD_SESSION_CN"}, {});
  auto second = ca->Sign({"HALYARD_SESSION_CN"}, {});
  ASSERT_TRUE(first && second);
  X509* x = first->cert->Native();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(root)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(floor<seconds>(first->cert->NotAfter()), addCalendar(first->cert->NotBefore(), 2, 30));

  EXPECT_EQ(extensionNids(x), (std::set<int>{NID_subject_alt_name, NID_key_usage, NID_ext_key_usage,
                                             NID_basic_constraints, NID_authority_key_identifier}));
  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(authorityKeyId(x), octets(X509_get0_subject_key_id(root)));
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA384);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(root)), 1);

  EXPECT_EQ(groupName(first->key->Native()), "secp384r1");
  EXPECT_EQ(X509_check_private_key(x, first->key->Native()), 1);
  // Every leaf has its own key and serial.
  EXPECT_NE(EVP_PKEY_eq(first->key->Native(), second->key->Native()), 1);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(second->cert->Native())),
      0);
}

TEST(SessionCALeaf, RefusesMissingNamesAndBadAddresses) {
  auto ca = mustCA();
  ASSERT_TRUE(ca);
  struct Case {
    std::vector<std::string> domains, ips;
    std::string message;
  };
  const Case cases[] = {
      {{}, {}, "must specify at least one domain name or IP address"},
      {{}, {"300.1.1.1"}, "invalid IP address 300.1.1.1"},
      {{"ok"}, {"127.0.0.1", "fe80::1%eth0"}, "invalid IP address fe80::1%eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto leaf = ca->Sign(c.domains, c.ips);
    ASSERT_FALSE(leaf);
    EXPECT_EQ(leaf.error().Message(), c.message);
  }
}

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};

CommandResult run(const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  CommandResult r;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.output = Sprintf("cannot start %s: %d", args[0], rc);
    return r;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    r.output.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(SessionCALeaf, OpensslVerifyAcceptsLeafOnlyAgainstItsOwnRoot) {
  auto ca = mustCA();
  auto otherCA = mustCA();
  ASSERT_TRUE(ca && otherCA);
  auto leaf = ca->Sign({std::string(kSessionServerName)}, {});
  ASSERT_TRUE(leaf);
  util::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    util::testing::WriteFile(dir / name, text);
    return dir / name;
  };
  const std::string root = write("root.pem", ca->TLSConfig()->Root().PEM());
  const std::string otherRoot = write("other.pem", otherCA->TLSConfig()->Root().PEM());
  const std::string leafFile = write("leaf.pem", leaf->cert->PEM());

  auto verify = [&](const std::string& caFile) {
    return run({"openssl", "verify", "-CAfile", caFile, "-purpose", "sslserver", "-verify_hostname",
                std::string(kSessionServerName), leafFile});
  };
  CommandResult ok = verify(root);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.output, leafFile + ": OK\n");

  CommandResult refused = verify(otherRoot);
  EXPECT_NE(refused.status, 0) << refused.output;
}

TEST(SessionTLSTexts, GenerateGivesSEC1KeyAndCertificateForTheSessionName) {
  auto ca = mustCA();
  ASSERT_TRUE(ca);
  auto texts = NewSessionTLSProvider(ca)->Generate();
  ASSERT_TRUE(texts) << texts.error().Message();

  EXPECT_TRUE(texts->sessionTLSKey.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(texts->sessionTLSKey.ends_with("-----END EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(texts->sessionTLSCert.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(texts->sessionTLSCert.ends_with("-----END CERTIFICATE-----\n"));

  BIO* bio =
      BIO_new_mem_buf(texts->sessionTLSKey.data(), static_cast<int>(texts->sessionTLSKey.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  auto cert = Certificate::FromPEM(texts->sessionTLSCert);
  ASSERT_TRUE(cert);
  EXPECT_EQ((*cert)->CommonName(), "HALYARD_SESSION_CN");
  EXPECT_EQ((*cert)->DNSNames(), std::vector<std::string>{"HALYARD_SESSION_CN"});
  EXPECT_EQ(X509_check_private_key((*cert)->Native(), key), 1);
  EVP_PKEY_free(key);

  auto again = NewSessionTLSProvider(ca)->Generate();
  ASSERT_TRUE(again);
  EXPECT_NE(again->sessionTLSKey, texts->sessionTLSKey);
}

TEST(SessionTLSOff, NoOpVariantsNeedNoSpecialCase) {
  auto ca = NewNoOpCA();
  auto leaf = ca->Sign({"a"}, {});
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().Message(), "no-op CA does not support signing");
  EXPECT_EQ(ca->TLSConfig(), nullptr);
  EXPECT_EQ(ca->Transport(), nullptr);

  auto texts = NewNoOpSessionTLSProvider()->Generate();
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->sessionTLSKey, "");
  EXPECT_EQ(texts->sessionTLSCert, "");

  auto failing = NewSessionTLSProvider(ca)->Generate();
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(),
            "failed to sign TLS certificate no-op CA does not support signing");
}

}  // namespace
}  // namespace halyard::util::crypt
