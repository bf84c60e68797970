// Renderings: the rendered outputs of report variants (rows of
// renderings) and the listings the rendering janitor removes them by,
// which never return a variant's active rendering.
#pragma once

#include <chrono>
#include <cstdint>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct Rendering : AuditObject {
  storetypes::RenderingId Id;
  int64_t AppId = 0;
  storetypes::VariantId VariantId;
  NullInt64 BundleId;
  NullString JobKey;
  // When the render completed; stored in UTC.
  TimePoint RenderTime{};
  // Nanoseconds.
  int64_t RenderDuration = 0;

  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override { return {}; }

  static constexpr auto Fields() {
    using R = Rendering;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"),
                      util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("VariantId", &R::VariantId, "variant_id", "variant_id"),
                      util::Column("BundleId", &R::BundleId, "bundle_id", "bundle_id"),
                      util::Column("JobKey", &R::JobKey, "job_key", "job_key"),
                      util::Column("RenderTime", &R::RenderTime, "render_time", "render_time"),
                      util::Column("RenderDuration", &R::RenderDuration, "render_duration", "render_duration")};
  }
};

// Stores the rendering (its render time as the same instant in UTC) and
// sets its Id.
[[nodiscard]] Status CreateRendering(StatementRunner& db, Rendering& rendering);
// API error 4 when missing.
[[nodiscard]] Result<Rendering> GetRendering(StatementRunner& db, storetypes::RenderingId id);
// API error 17 when nothing was removed.
[[nodiscard]] Status RemoveRendering(StatementRunner& db, storetypes::RenderingId id);
[[nodiscard]] Result<std::vector<Rendering>> ListVariantRenderings(StatementRunner& db, storetypes::VariantId id);
// Renderings rendered at or before now minus age, without any variant's
// active one, by variant and then oldest first.
[[nodiscard]] Result<std::vector<Rendering>> ListVariantRenderingsOlderThan(StatementRunner& db,
                                                                            std::chrono::nanoseconds age);
// Renderings beyond the newest keep of each variant, without the active
// ones (which still count toward keep), by variant and id.
[[nodiscard]] Result<std::vector<Rendering>> ListVariantRenderingsWithExcess(StatementRunner& db, int64_t keep);
// The latest rendering of that variant and bundle; API error 4 when none.
[[nodiscard]] Result<Rendering> GetLatestRenderingByBundleAndVariant(StatementRunner& db,
                                                                     storetypes::BundleId bundle,
                                                                     storetypes::VariantId variant);

}  // namespace halyard::store
