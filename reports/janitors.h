// The janitors that keep rendered output bounded: the rendering janitor
// (surplus and old renderings) and the ad-hoc janitor (old ad-hoc
// variants), and the variant remover they and the variants endpoints share.
// Every server process runs one of each janitor against the shared store.
#pragma once

#include <chrono>
#include <memory>

#include "reports/overrides.h"
#include "store/store.h"
#include "store/variants.h"
#include "util/channel.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::reports {

using JanitorTicks = util::Channel<std::chrono::system_clock::time_point>;

// Deletes one variant with its kill orders, overrides, output directory and
// record; audits nothing (its callers do).
class VariantRemover {
 public:
  virtual ~VariantRemover() = default;
  // In order: kill orders for the variant's jobs on this node (a listing
  // failure stops before anything is removed; a failed order is only
  // logged), the overrides, the output directory, the record. Stops at the
  // first failing step; a record already gone counts as removed.
  [[nodiscard]] virtual Status Remove(store::Variant variant) = 0;
};

std::shared_ptr<VariantRemover> NewVariantRemover(std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<const overridesClearer> overrides,
                                                  std::shared_ptr<zqlog::Logger> logger);

// One pass at once and one per tick until ticks closes: renderings beyond
// the maxRenderings newest of each variant (only when maxRenderings > 1)
// and renderings rendered at or before now minus age (only when age > 0),
// never a variant's current one. Files go before the record; each failure
// is logged and the pass goes on.
void RunRenderingJanitor(store::Store& store, zqlog::Logger& logger, JanitorTicks& ticks, int64_t maxRenderings,
                         Duration age);
// One pass of RunRenderingJanitor.
void RenderingJanitorPass(store::Store& store, zqlog::Logger& logger, int64_t maxRenderings, Duration age);

// One pass at once and one per tick until ticks closes: every ad-hoc
// variant created more than age ago is removed and audited
// "remove_variant"; one variant's failure does not stop the others.
void RunAdHocJanitor(store::Store& store, VariantRemover& remover, zqlog::Logger& logger, JanitorTicks& ticks,
                     Duration age);
// One pass of RunAdHocJanitor.
void AdHocJanitorPass(store::Store& store, VariantRemover& remover, zqlog::Logger& logger, Duration age);

}  // namespace halyard::reports
