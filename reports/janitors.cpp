/*
 * Removes surplus and old renderings as well as old ad-hoc variants, together with their files,
 * store rows and, for jobs still listed, kill orders. Each of the two loops runs a pass at once
 * and another after every successful Receive. A pass asks the store for candidates and handles
 * them one by one, logging a failure and going on with the next. Ad-hoc variants go through a
 * VariantRemover, and the audit entry follows only after a removal has succeeded.
 */
#include "reports/janitors.h"

#include <string>
#include <vector>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "job/jobkill/jobkill.h"
#include "otel/metrics/job.h"
#include "reports/output.h"
#include "store/jobs.h"
#include "store/renderings.h"
#include "util/dirtree.h"
#include "util/fmt.h"

namespace halyard::reports {
namespace {

// Chooses only the wording of the log line; the removal itself is the same for both.
enum class reasonRemoved { age = 0, count = 1 };

// The files go before the row. If deleting them fails, the row stays and a later pass can list the
// rendering again, while the opposite order could leave files that no row points to. The audit
// entry is reached only when both steps succeeded.
Status removeRendering(store::Store& store, const store::Rendering& r) {
  HY_TRY(util::RemoveAll(GetRenderingDir(r.AppId, r.VariantId.Int64(), r.Id.Int64())));
  HY_TRY(store::RemoveRendering(store, r.Id));
  auditing::AuditBySystem(store, store::AuditActorSystem{"Obsolete rendering remover"},
                          store::AuditAction::RemoveRendering, {{"object", &r}}, r.Id.Int64(), r.AppId,
                          r.VariantId.Int64());
  return Ok();
}

void removeRenderings(store::Store& store, zqlog::Logger& logger, const std::vector<store::Rendering>& renderings,
                      reasonRemoved reason) {
  for (const store::Rendering& r : renderings) {
    const int64_t id = r.Id.Int64();
    const int64_t variant = r.VariantId.Int64();
    if (reason == reasonRemoved::age) {
      logger.Infof("Removing rendering %d for variant %d and app %d because it exceeds the allowed age.", id, variant,
                   r.AppId);
    } else {
      logger.Infof("Removing rendering %d for variant %d and app %d because the variant has more renderings than "
                   "permitted",
                   id, variant, r.AppId);
    }
    // One failed rendering must not keep the others from being removed, so the error ends here as
    // a log line.
    if (Status st = removeRendering(store, r); !st) {
      logger.Errorf("Error while removing rendering %d for variant %d and app %d: %s", id, variant, r.AppId,
                    st.error());
    }
  }
}

// Applies two independent limits, the count first and then the age. The age query runs after the
// first removals, so renderings whose rows are already gone are not handled twice. With a limit of
// 1 and an age of 0 the pass does nothing.
void renderingPass(store::Store& store, zqlog::Logger& logger, int64_t maxRenderings, Duration age) {
  // A limit of 1 would also take renderings a render is about to replace;
  // 2 is the smallest limit that removes anything.
  if (maxRenderings > 1) {
    auto excess = store::ListVariantRenderingsWithExcess(store, maxRenderings);
    if (!excess) {
      logger.Errorf("Error while retrieving renderings: %s", excess.error());
    } else {
      removeRenderings(store, logger, *excess, reasonRemoved::count);
    }
  }
  // An age of zero or less turns this check off.
  if (age.ns > 0) {
    auto old = store::ListVariantRenderingsOlderThan(store, age.chrono());
    if (!old) {
      logger.Errorf("Error while retrieving renderings: %s", old.error());
    } else {
      removeRenderings(store, logger, *old, reasonRemoved::age);
    }
  }
}

// Logs a failed removal and returns before the audit entry. The entry is built from v, which stays
// usable after the row has been deleted.
void sweepVariant(store::Store& store, VariantRemover& remover, zqlog::Logger& logger, const store::Variant& v) {
  logger.Infof("Removing old ad-hoc variant %d for app %d", v.Id.Int64(), v.AppId);
  if (Status st = remover.Remove(v); !st) {
    logger.Errorf("Unable to remove old ad-hoc variant %d for app %d: %s", v.Id.Int64(), v.AppId, st.error());
    return;
  }
  auditing::AuditBySystem(store, store::AuditActorSystem{"Obsolete ad-hoc variant remover"},
                          store::AuditAction::RemoveVariant, {{"object", &v}}, v.Id.Int64(), v.Name, v.AppId);
}

// Returns an error only when the listing fails. Failures of single variants are logged in
// sweepVariant, so Ok does not mean that every listed variant is gone.
Status sweep(store::Store& store, VariantRemover& remover, zqlog::Logger& logger, Duration age) {
  HY_TRY_ASSIGN(std::vector<store::Variant> old, store::ListOldAdhocAppVariants(store, age.chrono()));
  for (const store::Variant& v : old) sweepVariant(store, remover, logger, v);
  return Ok();
}

class variantRemover final : public VariantRemover {
 public:
  variantRemover(std::shared_ptr<store::Store> store, std::shared_ptr<const overridesClearer> overrides,
                 std::shared_ptr<zqlog::Logger> logger)
      : store_(std::move(store)), overrides_(std::move(overrides)), logger_(std::move(logger)) {}

  // Works from the jobs through overrides and files to the row, which goes last. An early return
  // on overrides or files thus leaves the variant in the store, where a later attempt can still
  // find it.
  Status Remove(store::Variant variant) override {
    const int64_t id = variant.Id.Int64();
    // Only this node's jobs: every node's remover kills what it runs.
    HY_TRY_ASSIGN(std::vector<store::JobRecord> jobs,
                  store::ListAllJobsByVariantIdAndHostname(*store_, variant.AppId, variant.Id,
                                                           config::Config()->Server.NodeName));
    for (const store::JobRecord& job : jobs) {
      // A job without a kill order does not stop the removal; it is only left out of the cancelled
      // count.
      if (Status st = job::jobkill::CreateSafeJobKillOrder(logger_, *store_, job); !st) {
        logger_->Warnf("Unable to create kill order for job %v", job.Id);
        continue;
      }
      otel::metrics::IncrementJobCancelled(Context::Background(), "variant_removed");
    }
    if (Status st = overrides_->Clear(std::to_string(id)); !st) {
      logger_->Errorf("Unable to clear overrides for variant %d: %s", id, st.error());
      return st;
    }
    if (Status st = util::RemoveAll(GetVariantOutputDir(variant.AppId, id)); !st) {
      logger_->Errorf("Trouble removing files for variant %d: %s", id, st.error());
      return st;
    }
    // The ad-hoc janitor and the remove endpoint may race for one variant.
    if (Status st = store::DeleteVariant(*store_, variant.Id); !st && !api::IsApiErrorCode(st.error(), 17)) {
      logger_->Errorf("Trouble deleting variant %d: %s", id, st.error());
      return st;
    }
    return Ok();
  }

 private:
  // Shared ownership keeps the store, the overrides and the logger alive for as long as the
  // remover exists.
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const overridesClearer> overrides_;
  std::shared_ptr<zqlog::Logger> logger_;
};

}  // namespace

std::shared_ptr<VariantRemover> NewVariantRemover(std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<const overridesClearer> overrides,
                                                  std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<variantRemover>(std::move(store), std::move(overrides), std::move(logger));
}

void RenderingJanitorPass(store::Store& store, zqlog::Logger& logger, int64_t maxRenderings, Duration age) {
  renderingPass(store, logger, maxRenderings, age);
}

// Blocks the calling thread until Receive reports the end, so the store, logger and ticks must
// outlive the call. The first pass comes before the first Receive and does not wait for a tick.
void RunRenderingJanitor(store::Store& store, zqlog::Logger& logger, JanitorTicks& ticks, int64_t maxRenderings,
                         Duration age) {
  do {
    renderingPass(store, logger, maxRenderings, age);
  } while (ticks.Receive());
}

void AdHocJanitorPass(store::Store& store, VariantRemover& remover, zqlog::Logger& logger, Duration age) {
  logger.Infof("Sweeping ad-hoc variants");
  // The error of a failed listing is logged and dropped, which lets RunAdHocJanitor try again on
  // the next tick.
  if (Status st = sweep(store, remover, logger, age); !st) {
    logger.Errorf("Trouble sweeping ad-hoc variants: %s", st.error());
  }
}

void RunAdHocJanitor(store::Store& store, VariantRemover& remover, zqlog::Logger& logger, JanitorTicks& ticks,
                     Duration age) {
  // As with renderings, the pass comes first, so even a source of ticks that has already ended
  // gets one sweep.
  do {
    AdHocJanitorPass(store, remover, logger, age);
  } while (ticks.Receive());
}

}  // namespace halyard::reports
