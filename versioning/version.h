// The three-number version of an installed runtime (R, Python, scrivel,
// TensorFlow Serving), as discovered and as requested by content. Not a
// PEP 440 PackageVersion, and not util's dotted version of any length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::versioning {

// major.minor.patch; the zero value 0.0.0 means "unknown".
class Version {
 public:
  constexpr Version() = default;
  constexpr Version(int64_t maj, int64_t min, int64_t pat) : major_(maj), minor_(min), patch_(pat) {}

  constexpr int64_t Major() const { return major_; }
  constexpr int64_t Minor() const { return minor_; }
  constexpr int64_t Patch() const { return patch_; }
  constexpr bool IsZero() const { return major_ == 0 && minor_ == 0 && patch_ == 0; }
  // "4.3.1", or "unknown" for the zero value.
  std::string String() const;

  friend constexpr bool operator==(const Version&, const Version&) = default;

 private:
  int64_t major_ = 0;
  int64_t minor_ = 0;
  int64_t patch_ = 0;
};

// Reads the first "N.N.N" anywhere in the text ("R version 4.3.1 (2023-06-16)"
// gives 4.3.1, "1.2.3.4" gives 1.2.3). Fails with ErrInvalidVersion
// ("<text>: invalid version") when there is none or a number is too large.
[[nodiscard]] Result<Version> ParseVersion(std::string_view v);

// -1, 0 or +1 by major, then minor, then patch.
int CompareVersions(const Version& a, const Version& b);

}  // namespace halyard::versioning
