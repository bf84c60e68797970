#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>

#include "util/fmt.h"

namespace halyard::util {
namespace {

// One engine per thread keeps the process-wide source lock-free.
std::mt19937_64& Engine() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return engine;
}

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLettersAndDigits =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

std::string RandomString(int n) {
  if (n <= 0) return {};
  std::string out;
  out.reserve(static_cast<size_t>(n));
  out.push_back(kLetters[static_cast<size_t>(RandInt(0, kLetters.size()))]);
  for (int i = 1; i < n; ++i) {
    out.push_back(kLettersAndDigits[static_cast<size_t>(RandInt(0, kLettersAndDigits.size()))]);
  }
  return out;
}

int64_t RandInt(int64_t lower, int64_t upper) {
  if (upper <= lower) return lower;
  std::uniform_int_distribution<int64_t> dist(lower, upper - 1);
  return dist(Engine());
}

Result<std::string> CryptoRandomBytes(size_t size) {
  std::string out(size, '\0');
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(out.data() + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errorf("getrandom: %s", std::strerror(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace halyard::util
