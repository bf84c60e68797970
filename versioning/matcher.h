// The rules that pick the installation serving a requested runtime version:
// "exact", "major-minor" and "nearest", chosen by the name in a setting.
// Every matcher expects its list sorted by InstallationSlice.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "versioning/installation.h"
#include "versioning/version.h"

namespace halyard::versioning {

// The name of a matching rule: "exact", "nearest" or "major-minor".
using Matching = std::string;

// A stateless matching rule, shared by all threads.
class Matcher {
 public:
  virtual ~Matcher() = default;
  // The installation for v from a sorted list. Fails with
  // NoInstallationsError on an empty list, and with a message naming v when
  // the rule finds none.
  [[nodiscard]] virtual Result<InstallationPtr> Match(std::span<const InstallationPtr> ins,
                                                      const Version& v) const = 0;
  virtual versioning::Matching Matching() const = 0;
};

// Only the same major.minor.patch.
extern const Matcher& ExactMatcher;
// The exact version, else the same major.minor with the closest patch
// (lowest above, else highest below).
extern const Matcher& MajorMinorMatcher;
// As MajorMinorMatcher, else the lowest version above v, else the highest
// installed; never fails on a non-empty list.
extern const Matcher& NearestMatcher;

// The matcher named by matching (exact, case-sensitive names); source names
// the setting that held it, for the message.
[[nodiscard]] Result<const Matcher*> GetVersionMatcher(std::string_view source, std::string_view matching);

}  // namespace halyard::versioning
