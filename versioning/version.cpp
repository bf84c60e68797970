/*
 * Reads, prints and compares three-number runtime versions. ParseVersion searches free text for
 * the first dotted triple and converts its runs through parseInt64.
 */
#include "versioning/version.h"

#include <re2/re2.h>

#include <charconv>
#include <optional>

#include "util/fmt.h"
#include "versioning/errors.h"

namespace halyard::versioning {

namespace {

std::optional<int64_t> parseInt64(std::string_view digits) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Requires every character to be used and the value to fit: 9223372036854775807 is the largest
  // accepted.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Version::String() const {
  // A parsed "0.0.0" prints as "unknown" too, so this text does not always read back.
  if (IsZero()) return "unknown";
  return Sprintf("%d.%d.%d", major_, minor_, patch_);
}

Result<Version> ParseVersion(std::string_view v) {
  // Leftmost match with greedy runs: the first N.N.N, each run as long as it goes.
  static const RE2 re("([0-9]+)\\.([0-9]+)\\.([0-9]+)");
  re2::StringPiece runs[3];
  if (RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), re, &runs[0], &runs[1], &runs[2])) {
    const auto maj = parseInt64({runs[0].data(), runs[0].size()});
    const auto min = parseInt64({runs[1].data(), runs[1].size()});
    const auto pat = parseInt64({runs[2].data(), runs[2].size()});
    // Only the first triple is tried: if one of its numbers overflows, the call fails even when a
    // usable triple follows.
    if (maj && min && pat) return Version(*maj, *min, *pat);
  }
  return Unexpected(Errorf("%s: %w", v, ErrInvalidVersion));
}

int CompareVersions(const Version& a, const Version& b) {
  const auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (const int c = cmp(a.Major(), b.Major()); c != 0) return c;
  if (const int c = cmp(a.Minor(), b.Minor()); c != 0) return c;
  return cmp(a.Patch(), b.Patch());
}

}  // namespace halyard::versioning
