/*
 * Builds a constraint from a version text and a requirement text, in that order, and formats it.
 */
#include "versioning/constraint.h"

namespace halyard::versioning {

VersionConstraintResult NewVersionConstraint(std::string_view version, std::string_view requiresText) {
  VersionConstraintResult r;
  VersionConstraint& c = r.constraint;
  // Both texts are stored before parsing, so after a failure Required() can be true while Valid()
  // is false.
  c.version_ = version;
  c.requires_ = requiresText;
  if (!version.empty()) {
    auto v = ParseVersion(version);
    if (!v) {
      r.status = Unexpected(std::move(v).error());
      // Returning here leaves the requirement unparsed, even if its own text is valid.
      return r;
    }
    c.parsed_ = *v;
  }
  if (!requiresText.empty()) {
    auto set = NewSpecifierSet(requiresText, /*prereleases=*/false);
    if (!set) {
      r.status = Unexpected(std::move(set).error());
      return r;
    }
    c.requirement_ = std::move(*set);
  }
  return r;
}

std::string VersionConstraint::String() const {
  std::string out = parsed_.String();
  if (requirement_) out += " (" + requirement_->String() + ")";
  return out;
}

}  // namespace halyard::versioning
