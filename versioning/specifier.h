// PEP 440 version specifiers (">=3.8", "==1.2.*", "~=2.2") and comma-separated
// sets of them. Used by the runtime requirement of a VersionConstraint and by
// the content search's package filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "versioning/package_version.h"

namespace halyard::versioning {

// Anything that can say whether a candidate version text is acceptable.
class Specifier {
 public:
  virtual ~Specifier() = default;
  // Whether the candidate matches; a candidate that does not parse as a
  // version never matches, except under "===".
  virtual bool Matches(std::string_view candidate) const = 0;
};

// One operator and its version; immutable, made by NewSpecifier.
class specifier final : public Specifier {
 public:
  bool Matches(std::string_view candidate) const override;
  // The operator followed by the version text exactly as written.
  std::string String() const { return operator_ + versionStr_; }

  const std::string& Operator() const { return operator_; }
  // The text after the operator, blanks and a trailing ".*" included.
  const std::string& VersionStr() const { return versionStr_; }
  // Absent only for "===" with a text that is not a version.
  const std::optional<PackageVersion>& Version() const { return version_; }
  bool Prereleases() const { return prereleases_; }

 private:
  friend Result<specifier> NewSpecifier(std::string_view spec, bool prereleases);
  specifier() = default;
  bool matchesVersion(const PackageVersion& c) const;
  bool equals(const PackageVersion& c) const;

  std::string operator_;
  std::string versionStr_;
  std::optional<PackageVersion> version_;
  bool prereleases_ = false;
  bool wildcard_ = false;  // "==" or "!=" ending in ".*"
};

// Parses one specifier; prereleases lets pre-release candidates match.
// Fails with ErrInvalidVersionSpecifier: "<text>: ..." outside the grammar,
// "version <text>: ..." when its version does not parse.
[[nodiscard]] Result<specifier> NewSpecifier(std::string_view spec, bool prereleases);

// Specifiers that must all match; an empty set matches everything.
class SpecifierSet final : public Specifier {
 public:
  SpecifierSet() = default;
  bool Matches(std::string_view candidate) const override;
  // The specifiers joined by ", ".
  std::string String() const;
  const std::vector<specifier>& Specs() const { return specs_; }

 private:
  friend Result<SpecifierSet> NewSpecifierSet(std::string_view specStr, bool prereleases);
  std::vector<specifier> specs_;
};

// Parses a comma-separated list, skipping empty items ("" and ",," give the
// empty set). The first item's error is returned unchanged.
[[nodiscard]] Result<SpecifierSet> NewSpecifierSet(std::string_view specStr, bool prereleases);

}  // namespace halyard::versioning
