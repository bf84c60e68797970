#include "auth/httpauth/account_gate.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "store/user_search.h"

namespace halyard::auth::httpauth {

const Error ErrTooManyAccounts = errors::New("too many accounts with login attempts in progress");

AccountTurn::AccountTurn(std::shared_ptr<AccountGate> gate, std::string account)
    : gate_(std::move(gate)), account_(std::move(account)) {}

AccountTurn::~AccountTurn() {
  if (!ended_) gate_->end(this, account_, std::chrono::steady_clock::now());
}

void AccountTurn::End(std::chrono::steady_clock::time_point notBefore) {
  if (ended_) return;
  ended_ = true;
  gate_->end(this, account_, notBefore);
}

std::shared_ptr<AccountGate> NewAccountGate(size_t maxAccounts) { return std::make_shared<AccountGate>(maxAccounts); }

namespace {

// A random key for this process's digests.
std::array<unsigned char, 32> freshKey() {
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, 32> key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

AccountGate::AccountGate(size_t maxAccounts) : maxAccounts_(maxAccounts), key_(freshKey()) {}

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

bool AccountGate::KnownGood(std::string_view username, std::string_view credential) {
  std::string key = store::LowerUnicode(username);
  const Digest d = digest(key, credential);
  std::lock_guard lock(mu_);
  auto it = good_.find(key);
  return it != good_.end() && sodium_memcmp(it->second.data(), d.data(), d.size()) == 0;
}

void AccountGate::RememberGood(std::string_view username, std::string_view credential) {
  std::string key = store::LowerUnicode(username);
  const Digest d = digest(key, credential);
  std::lock_guard lock(mu_);
  // Bounded like the turns: past the bound the memory starts again.
  if (good_.size() >= maxAccounts_ && !good_.contains(key)) good_.clear();
  good_[key] = d;
}

void AccountGate::Forget(std::string_view username) {
  std::string key = store::LowerUnicode(username);
  std::lock_guard lock(mu_);
  good_.erase(key);
}

// Wakes are called and turns released only outside the lock: a wake may run
// anything, and a turn's last reference going ends it, which locks again.
Result<std::shared_ptr<AccountTurn>> AccountGate::Enter(std::string_view username, http::ResponseWriter& w,
                                                        http::Request& r) {
  std::string key = store::LowerUnicode(username);
  std::shared_ptr<void> replaced;
  std::shared_ptr<AccountTurn> turn;
  http::ResponseWriter::Wake wake;
  Clock::time_point wakeAt;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    dropIdle(now);
    auto it = accounts_.find(key);
    if (it != accounts_.end() && r.Resume && it->second.holder == r.Resume.get()) {
      // The run that its turn woke: the ticket is the turn.
      return std::static_pointer_cast<AccountTurn>(std::exchange(r.Resume, nullptr));
    }
    if (it == accounts_.end()) {
      if (accounts_.size() >= maxAccounts_) return Unexpected(ErrTooManyAccounts);
      it = accounts_.emplace(key, Account{}).first;
    }
    Account& a = it->second;
    turn = std::make_shared<AccountTurn>(shared_from_this(), key);
    if (a.holder == nullptr && a.freeAt <= now) {
      a.holder = turn.get();
      return turn;
    }
    // A ticket of another account, left by an earlier step of this request,
    // gives way to this one.
    replaced = std::exchange(r.Resume, turn);
    if (a.holder == nullptr) {
      // Nobody runs, but the last attempt's hold has not passed.
      a.holder = turn.get();
      wake = w.Requeue();
      wakeAt = a.freeAt;
    } else {
      a.waiting.push_back(Waiter{turn, w.Requeue()});
    }
  }
  if (wake) wake(wakeAt);
  return std::shared_ptr<AccountTurn>();
}

void AccountGate::end(const AccountTurn* turn, const std::string& account, Clock::time_point notBefore) {
  std::shared_ptr<AccountTurn> next;
  http::ResponseWriter::Wake wake;
  Clock::time_point wakeAt;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(account);
    if (it == accounts_.end() || it->second.holder != turn) return;
    Account& a = it->second;
    a.holder = nullptr;
    // A turn that ends early (its client gone) leaves the hold before it.
    a.freeAt = std::max(a.freeAt, notBefore);
    while (!a.waiting.empty() && !next) {
      Waiter waiter = std::move(a.waiting.front());
      a.waiting.pop_front();
      // A waiter whose request is gone was never woken and is skipped.
      next = waiter.turn.lock();
      if (next) {
        a.holder = next.get();
        wake = std::move(waiter.wake);
      }
    }
    wakeAt = a.freeAt;
    if (a.holder == nullptr) {
      const auto now = Clock::now();
      if (a.freeAt <= now) {
        accounts_.erase(it);
      } else {
        idleAt_.emplace_back(account, a.freeAt);
      }
      dropIdle(now);
    }
  }
  if (wake) wake(wakeAt);
}

void AccountGate::dropIdle(Clock::time_point now) {
  while (!idleAt_.empty() && idleAt_.front().second <= now) {
    auto it = accounts_.find(idleAt_.front().first);
    if (it != accounts_.end() && it->second.holder == nullptr && it->second.freeAt <= now) accounts_.erase(it);
    idleAt_.pop_front();
  }
}

size_t AccountGate::Size() {
  std::lock_guard lock(mu_);
  return accounts_.size();
}

}  // namespace halyard::auth::httpauth
