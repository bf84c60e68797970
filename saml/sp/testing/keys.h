// Keys and certificates made by the openssl tool for this package's tests,
// once per test program in its own temporary folder. Only tests include this.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "util/testing/fs.h"
#include "util/testing/shell.h"

namespace halyard::saml::sp::testing {

struct Keys {
  util::testing::TempDir dir;
  std::string rsaPKCS1;  // "RSA PRIVATE KEY"
  std::string rsaPKCS8;  // "PRIVATE KEY"
  std::string ecPKCS8;
  std::string certPEM;   // self-signed, for rsaPKCS8
  std::string certCRLF;  // the same with Windows line ends
  std::string certBody;  // its base64 body

  Keys() {
    rsaPKCS8 = dir / "rsa8.pem";
    rsaPKCS1 = dir / "rsa1.pem";
    ecPKCS8 = dir / "ec8.pem";
    certPEM = dir / "cert.pem";
    certCRLF = dir / "cert-crlf.pem";
    const std::string d = util::testing::ShellQuote(dir.path());
    const std::string cmd = "cd " + d +
                            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.pem 2>/dev/null"
                            " && openssl pkey -in rsa8.pem -traditional -out rsa1.pem"
                            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec8.pem"
                            " && openssl req -x509 -key rsa8.pem -subj /CN=sp.test -days 3650 -out cert.pem 2>/dev/null"
                            " && sed 's/$/\\r/' cert.pem > cert-crlf.pem";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::string pem = util::testing::ReadFile(certPEM);
    size_t start = pem.find('\n') + 1;
    size_t end = pem.find("-----END");
    for (char c : pem.substr(start, end - start)) {
      if (c != '\n') certBody += c;
    }
  }
};

// The program's keys, made at first use.
inline const Keys& SharedKeys() {
  static const Keys keys;
  return keys;
}

}  // namespace halyard::saml::sp::testing
