// The in-memory cache of the passwords of users who signed in through PAM,
// enciphered under a key that never leaves the process, for content that
// must open a PAM session as that user. Every other configuration gets the
// never-cacher, which keeps nothing.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/channel.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::auth::passcache {

// "The specified user's password was not found."
extern const Error PasswordNotFound;

class PassGetter {
 public:
  virtual ~PassGetter() = default;
  // The user's password; PasswordNotFound when none is kept.
  [[nodiscard]] virtual Result<std::string> Get(std::string_view username) = 0;
};

class PassCacher : public PassGetter {
 public:
  [[nodiscard]] virtual Status Save(std::string_view username, std::string_view password) = 0;
};

using SweepTicks = util::Channel<std::chrono::system_clock::time_point>;

class Cacher final : public PassCacher {
 public:
  ~Cacher() override;
  // Replaces any earlier entry of the name; it expires lifetime from now.
  [[nodiscard]] Status Save(std::string_view username, std::string_view password) override;
  // An entry past its expiry is still returned until a sweep removes it.
  [[nodiscard]] Result<std::string> Get(std::string_view username) override;
  void Delete(std::string_view username);
  // Removes every entry that expires before threshold.
  void sweepExpired(std::chrono::system_clock::time_point threshold);
  // The number of entries, for tests.
  size_t size() const;
  // The stored (enciphered) bytes of an entry, for tests.
  std::string storedBytes(std::string_view username) const;

 private:
  friend Result<std::shared_ptr<Cacher>> NewCacher(Duration lifetime, std::shared_ptr<SweepTicks> ticks);
  Cacher(std::string key, Duration lifetime, std::shared_ptr<SweepTicks> ticks);

  struct timedPassword {
    std::chrono::system_clock::time_point expiration;
    std::string password;
  };

  const std::string key_;
  const Duration lifetime_;
  mutable std::shared_mutex lock_;
  std::map<std::string, timedPassword, std::less<>> passwords_;
  std::shared_ptr<SweepTicks> ticks_;
  std::thread sweeper_;
};

// Draws the key (its failure is returned) and starts the task that sweeps
// at every tick; the task ends when ticks closes, which the cache does when
// it goes away.
[[nodiscard]] Result<std::shared_ptr<Cacher>> NewCacher(Duration lifetime, std::shared_ptr<SweepTicks> ticks);

// Stores nothing: Get gives an empty password and no error.
class neverCacher final : public PassCacher {
 public:
  [[nodiscard]] Status Save(std::string_view, std::string_view) override { return Ok(); }
  [[nodiscard]] Result<std::string> Get(std::string_view) override { return std::string(); }
};

std::shared_ptr<PassCacher> NewNeverCacher();

}  // namespace halyard::auth::passcache
