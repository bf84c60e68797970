// POST /__api__/variants/:id/duplicate and /promote: a variant's overrides
// and current rendering carried into a new variant, or into another
// variant of the same report.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "api/variants/variant_endpoint.h"
#include "reports/rendering_copier.h"

namespace halyard::api::variants {

// A new variant owned by the caller with the source's visibility (or the
// query's "visibility", any other text a plain failure), a random or the
// query's "variant_name", no mail to all, and the source's overrides and a
// copy of its rendering. With viewerOnDemandReports, viewer rights suffice
// for an ad-hoc copy.
router::invoker::InvokerFactory NewDuplicateFactory(VariantServices services,
                                                    std::shared_ptr<reports::RenderingDirectoryCopier> directories,
                                                    bool viewerOnDemandReports);
// The query's "source_key" variant's overrides and rendering into the path's
// variant: API errors 12, 67, 133, 68, 69 and 70 before the rights (editor
// on the target, viewer on the source), 71 for an item without parameters.
router::invoker::InvokerFactory NewPromoteFactory(VariantServices services,
                                                  std::shared_ptr<reports::RenderingDirectoryCopier> directories);

}  // namespace halyard::api::variants
