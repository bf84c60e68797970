// The runtime version a piece of content asks for: a requested three-number
// version and an optional PEP 440 requirement such as ">=3.8, <4".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "versioning/specifier.h"
#include "versioning/version.h"

namespace halyard::versioning {

struct VersionConstraintResult;

// Immutable once made by NewVersionConstraint; the default value asks for
// nothing (unknown version, no requirement).
class VersionConstraint {
 public:
  VersionConstraint() = default;

  // The texts as written, possibly empty.
  const std::string& VersionText() const { return version_; }
  const std::string& RequiresText() const { return requires_; }
  // The parsed requested version; zero when the text is empty or unparsable.
  versioning::Version Version() const { return parsed_; }
  // The parsed requirement; absent when its text is empty or unparsable.
  const std::optional<SpecifierSet>& Requires() const { return requirement_; }

  int64_t Major() const { return parsed_.Major(); }
  int64_t Minor() const { return parsed_.Minor(); }
  int64_t Patch() const { return parsed_.Patch(); }
  bool IsZero() const { return parsed_.IsZero(); }

  // A version was asked for.
  bool Required() const { return !version_.empty(); }
  // The requested version is known.
  bool Valid() const { return !parsed_.IsZero(); }
  // No PEP 440 requirement: only the requested version counts.
  bool Legacy() const { return !requirement_.has_value(); }

  // "3.11.4 (>=3.8)", "3.11.4", or "unknown" when no version is known.
  std::string String() const;

 private:
  friend VersionConstraintResult NewVersionConstraint(std::string_view version,
                                                      std::string_view requiresText);
  std::string version_;
  std::string requires_;
  versioning::Version parsed_;
  std::optional<SpecifierSet> requirement_;
};

// A constraint with the outcome of parsing it. On failure the constraint
// still holds what parsed before the failure, so callers that go on with it
// see an unknown version or a missing requirement.
struct VersionConstraintResult {
  VersionConstraint constraint;
  Status status;
};

// Parses both texts; an empty text is not parsed. Fails with the error of
// ParseVersion (ErrInvalidVersion) or of NewSpecifierSet
// (ErrInvalidVersionSpecifier), unchanged; pre-releases never satisfy the
// requirement.
[[nodiscard]] VersionConstraintResult NewVersionConstraint(std::string_view version,
                                                           std::string_view requiresText);

}  // namespace halyard::versioning
