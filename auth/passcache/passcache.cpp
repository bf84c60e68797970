/*
 * Keeps passwords in memory as a random 16-byte counter followed by the AES-256-CTR ciphertext.
 * Save seals and stores an entry, Get splits it and runs the same cipher again, and both use the
 * one key drawn in NewCacher. Readers share lock_ while changes to the map hold it alone. When
 * ticks are supplied, a thread of the cache's own sweeps expired entries until the channel closes.
 */
#include "auth/passcache/passcache.h"

#include <openssl/evp.h>

#include <mutex>

#include "util/random.h"

namespace halyard::auth::passcache {

const Error PasswordNotFound = errors::New("The specified user's password was not found.");

namespace {

// The AES block size, and also the length of the prefix that Save writes and Get cuts off; the two
// must agree.
constexpr size_t kCounterSize = 16;

// AES-256-CTR over in with the given initial counter block; encryption and
// decryption are the same keystream.
Result<std::string> ctrXor(const std::string& key, std::string_view counter, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Unexpected(errors::New("cannot allocate cipher context"));
  // OpenSSL takes bare pointers here and reads 32 bytes of key and 16 of counter, so callers must
  // supply those lengths.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(counter.data())) != 1) {
    return Unexpected(errors::New("cannot initialise AES-256-CTR"));
  }
  std::string out(in.size(), '\0');
  int n = 0;
  // An empty input skips the cipher and gives an empty result. CTR is a stream mode, so the update
  // writes as many bytes as it reads and no final call is needed.
  if (!in.empty() &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return Unexpected(errors::New("AES-256-CTR failed"));
  }
  return out;
}

}  // namespace

Cacher::Cacher(std::string key, Duration lifetime, std::shared_ptr<SweepTicks> ticks)
    : key_(std::move(key)), lifetime_(lifetime), ticks_(std::move(ticks)) {
  // The thread starts in the body, once every member it uses is built. Without ticks there is no
  // thread, and expired entries stay until sweepExpired is called, or they are deleted or
  // replaced.
  if (ticks_) {
    sweeper_ = std::thread([this] {
      while (auto t = ticks_->Receive()) sweepExpired(*t);
    });
  }
}

Cacher::~Cacher() {
  // Closing comes before joining: it ends the Receive loop, without which join would wait forever.
  if (ticks_) ticks_->Close();
  if (sweeper_.joinable()) sweeper_.join();
}

Result<std::shared_ptr<Cacher>> NewCacher(Duration lifetime, std::shared_ptr<SweepTicks> ticks) {
  HY_TRY_ASSIGN(std::string key, util::CryptoRandomBytes(32));
  return std::shared_ptr<Cacher>(new Cacher(std::move(key), lifetime, std::move(ticks)));
}

Status Cacher::Save(std::string_view username, std::string_view password) {
  std::unique_lock lock(lock_);
  // Each save needs a new counter. Reusing one under the same key repeats the keystream, and
  // XORing two stored entries would then give the XOR of their passwords. A failure here or in the
  // cipher returns before the map is touched, so an earlier entry survives.
  HY_TRY_ASSIGN(std::string counter, util::CryptoRandomBytes(kCounterSize));
  if (counter.size() != kCounterSize) return Unexpected(errors::New("short read from the random source"));
  HY_TRY_ASSIGN(std::string sealed, ctrXor(key_, counter, password));
  auto expiry = std::chrono::system_clock::now() + std::chrono::nanoseconds(lifetime_.ns);
  passwords_.insert_or_assign(std::string(username), timedPassword{expiry, counter + sealed});
  return Ok();
}

Result<std::string> Cacher::Get(std::string_view username) {
  std::shared_lock lock(lock_);
  auto it = passwords_.find(username);
  if (it == passwords_.end()) return Unexpected(PasswordNotFound);
  const std::string& stored = it->second.password;
  std::string_view view(stored);
  // The views point into the map entry, so deciphering has to finish while the shared lock is
  // held.
  return ctrXor(key_, view.substr(0, kCounterSize), view.substr(kCounterSize));
}

void Cacher::Delete(std::string_view username) {
  std::unique_lock lock(lock_);
  if (auto it = passwords_.find(username); it != passwords_.end()) passwords_.erase(it);
}

void Cacher::sweepExpired(std::chrono::system_clock::time_point threshold) {
  std::unique_lock lock(lock_);
  std::erase_if(passwords_, [&](const auto& entry) { return entry.second.expiration < threshold; });
}

size_t Cacher::size() const {
  std::shared_lock lock(lock_);
  return passwords_.size();
}

std::string Cacher::storedBytes(std::string_view username) const {
  std::shared_lock lock(lock_);
  auto it = passwords_.find(username);
  // An unknown name gives no bytes at all, whereas a stored empty password still gives its 16
  // counter bytes.
  return it == passwords_.end() ? std::string() : it->second.password;
}

std::shared_ptr<PassCacher> NewNeverCacher() { return std::make_shared<neverCacher>(); }

}  // namespace halyard::auth::passcache
