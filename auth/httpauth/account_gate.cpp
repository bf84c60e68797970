#include "auth/httpauth/account_gate.h"

#include <sodium.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "store/user_search.h"
#include "util/fmt.h"
#include "util/peer_address.h"

namespace halyard::auth::httpauth {

const Error ErrTooManyAccounts = errors::New("too many accounts with login attempts in progress");
const Error ErrTooManyAttempts = errors::New("too many login attempts waiting for the account");

std::string LoginSource(std::string_view remoteAddr) {
  std::string host = util::PeerHost(remoteAddr);
  int family = 0;
  std::array<unsigned char, 16> bytes;
  if (!util::ParseIP(host, family, bytes)) return host;
  if (family == AF_INET6) std::fill(bytes.begin() + 8, bytes.end(), 0);
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return host;
  return family == AF_INET6 ? std::string(text) + "/64" : std::string(text);
}

AccountTurn::AccountTurn(std::shared_ptr<AccountGate> gate, std::string line, bool inLine)
    : gate_(std::move(gate)), line_(std::move(line)), inLine_(inLine), ended_(!inLine) {}

AccountTurn::~AccountTurn() {
  if (!ended_) gate_->end(this, line_, std::chrono::steady_clock::now());
}

void AccountTurn::End(std::chrono::steady_clock::time_point notBefore) {
  if (ended_) return;
  ended_ = true;
  gate_->end(this, line_, notBefore);
}

std::shared_ptr<AccountGate> NewAccountGate(AccountGateLimits limits) { return std::make_shared<AccountGate>(limits); }

namespace {

// A random key for this process's digests.
std::array<unsigned char, 32> freshKey() {
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, 32> key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

AccountGate::AccountGate(AccountGateLimits limits) : limits_(limits), key_(freshKey()) {}

AccountGate::Digest AccountGate::digest(std::string_view account, std::string_view credential) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key_.data(), key_.size(), 32);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(account.data()), account.size());
  const unsigned char separator = 0;
  crypto_generichash_update(&st, &separator, 1);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(credential.data()), credential.size());
  Digest out{};
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

void AccountGate::RememberGood(std::string_view username, std::string_view credential) {
  std::string key = store::LowerUnicode(username);
  const Digest d = digest(key, credential);
  std::lock_guard lock(mu_);
  // Bounded like the turns: past the bound the memory starts again.
  if (good_.size() >= limits_.maxLines && !good_.contains(key)) good_.clear();
  good_[key] = d;
}

void AccountGate::Forget(std::string_view username) {
  std::string key = store::LowerUnicode(username);
  std::lock_guard lock(mu_);
  good_.erase(key);
}

// Wakes are called and turns released only outside the lock: a wake may run
// anything, and a turn's last reference going ends it, which locks again.
Result<std::shared_ptr<AccountTurn>> AccountGate::Enter(std::string_view username, std::string_view credential,
                                                        http::ResponseWriter& w, http::Request& r) {
  const std::string account = store::LowerUnicode(username);
  const std::string source = LoginSource(r.RemoteAddr);
  // No address text holds a newline.
  std::string key = source + '\n' + account;
  std::optional<Digest> presented;
  if (!credential.empty()) presented = digest(account, credential);
  std::shared_ptr<void> replaced;
  std::shared_ptr<AccountTurn> turn;
  http::ResponseWriter::Wake wake;
  Clock::time_point wakeAt;
  std::vector<Waiter> gone;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    dropIdle(now);
    auto it = lines_.find(key);
    if (it != lines_.end() && r.Resume && it->second.holder == r.Resume.get()) {
      // The run that its turn woke: the ticket is the turn.
      return std::static_pointer_cast<AccountTurn>(std::exchange(r.Resume, nullptr));
    }
    const bool idle = it == lines_.end() || (it->second.holder == nullptr && it->second.freeAt <= now);
    if (presented && idle) {
      auto good = good_.find(account);
      if (good != good_.end() && sodium_memcmp(good->second.data(), presented->data(), presented->size()) == 0) {
        return std::make_shared<AccountTurn>(shared_from_this(), key, false);
      }
    }
    if (it == lines_.end()) {
      if (lines_.size() >= limits_.maxLines) return Unexpected(ErrTooManyAccounts);
      auto held = perSource_.find(source);
      if (held != perSource_.end() && held->second >= limits_.maxLinesPerSource) {
        return Unexpected(Errorf("%w from %s", ErrTooManyAccounts, source));
      }
      Line fresh;
      fresh.source = source;
      it = lines_.emplace(key, std::move(fresh)).first;
      ++perSource_[source];
    }
    Line& l = it->second;
    if (l.holder != nullptr) {
      // Waiters whose request is gone hold no place.
      for (auto at = l.waiting.begin(); at != l.waiting.end();) {
        if (at->turn.expired()) {
          gone.push_back(std::move(*at));
          at = l.waiting.erase(at);
        } else {
          ++at;
        }
      }
      if (l.waiting.size() >= limits_.maxWaiting) return Unexpected(ErrTooManyAttempts);
    }
    turn = std::make_shared<AccountTurn>(shared_from_this(), key, true);
    if (l.holder == nullptr && l.freeAt <= now) {
      l.holder = turn.get();
      return turn;
    }
    // A ticket of another account, left by an earlier step of this request,
    // gives way to this one.
    replaced = std::exchange(r.Resume, turn);
    if (l.holder == nullptr) {
      // Nobody runs, but the last attempt's hold has not passed.
      l.holder = turn.get();
      wake = w.Requeue();
      wakeAt = l.freeAt;
    } else {
      l.waiting.push_back(Waiter{turn, w.Requeue()});
    }
  }
  if (wake) wake(wakeAt);
  return std::shared_ptr<AccountTurn>();
}

void AccountGate::end(const AccountTurn* turn, const std::string& line, Clock::time_point notBefore) {
  std::shared_ptr<AccountTurn> next;
  http::ResponseWriter::Wake wake;
  Clock::time_point wakeAt;
  std::vector<Waiter> gone;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(line);
    if (it == lines_.end() || it->second.holder != turn) return;
    Line& l = it->second;
    l.holder = nullptr;
    // A turn that ends early (its client gone) leaves the hold before it.
    l.freeAt = std::max(l.freeAt, notBefore);
    while (!l.waiting.empty() && !next) {
      Waiter waiter = std::move(l.waiting.front());
      l.waiting.pop_front();
      // A waiter whose request is gone was never woken and is skipped.
      next = waiter.turn.lock();
      if (next) {
        l.holder = next.get();
        wake = std::move(waiter.wake);
      } else {
        gone.push_back(std::move(waiter));
      }
    }
    wakeAt = l.freeAt;
    if (l.holder == nullptr) {
      const auto now = Clock::now();
      if (l.freeAt <= now) {
        erase(it);
      } else {
        idleAt_.emplace_back(line, l.freeAt);
      }
      dropIdle(now);
    }
  }
  if (wake) wake(wakeAt);
}

void AccountGate::dropIdle(Clock::time_point now) {
  while (!idleAt_.empty() && idleAt_.front().second <= now) {
    auto it = lines_.find(idleAt_.front().first);
    if (it != lines_.end() && it->second.holder == nullptr && it->second.freeAt <= now) erase(it);
    idleAt_.pop_front();
  }
}

void AccountGate::erase(Lines::iterator it) {
  auto held = perSource_.find(it->second.source);
  if (held != perSource_.end() && --held->second == 0) perSource_.erase(held);
  lines_.erase(it);
}

size_t AccountGate::Size() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace halyard::auth::httpauth
