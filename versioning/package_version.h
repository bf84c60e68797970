// Python package versions in the PEP 440 scheme: parsing, normal form and
// ordering. Used by specifiers and sets (specifier.h) and by the runtime
// requirement of a VersionConstraint. Not the runtime three-number Version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/errors.h"

namespace halyard::versioning {

// One labelled part of a version: a pre-release ("a", "b", "rc"), "post" or
// "dev", with its number.
struct versionPart {
  std::string label;
  int64_t value = 0;
  friend bool operator==(const versionPart&, const versionPart&) = default;
};

// One item of a local version label: a number or a text as written.
using LocalItem = std::variant<int64_t, std::string>;

// A parsed package version; immutable, made only by NewPackageVersion.
class PackageVersion {
 public:
  int64_t Epoch() const { return epoch_; }
  const std::vector<int64_t>& Release() const { return release_; }
  const std::optional<versionPart>& Pre() const { return pre_; }
  const std::optional<versionPart>& Post() const { return post_; }
  const std::optional<versionPart>& Dev() const { return dev_; }
  const std::optional<std::vector<LocalItem>>& Local() const { return local_; }

  // Below, at or above zero as this version sorts before, equal to or after
  // other. Trailing zero release numbers do not count (1.0 == 1).
  int Compare(const PackageVersion& other) const;

  // Has a pre-release or a dev part.
  bool IsPreRelease() const { return pre_.has_value() || dev_.has_value(); }
  bool IsPostRelease() const { return post_.has_value(); }

  // The normal form ("1!2.0rc1.post2.dev3+abc.1").
  std::string String() const;
  // The normal form without trailing zero release numbers (1.0.0 gives 1).
  std::string CanonicalForm() const;
  // The normal form without the local part.
  std::string Public() const;
  PackageVersion PublicVersion() const;
  // The epoch (when not 0) and the release as parsed, zeros kept.
  std::string Base() const;
  PackageVersion BaseVersion() const;

 private:
  friend Result<PackageVersion> NewPackageVersion(std::string_view version);
  PackageVersion() = default;
  std::string format(bool canonical) const;

  int64_t epoch_ = 0;
  std::vector<int64_t> release_;
  std::optional<versionPart> pre_;
  std::optional<versionPart> post_;
  std::optional<versionPart> dev_;
  std::optional<std::vector<LocalItem>> local_;
};

// Parses a version text; blanks around it, a leading "v" and any letter case
// are accepted. Fails with ErrInvalidVersion ("<text>: invalid version";
// "epoch N: ..." or "release N: ..." when a number does not fit 64 bits).
// A pre, post or dev number that does not fit drops that part instead.
[[nodiscard]] Result<PackageVersion> NewPackageVersion(std::string_view version);

}  // namespace halyard::versioning
