/*
 * Draws from two separate sources: a Mersenne Twister per thread for quick numbers and strings,
 * and the kernel's getrandom for the Crypto functions. The first is predictable once enough of its
 * output is known, so values that must stay unguessable belong to the second.
 */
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
  // Seeded once per thread, on that thread's first use.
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
  // The distribution needs a range that is not empty. Returning here also keeps upper - 1 from
  // overflowing at the smallest int64_t.
  if (upper <= lower) return lower;
  std::uniform_int_distribution<int64_t> dist(lower, upper - 1);
  return dist(Engine());
}

Result<std::string> CryptoRandomBytes(size_t size) {
  std::string out(size, '\0');
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, or be interrupted by a signal, so the loop goes
  // on from filled.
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

Result<std::string> CryptoRandomString(size_t n, std::string_view alphabet, std::string_view firstAlphabet) {
  if (n == 0) return std::string();
  if (firstAlphabet.empty()) firstAlphabet = alphabet;
  for (std::string_view a : {firstAlphabet, alphabet}) {
    if (a.empty() || a.size() > 256) {
      return Unexpected(Errorf("random string alphabet of %d characters (want 1 to 256)", a.size()));
    }
  }
  std::string out;
  out.reserve(n);
  // Bytes at or above the largest multiple of the alphabet's size are
  // dropped, so that byte % size is uniform.
  while (out.size() < n) {
    // The 16 spare bytes make up for some dropped ones; whatever is still missing takes another
    // round.
    HY_TRY_ASSIGN(std::string bytes, CryptoRandomBytes(n - out.size() + 16));
    for (char c : bytes) {
      const std::string_view a = out.empty() ? firstAlphabet : alphabet;
      const unsigned b = static_cast<unsigned char>(c);
      // With 62 characters, 256 % 62 is 8, so bytes 248 to 255 are dropped and each character
      // keeps four byte values.
      if (b >= 256 - 256 % a.size()) continue;
      out.push_back(a[b % a.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace halyard::util
