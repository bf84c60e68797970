// Copies one rendering's output into another variant's rendering directory,
// for the variants endpoints that duplicate or promote a variant.
#pragma once

#include <cstdint>
#include <memory>

#include "apps/runas/owners.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"

namespace halyard::reports {

class RenderingDirectoryCopier {
 public:
  virtual ~RenderingDirectoryCopier() = default;
  // Copies into a "temp.copy." directory of the target variant owned by the
  // content's set-up owners, then renames it to the target rendering's
  // directory: the target appears whole or not at all, and the temporary
  // directory never outlives the call.
  [[nodiscard]] virtual Status CopyRenderingDirectory(int64_t appId, store::storetypes::VariantId sourceVariantId,
                                                      store::storetypes::RenderingId sourceRenderingId,
                                                      store::storetypes::VariantId targetVariantId,
                                                      store::storetypes::RenderingId targetRenderingId) = 0;
};

std::shared_ptr<RenderingDirectoryCopier> NewRenderingDirectoryCopier(
    std::shared_ptr<apps::runas::OwnersService> ownersService);

}  // namespace halyard::reports
