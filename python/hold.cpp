/*
 * Builds the holders that pick a Python installation: a sorted one with a chosen matching mode and
 * the version floor, and a disabled one that refuses lookups. The search itself is in the
 * versioning templates; this code supplies the rules and texts.
 */
#include "python/hold.h"

#include "python/errors.h"

namespace halyard::python {

Status CheckSupportedPythonVersion(const versioning::Version& v) {
  if (v.Major() < 3) return Unexpected(errors::New("Orvane Halyard no longer supports Python 2."));
  // 3.7.9 is refused and 3.8.0 passes; the minor version counts only under major version 3.
  if (v.Major() == 3 && v.Minor() < 8) return Unexpected(errors::New("Orvane Halyard requires Python 3.8 or higher."));
  return Ok();
}

Result<std::shared_ptr<HoldPy>> NewHoldPy(std::string_view matching) {
  auto matcher = versioning::GetVersionMatcher("Server.PythonVersionMatching", matching);
  if (!matcher) return Unexpected(matcher.error());
  return std::make_shared<versioning::SortedHolder<HoldPy>>(
      *matcher, versioning::HolderRules{&ErrNoMatchingInstallation, CheckSupportedPythonVersion});
}

std::shared_ptr<HoldPy> DisabledHoldPy() {
  // Built on the first call and then shared by all callers.
  static const auto disabled = std::make_shared<versioning::DisabledHolder<HoldPy>>(
      "Can't get installation by version because Python is disabled",
      "Can't match version to installation because Python is disabled");
  return disabled;
}

}  // namespace halyard::python
