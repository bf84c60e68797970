// Makes one variant's active rendering another's by copy (row and output
// directory), for duplicate and promote.
#pragma once

#include <memory>

#include "reports/rendering_copier.h"
#include "store/store.h"
#include "store/variants.h"
#include "util/errors.h"

namespace halyard::api::variants {

class RenderingCopier {
 public:
  virtual ~RenderingCopier() = default;
  // Nothing when the source has no active rendering; otherwise a new row
  // copying it into target, its directory copied, activated, and target
  // read back. Each step's failure is a plain error naming the ids; what
  // was done before it stays.
  [[nodiscard]] virtual Status CopyRendering(const store::Variant& source, store::Variant& target) = 0;
};

std::shared_ptr<RenderingCopier> NewRenderingCopier(std::shared_ptr<store::Store> store,
                                                    std::shared_ptr<reports::RenderingDirectoryCopier> directories);

}  // namespace halyard::api::variants
