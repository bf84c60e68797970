/*
 * Creates the R holders: a sorted one whose matching failures carry the R sentinel error, and a
 * disabled one that refuses look-ups.
 */
#include "r/hold.h"

#include "r/errors.h"

namespace halyard::r {

Result<std::shared_ptr<HoldR>> NewHoldR(std::string_view matching) {
  auto matcher = versioning::GetVersionMatcher("R.VersionMatching", matching);
  if (!matcher) return Unexpected(matcher.error());
  return std::make_shared<versioning::SortedHolder<HoldR>>(*matcher,
                                                            versioning::HolderRules{&ErrNoMatchingInstallation, {}});
}

std::shared_ptr<HoldR> DisabledHoldR() {
  // Built on the first call; C++ initializes it once even when first calls coincide.
  static const auto disabled = std::make_shared<versioning::DisabledHolder<HoldR>>(
      "Can't get installation by version because R is disabled",
      "Can't match version to installation because R is disabled");
  return disabled;
}

}  // namespace halyard::r
