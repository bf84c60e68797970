/*
 * Makes and checks the signatures and user-id cookies that go with launcher requests, using
 * OpenSSL. The parsers turn PEM text into an RSAKey, which SignMessage and VerifyMessage then use
 * over the same joined message. UserCookieValue and VerifyUserCookie form a second pair, joined by
 * hmac and the two date functions. Each pair must change together, or one side stops accepting
 * what the other makes. The functions share no state in memory; only LoadOrCreateSigningKey
 * touches files.
 */
#include "launcher/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/encoding.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::launcher {

namespace {

// Indexed by tm_wday, where 0 is Sunday, and kMonths by tm_mon, where 0 is January. Fixed English
// names keep the dates independent of the process's locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::chrono::seconds kCookieLifetime{300};

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;

// Query escaping writes a space as "+" and a real plus as "%2B", so each "+" left in q stands for
// a space: "a b+c" becomes "a+b%2Bc" and then "a%20b%2Bc".
std::string cookieEscape(std::string_view s) {
  std::string q = util::QueryEscape(s);
  std::string out;
  for (char c : q) {
    if (c == '+') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Returns the 32 raw bytes of the digest, not text, so the cookie code has to base64 them before
// use.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace

// The key owns its handle, which is why the class cannot be copied: two owners would free it
// twice.
RSAKey::~RSAKey() { EVP_PKEY_free(key_); }

// Reads the PEM block together with its label instead of using a typed reader, so that another
// kind of key, such as "RSA PRIVATE KEY", gets an error naming its label.
Result<std::shared_ptr<RSAKey>> ParseRSAPrivateKey(std::string_view pem) {
  // The BIO reads straight from pem without copying it. The length is passed because a view need
  // not end in a zero byte.
  bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return Unexpected(errors::New("no key found"));
  const std::string label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  // Frees the decoded bytes on every return from here on.
  struct freeData {
    unsigned char* d;
    ~freeData() { OPENSSL_free(d); }
  } keepData{data};
  if (label != "PRIVATE KEY") return Unexpected(errors::New(Sprintf("unsupported key type %q", label)));
  // The d2i call moves the pointer it is given forward, so it gets a copy and data still marks the
  // start of the block to free.
  const unsigned char* p = data;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  EVP_PKEY* key = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return Unexpected(errors::New("unable to parse private key: asn1: structure error"));
  // Ownership passes to out before the type check, so the refusal below frees the key as well.
  auto out = std::make_shared<RSAKey>(key);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    return Unexpected(errors::New(Sprintf("unexpected key type %s", OBJ_nid2sn(EVP_PKEY_base_id(key)))));
  }
  return out;
}

Result<std::shared_ptr<RSAKey>> ParseRSAPublicKey(std::string_view pem) {
  bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Unexpected(errors::New("no public key found"));
  auto out = std::make_shared<RSAKey>(key);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return Unexpected(errors::New("public key is not an RSA key"));
  return out;
}

Result<std::string> PublicKeyPEM(const RSAKey& key) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return Unexpected(errors::New("cannot write public key"));
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied out before the BIO is freed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

Result<std::string> LoadOrCreateSigningKey(const std::string& path, const std::string& publicPath) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // The mask takes in the set-id and sticky bits too, and the mode must match exactly: 0644 is
    // refused, and so is 0400.
    if ((st.st_mode & 07777) != 0600) {
      return Unexpected(errors::New(Sprintf("launcher signing key file mode must be 0600: %s", path)));
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return Unexpected(Errorf("cannot read launcher signing key %s", path));
    // Parsed only as a check, so that a damaged key file fails here and not at the first
    // signature. The caller gets the text as stored.
    HY_TRY(ParseRSAPrivateKey(ss.str()));
    return ss.str();
  }
  // Only a missing file leads to a new key. Any other failure of stat, such as a denied directory,
  // says nothing about whether a key exists.
  if (errno != ENOENT) return Unexpected(Errorf("stat %s: %s", path, util::ErrnoText(errno)));
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (raw == nullptr) return Unexpected(errors::New("cannot generate the launcher signing key"));
  RSAKey key(raw);
  bioPtr bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted under the label "PRIVATE KEY", the one
  // ParseRSAPrivateKey accepts.
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Unexpected(errors::New("cannot encode the launcher signing key"));
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  const std::string pem(p, static_cast<size_t>(n));
  // O_EXCL makes this fail if the file has appeared since the stat, so of two processes starting
  // together one cannot overwrite the other's key.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("cannot create %s: %s", path, util::ErrnoText(errno)));
  const bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ::close(fd);
  if (!ok) return Unexpected(Errorf("cannot write %s", path));
  if (!publicPath.empty()) {
    HY_TRY_ASSIGN(std::string pub, PublicKeyPEM(key));
    std::ofstream out(publicPath, std::ios::binary | std::ios::trunc);
    out << pub;
    if (!out) return Unexpected(Errorf("cannot write %s", publicPath));
  }
  return pem;
}

// Works in UTC and whole seconds. For four-digit years the text is 29 characters long, the length
// ParseHTTPDate insists on.
std::string FormatHTTPDate(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<SystemTime> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  char day[4] = {}, month[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  int used = 0;
  // %n stores how much was read and does not count among the 7 conversions. It is reached only
  // after "GMT" has matched, so used stays 0 without it, and text after "GMT" makes used differ
  // from the size.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT%n", day, &d, month, &y, &hh, &mm, &ss, &used) != 7 ||
      used != static_cast<int>(s.size()) || s.size() != 29) {
    return Unexpected(errors::New(Sprintf("invalid HTTP date %q", text)));
  }
  int mon = -1;
  for (int i = 0; i < 12; i++) {
    if (std::string_view(month) == kMonths[i]) mon = i;
  }
  if (mon < 0) return Unexpected(errors::New(Sprintf("invalid HTTP date %q", text)));
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

Result<std::string> SignMessage(const RSAKey& key, std::string_view date, std::string_view body) {
  std::string msg(date);
  msg.push_back('\n');
  msg.append(body);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::vector<unsigned char> sig;
  // The first EVP_DigestSign call has no buffer and only reports the size needed, 256 bytes for a
  // 2048-bit key. The second one signs and sets len to the length actually used.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Unexpected(errors::New("crypto/rsa: signing failed"));
  return util::Base64Encode(std::string_view(reinterpret_cast<char*>(sig.data()), len));
}

bool VerifyMessage(const RSAKey& key, std::string_view date, std::string_view body, std::string_view signature) {
  auto sig = util::Base64Decode(signature);
  if (!sig) return false;
  std::string msg(date);
  msg.push_back('\n');
  msg.append(body);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Compared with 1 because OpenSSL may report an error as a negative number, which would
  // otherwise count as true.
  const bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

std::string UserCookieValue(std::string_view user, std::string_view key, SystemTime t) {
  const std::string expiry = FormatHTTPDate(t + kCookieLifetime);
  // The HMAC covers the plain user and expiry, so the check has to unescape both before computing
  // its own.
  const std::string mac = util::Base64Encode(hmac(key, std::string(user) + expiry));
  // Escaping turns a "|" inside a field into "%7C", so the two separators are the only bars in the
  // value.
  return cookieEscape(user) + "|" + cookieEscape(expiry) + "|" + cookieEscape(mac);
}

Result<std::string> VerifyUserCookie(std::string_view value, std::string_view key, SystemTime now) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at every bar and keeps empty pieces: "a||b" gives three parts, "a|b" gives two and is
  // refused below.
  for (;;) {
    const size_t bar = value.find('|', start);
    parts.emplace_back(value.substr(start, bar == std::string_view::npos ? value.npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 3) return Unexpected(errors::New("malformed user-id cookie"));
  std::vector<std::string> plain;
  for (const std::string& p : parts) {
    HY_TRY_ASSIGN(std::string v, util::QueryUnescape(p));
    plain.push_back(std::move(v));
  }
  HY_TRY_ASSIGN(std::string mac, util::Base64Decode(plain[2]));
  const std::string want = hmac(key, plain[0] + plain[1]);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guess was right. It needs equal lengths, hence the size test first.
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) {
    return Unexpected(errors::New("user-id cookie does not verify"));
  }
  // The date is parsed only after the HMAC holds, so a made-up expiry is refused before it is
  // looked at.
  HY_TRY_ASSIGN(SystemTime expiry, ParseHTTPDate(plain[1]));
  // The expiry second itself still counts: a cookie made at 08:49:37 is accepted at 08:54:37
  // exactly and refused after that.
  if (now > expiry) return Unexpected(errors::New("user-id cookie has expired"));
  return plain[0];
}

}  // namespace halyard::launcher
