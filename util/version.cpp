/*
 * Parses version texts into 64-bit components and orders the results. Parse checks the component
 * count, then converts each field with ParseComponent, and stores text and components together
 * only after all have passed. NewVersion wraps it for use in one step, and CompareVersions reads
 * the stored components from left to right.
 */
#include "util/version.h"

#include <charconv>

#include "util/fmt.h"

namespace halyard::util {
namespace {

constexpr std::string_view versionSeparators = ".-";

// A decimal integer: optional sign, digits only, within 64 bits.
bool ParseComponent(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // from_chars takes no sign for an unsigned target, so one is removed here and a second one
    // fails.
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text: "1beta" converts 1 but stops at the b.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // A magnitude of 2^63 fits only as a negative number, and the unsigned 0 - v then wraps to the
  // smallest int64_t.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

Status Version::Parse(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // After the last field start becomes s.size() + 1, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find_first_of(versionSeparators, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) fields.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  if (static_cast<int64_t>(fields.size()) < min_ || static_cast<int64_t>(fields.size()) > max_) {
    return Unexpected(Errorf("Unable to parse version: '%s'. Component count out of range.", s));
  }
  std::vector<int64_t> parts;
  parts.reserve(fields.size());
  for (std::string_view f : fields) {
    int64_t v = 0;
    if (!ParseComponent(f, v)) {
      return Unexpected(Errorf("Unable to parse version: '%s'", s));
    }
    parts.push_back(v);
  }
  version_ = std::string(s);
  parts_ = std::move(parts);
  return Ok();
}

int64_t Version::Part(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= parts_.size()) return 0;
  return parts_[static_cast<size_t>(i)];
}

Result<Version> NewVersion(std::string_view s) {
  Version v;
  if (s.empty()) return v;
  HY_TRY(v.Parse(s));
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  if (!a.IsSet()) return -1;
  if (!b.IsSet()) return 1;
  const auto& ap = a.Parts();
  const auto& bp = b.Parts();
  for (size_t i = 0; i < ap.size(); ++i) {
    if (i >= bp.size()) return 1;
    if (ap[i] > bp[i]) return 1;
    if (ap[i] < bp[i]) return -1;
  }
  return ap.size() == bp.size() ? 0 : -1;
}

}  // namespace halyard::util
