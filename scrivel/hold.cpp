/*
 * Makes the holders for Scrivel installations: a sorted one that matches by a named mode, or a
 * disabled one whose lookups are given fixed messages.
 */
#include "scrivel/hold.h"

#include "scrivel/errors.h"

namespace halyard::scrivel {

Result<std::shared_ptr<HoldScrivel>> NewHoldScrivel(std::string_view matching) {
  auto matcher = versioning::GetVersionMatcher("Scrivel.VersionMatching", matching);
  if (!matcher) return Unexpected(matcher.error());
  // The rules take the sentinel's address, which is valid for the whole program.
  return std::make_shared<versioning::SortedHolder<HoldScrivel>>(*matcher,
                                                            versioning::HolderRules{&ErrNoMatchingInstallation, {}});
}

std::shared_ptr<HoldScrivel> DisabledHoldScrivel() {
  // Created on the first call; later calls share it.
  static const auto disabled = std::make_shared<versioning::DisabledHolder<HoldScrivel>>(
      "Can't get installation by version because Scrivel is disabled",
      "Can't match version to installation because Scrivel is disabled");
  return disabled;
}

}  // namespace halyard::scrivel
