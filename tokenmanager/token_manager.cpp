/*
 * Hands out random tokens and keeps a payload for each until its lifetime ends. The map finds a
 * payload by token, the list holds the same tokens with their expiry times, and one mutex guards
 * both, so an entry must enter and leave them together. There is no background cleanup: Create and
 * Retrieve reap first, then do their work.
 */
#include "tokenmanager/token_manager.h"

#include <list>
#include <mutex>
#include <unordered_map>

#include "util/encoding.h"
#include "util/random.h"

namespace halyard::tokenmanager {

const Error ErrNoSuchToken = errors::New("No such token.");

namespace {

struct keyWithExpiration {
  std::string Key;
  std::chrono::steady_clock::time_point Expiration;
};

class tokenManager final : public TokenManager {
 public:
  tokenManager(Duration lifetime, Clock now) : lifetime_(lifetime.chrono()), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  }

  Result<std::string> Create(Payload payload) override {
    while (true) {
      HY_TRY_ASSIGN(std::string bytes, util::CryptoRandomBytes(16));
      std::string token = util::HexEncode(bytes);
      std::lock_guard lock(mu_);
      // Read under the lock: two threads that took the time before locking could append out of
      // order and break the list's sorting.
      auto now = now_();
      reapExpired(now);
      // On a collision payload has not been moved yet, so the next round can still store it.
      if (tokens_.contains(token)) continue;
      tokens_.emplace(token, std::move(payload));
      // One lifetime for all, appended in creation order: the list stays
      // sorted by expiry, so reaping stops at the first live token.
      expirations_.push_back({token, now + lifetime_});
      return token;
    }
  }

  Result<Payload> Retrieve(std::string_view token) override {
    std::lock_guard lock(mu_);
    reapExpired(now_());
    auto it = tokens_.find(std::string(token));
    if (it == tokens_.end()) return Unexpected(ErrNoSuchToken);
    return it->second;
  }

  int Count() const override {
    std::lock_guard lock(mu_);
    return static_cast<int>(tokens_.size());
  }

 private:
  // Called with mu_ held.
  void reapExpired(std::chrono::steady_clock::time_point now) {
    // Strictly less: with a lifetime of 30 seconds a token is still found at exactly 30 and gone
    // just after.
    while (!expirations_.empty() && expirations_.front().Expiration < now) {
      tokens_.erase(expirations_.front().Key);
      expirations_.pop_front();
    }
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, Payload> tokens_;
  std::list<keyWithExpiration> expirations_;
  std::chrono::nanoseconds lifetime_;
  Clock now_;
};

}  // namespace

std::shared_ptr<TokenManager> NewTokenManager(Duration lifetime, Clock now) {
  return std::make_shared<tokenManager>(lifetime, std::move(now));
}

}  // namespace halyard::tokenmanager
