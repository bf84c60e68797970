// Dotted numeric versions with any number of components ("3.6.0-1"), as
// reported by outside tools such as git. Distinct from the runtime and
// package version types of the versioning package.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::util {

class Version {
 public:
  // An unset version that accepts any number of components.
  Version() = default;
  // An unset version that accepts between min and max components.
  Version(int min, int max) : min_(min), max_(max) {}

  // Whether the version was made from a non-empty text.
  bool IsSet() const { return !version_.empty(); }
  // Components 0 to 3, or 0 when there are fewer.
  int64_t Major() const { return Part(0); }
  int64_t Minor() const { return Part(1); }
  int64_t Patch() const { return Part(2); }
  int64_t Rev() const { return Part(3); }
  // Splits s at every '.' and '-' (runs of separators count once). Fails
  // with "Unable to parse version: '%s'. Component count out of range." or
  // "Unable to parse version: '%s'"; on failure the stored components stay
  // as they were.
  [[nodiscard]] Status Parse(std::string_view s);
  // Component i, or 0 when i is negative or beyond the last.
  int64_t Part(int i) const;
  const std::vector<int64_t>& Parts() const { return parts_; }
  // The text the version was made from.
  const std::string& String() const { return version_; }

 private:
  std::string version_;
  std::vector<int64_t> parts_;
  int min_ = 0;
  int max_ = std::numeric_limits<int>::max();
};

// An unset version for the empty text; otherwise s parsed at once, its
// failure returned.
[[nodiscard]] Result<Version> NewVersion(std::string_view s);

// -1, 0 or 1. An unset a is below everything (even an unset b); a version
// that extends another is above it, so 1.0 is above 1.
int CompareVersions(const Version& a, const Version& b);

}  // namespace halyard::util
