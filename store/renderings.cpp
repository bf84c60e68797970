/*
 * Stores, reads and deletes renderings and lists those due for clean-up. Reads of a single row
 * turn an empty result into an API error, whereas the listings share one helper and return an
 * empty vector. The clean-up listings only select; removal is a separate call to RemoveRendering.
 */
#include "store/renderings.h"

#include "api/api_error.h"
#include "store/errors.h"

namespace halyard::store {

namespace {

Result<std::vector<Rendering>> list(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<Rendering> out;
  HY_TRY(db.SelectArgs(out, db.Rebind(query), std::move(args)));
  return out;
}

}  // namespace

AuditActionObject Rendering::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id.Int64();
  o.ObjectType = "rendering";
  o.ObjectDesc = Id.String();
  return o;
}

Status CreateRendering(StatementRunner& db, Rendering& rendering) {
  // TimePoint is an instant already; it is written in UTC.
  return InsertReturning(db,
                         "INSERT INTO renderings (app_id, variant_id, bundle_id, job_key, render_time, "
                         "render_duration) VALUES (:app_id, :variant_id, :bundle_id, :job_key, :render_time, "
                         ":render_duration)",
                         rendering);
}

Result<Rendering> GetRendering(StatementRunner& db, storetypes::RenderingId id) {
  Rendering r;
  // The star fetches every table column, and scanning fails on a column without a field in
  // Rendering::Fields.
  HY_TRY(NoRowsAs(db.Get(r, db.Rebind("SELECT * FROM renderings WHERE id = ?"), id), 4));
  return r;
}

Status RemoveRendering(StatementRunner& db, storetypes::RenderingId id) {
  HY_TRY_ASSIGN(auto res, db.Exec(db.Rebind("DELETE FROM renderings WHERE id = ?"), id));
  if (res.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

Result<std::vector<Rendering>> ListVariantRenderings(StatementRunner& db, storetypes::VariantId id) {
  return list(db, "SELECT * FROM renderings WHERE variant_id = ?", {SqlValue::Int(id.Int64())});
}

Result<std::vector<Rendering>> ListVariantRenderingsOlderThan(StatementRunner& db, std::chrono::nanoseconds age) {
  // Taken from this process's clock: at 12:00 with an age of 1h the threshold is 11:00, and a
  // rendering from exactly 11:00 is listed.
  TimePoint threshold = std::chrono::system_clock::now() - age;
  // COALESCE matters for a variant whose rendering_id is null: comparing r.id with NULL is never
  // true, so all its rows would drop out.
  return list(db,
              "SELECT r.* FROM renderings r JOIN variants v ON r.variant_id = v.id "
              "WHERE r.render_time <= ? AND r.id != COALESCE(v.rendering_id, -1) "
              "ORDER BY r.variant_id ASC, r.render_time ASC",
              {SqlValue::Time(threshold)});
}

Result<std::vector<Rendering>> ListVariantRenderingsWithExcess(StatementRunner& db, int64_t keep) {
  // SQLite accepts OFFSET only after a LIMIT, where -1 means unlimited; PostgreSQL rejects a
  // negative limit and spells it ALL.
  const char* noLimit = db.DriverName() == "postgres" ? "LIMIT ALL" : "LIMIT -1";
  // The active rendering is dropped after the offset is applied. With keep 1 and renderings 3h
  // (active), 2h and 1min old, the offset passes over the 1min one and only the 2h one is
  // returned.
  std::string query = std::string(
                          "SELECT r.* FROM renderings r JOIN variants v ON r.variant_id = v.id "
                          "WHERE r.id IN (SELECT x.id FROM renderings x WHERE x.variant_id = r.variant_id "
                          "ORDER BY x.render_time DESC ") +
                      noLimit +
                      " OFFSET ?) AND r.id != COALESCE(v.rendering_id, -1) ORDER BY r.variant_id, r.id";
  return list(db, query, {SqlValue::Int(keep)});
}

Result<Rendering> GetLatestRenderingByBundleAndVariant(StatementRunner& db, storetypes::BundleId bundle,
                                                       storetypes::VariantId variant) {
  Rendering r;
  HY_TRY(NoRowsAs(db.Get(r, db.Rebind("SELECT * FROM renderings WHERE bundle_id = ? AND variant_id = ? "
                                      "ORDER BY render_time DESC LIMIT 1"),
                         bundle, variant),
                  4));
  return r;
}

}  // namespace halyard::store
