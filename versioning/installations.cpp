/*
 * Finds an installation in the caller's list, by version text in holderGet or by constraint in
 * holderMatch. HolderRules supplies an optional support check and the error that failed matches
 * wrap.
 */
#include "versioning/installations.h"

#include "util/fmt.h"

namespace halyard::versioning {

Result<InstallationPtr> holderGet(const std::vector<InstallationPtr>& ins, const HolderRules& rules,
                                  std::string_view version) {
  auto parsed = ParseVersion(version);
  if (!parsed) return Unexpected(parsed.error());
  // Runs before matching, so a refused version fails with its own reason even when it is
  // installed.
  if (rules.supported) {
    if (Status st = rules.supported(*parsed); !st) {
      // Not a matching failure: the version itself is refused.
      return Unexpected(errors::New(Sprintf("%s for %s: %s", rules.noMatch->Message(), version, st.error().Message())));
    }
  }
  auto found = ExactMatcher.Match(ins, *parsed);
  if (!found) return Unexpected(Errorf("%w: %s", *rules.noMatch, found.error().Message()));
  return found;
}

Result<InstallationPtr> holderMatch(const std::vector<InstallationPtr>& ins, const Matcher& matcher,
                                    const HolderRules& rules, const VersionConstraint& constraint) {
  // A constraint without a known version skips both branches and fails at the end, even if it has
  // a requirement.
  const bool usable = !constraint.VersionText().empty() && !constraint.Version().IsZero();
  if (usable && constraint.Requires().has_value()) {
    // Walks backwards so that, in a list sorted ascending, the newest fit wins: with 3.8.1, 3.11.4
    // and 3.12.0, ">=3.8, <3.12" gives 3.11.4.
    for (auto it = ins.rbegin(); it != ins.rend(); ++it) {
      if (!constraint.Requires()->Matches((*it)->Version().String())) continue;
      // An unsupported installation is passed over, and the search goes on to older ones.
      if (rules.supported && !rules.supported((*it)->Version())) continue;
      return *it;
    }
  } else if (usable) {
    if (rules.supported) {
      if (Status st = rules.supported(constraint.Version()); !st) {
        return Unexpected(Errorf("%w: %s", *rules.noMatch, st.error().Message()));
      }
    }
    auto found = matcher.Match(ins, constraint.Version());
    if (!found) return Unexpected(Errorf("%w: %s", *rules.noMatch, found.error().Message()));
    return found;
  }
  return Unexpected(Errorf("%w: %s", *rules.noMatch, constraint.String()));
}

}  // namespace halyard::versioning
