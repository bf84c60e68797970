/*
 * Reads and writes the rows of variants, and converts the visibility value between its integer,
 * its name and its JSON form. Single statements run on whatever StatementRunner the caller passes,
 * so they can take part in a caller's transaction, while creating and deleting need a Store
 * because they open or join one themselves. Queries are written with ? and go through Rebind
 * before they run. A missing row becomes an API error whose number depends on the operation,
 * except in the lookup by key, where it is a normal answer.
 */
#include "store/variants.h"

#include <cmath>

#include "api/api_error.h"
#include "store/errors.h"
#include "store/feature_usage.h"
#include "store/id_list.h"
#include "store/renderings.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/random.h"

namespace halyard::store {

// The position of a name is its stored value, so reordering or inserting names would change the
// meaning of existing rows. NewVisibility and String both index by it.
const std::vector<std::string> Visibilities = {"public", "private", "ad-hoc"};

namespace {

constexpr std::string_view kVariantsFeature = "parameterized_prosedown_variants";
constexpr int kKeyDraws = 10;

// Changes ASCII letters alone, whatever the locale; the bytes of other characters pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Floor rounds down on both sides of the epoch: half a second before it gives -1, not 0.
int64_t wholeSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

Result<Variant> getOne(StatementRunner& db, std::string_view query, const SqlValue& arg) {
  Variant v;
  HY_TRY(NoRowsAs(db.GetArgs(v, db.Rebind(query), {arg}), 4));
  return v;
}

Result<std::vector<Variant>> list(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<Variant> out;
  HY_TRY(db.SelectArgs(out, db.Rebind(query), std::move(args)));
  return out;
}

}  // namespace

std::string Visibility::String() const {
  // The constructor takes any integer, so the index is checked here: Visibility(5) gives an empty
  // name.
  if (v_ < 0 || v_ >= static_cast<int64_t>(Visibilities.size())) return {};
  return Visibilities[static_cast<size_t>(v_)];
}

std::string Visibility::MarshalJSON() const { return util::JSONQuote(String()); }

Status Visibility::Scan(const SqlValue& v) { return ScanValue(v_, v); }

Result<Visibility> NewVisibility(std::string_view text) {
  std::string l = lower(text);
  for (size_t i = 0; i < Visibilities.size(); i++) {
    if (Visibilities[i] == l) return Visibility(static_cast<int64_t>(i));
  }
  return Unexpected(Errorf("String %s can't be decoded to Visibility", std::string(text)));
}

Status Visibility::UnmarshalJSON(std::string_view data) {
  auto parsed = util::ParseJSON(data);
  // Text that does not decode counts as null, as the stored forms expect.
  if (!parsed || parsed->is_null()) {
    *this = VisibilityPrivate;
    return Ok();
  }
  const nlohmann::json& j = *parsed;
  if (j.is_number()) {
    double f = j.get<double>();
    // Truncating comes before the range check, so 1.9 counts as 1 and -0.5 as 0. The check is made
    // on the double, because converting one that does not fit in int64_t is undefined.
    double t = std::trunc(f);
    if (t == 0 || t == 1 || t == 2) {
      v_ = static_cast<int64_t>(t);
      return Ok();
    }
    return Unexpected(Errorf("Value %f can't be decoded to Visibility", f));
  }
  if (j.is_string()) {
    auto v = NewVisibility(j.get<std::string>());
    // Assigned before the error is returned, so an unknown name leaves 0 here, while a number out
    // of range leaves the old value.
    v_ = v ? v->Int64() : 0;
    if (!v) return Unexpected(v.error());
    return Ok();
  }
  // Arrays and objects fill the %v with nothing, which leaves two spaces in the message.
  return Unexpected(Errorf("Type %v can't be decoded to Visibility", j.is_boolean() ? "bool" : ""));
}

std::string Variant::AuditDisplayName() const { return Sprintf("%d %s", AppId, Name); }

AuditActionObject Variant::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id.Int64();
  o.ObjectType = "variant";
  o.ObjectDesc = AuditDisplayName();
  return o;
}

zqlog::Fields Variant::AuditLogFields() const {
  return {{"variant_id", Id.Int64()}, {"variant_key", Key.String()}, {"variant_name", Name}};
}

bool Variant::ImmutableFieldsChanged(const Variant& o) const {
  bool renderTimeChanged =
      RenderTime.Valid != o.RenderTime.Valid || wholeSeconds(RenderTime.Time) != wholeSeconds(o.RenderTime.Time);
  return AppId != o.AppId || Key != o.Key || OwnerId != o.OwnerId || Visibility != o.Visibility ||
         ActiveRenderingBundleId != o.ActiveRenderingBundleId || IsDefault != o.IsDefault ||
         wholeSeconds(CreatedTime) != wholeSeconds(o.CreatedTime) || ActiveRenderingId != o.ActiveRenderingId ||
         renderTimeChanged || RenderDuration != o.RenderDuration;
}

bool IsNameValid(std::string_view name, bool isDefault) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // The empty test must come first, as front and back are undefined on an empty view. Only ASCII
  // white space is looked for.
  if (!name.empty() && (space(name.front()) || space(name.back()))) return false;
  // The limit is in bytes: 25 letters "é" in UTF-8 already fill it.
  if (name.empty() || name.size() > 50) return false;
  if (isDefault) return true;
  return lower(name) != "default";
}

// One statement sets the four rendering columns, so a reader never sees the id of one rendering
// with the time of another.
Status ActivateRendering(StatementRunner& db, const Rendering& r) {
  HY_TRY_ASSIGN(auto res, db.Exec(db.Rebind("UPDATE variants SET bundle_id = ?, rendering_id = ?, render_time = ?, "
                                            "render_duration = ? WHERE id = ?"),
                                  r.BundleId, r.Id, r.RenderTime, r.RenderDuration, r.VariantId));
  if (res.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

// Here ErrNoRows is the success: it means that the drawn key is free. A row found leads to another
// draw, and any other error ends the search at once. The lookup reserves nothing, so CreateVariant
// inserts the key right afterwards in the same transaction.
Result<storetypes::VariantKey> FindUnusedVariantKey(StatementRunner& db) {
  for (int i = 0; i < kKeyDraws; i++) {
    std::string key = util::RandomString(8);
    int64_t one = 0;
    Status s = db.Get(one, db.Rebind("SELECT 1 FROM variants WHERE key = ?"), key);
    if (!s && errors::Is(s.error(), ErrNoRows)) return storetypes::VariantKey(key);
    if (!s) return Unexpected(s.error());
  }
  return Unexpected(errors::New("Could not find an unused variant key"));
}

Status CreateVariant(Store& db, Variant& variant) {
  return InTransaction(db, [&](Store& tx) -> Status {
    // Replaces any key the caller had set, and the new one stays in the record even when the
    // insert then fails.
    HY_TRY_ASSIGN(variant.Key, FindUnusedVariantKey(tx));
    HY_TRY(tx.Insert("INSERT INTO variants (app_id, bundle_id, key, is_default, name, email_collaborators, "
                     "email_viewers, email_all, created_time, rendering_id, render_time, render_duration, "
                     "visibility, owner_id) VALUES (:app_id, :bundle_id, :key, :is_default, :name, "
                     ":email_collaborators, :email_viewers, :email_all, :created_time, :rendering_id, "
                     ":render_time, :render_duration, :visibility, :owner_id)",
                     variant));
    if (!variant.IsDefault) MarkFeatureUsed(tx, kVariantsFeature);
    return Ok();
  });
}

Status DeleteVariant(Store& db, storetypes::VariantId id) {
  return InTransaction(db, [&](Store& tx) -> Status {
    // The order matters: history rows carry the variant's key rather than its id, so the
    // sub-select needs the variants row to be still there. That row therefore goes last.
    static constexpr const char* kSteps[] = {
        "DELETE FROM schedule WHERE variant_id = ?",
        "DELETE FROM schedule_history WHERE variant_key = (SELECT key FROM variants WHERE id = ?)",
        "DELETE FROM subscription WHERE variant_id = ?",
        "DELETE FROM renderings WHERE variant_id = ?",
    };
    for (const char* step : kSteps) HY_TRY(tx.Exec(tx.Rebind(step), id));
    HY_TRY_ASSIGN(auto res, tx.Exec(tx.Rebind("DELETE FROM variants WHERE id = ?"), id));
    // Only this count is checked, since a variant may well have no schedules or renderings.
    // Returning an error from inside the transaction is what undoes the steps before it.
    if (res.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
    if (res.RowsAffected > 1) return Unexpected(errors::New("Failure deleting variant."));
    return Ok();
  });
}

Result<Variant> GetAppDefaultVariant(StatementRunner& db, int64_t appId) {
  Variant v;
  HY_TRY(NoRowsAs(db.Get(v, db.Rebind("SELECT * FROM variants WHERE app_id = ? AND is_default = ?"), appId, true), 4));
  return v;
}

Result<Variant> GetVariant(StatementRunner& db, storetypes::VariantId id) {
  return getOne(db, "SELECT * FROM variants WHERE id = ?", SqlValue::Int(id.Int64()));
}

// There are three outcomes: an error, a result holding an empty optional, and a variant. Callers
// must test both levels before they use the value.
Result<std::optional<Variant>> GetAppVariantByKey(StatementRunner& db, const storetypes::VariantKey& key) {
  Variant v;
  Status s = db.Get(v, db.Rebind("SELECT * FROM variants WHERE key = ?"), key);
  if (!s && errors::Is(s.error(), ErrNoRows)) return std::optional<Variant>();
  if (!s) return Unexpected(s.error());
  return std::optional<Variant>(std::move(v));
}

Result<std::vector<Variant>> ListAllVariants(StatementRunner& db) { return list(db, "SELECT * FROM variants", {}); }

Result<std::vector<Variant>> ListAppVariants(StatementRunner& db, int64_t appId) {
  return list(db, "SELECT * FROM variants WHERE app_id = ?", {SqlValue::Int(appId)});
}

Result<std::vector<Variant>> ListAppVariantsForUser(StatementRunner& db, int64_t appId, int64_t userId) {
  return list(db,
              "SELECT * FROM variants WHERE app_id = ? AND NOT (visibility = ? AND owner_id != ?) "
              "AND visibility != ?",
              {SqlValue::Int(appId), SqlValue::Int(VisibilityPrivate.Int64()), SqlValue::Int(userId),
               SqlValue::Int(VisibilityAdhoc.Int64())});
}

Result<std::vector<Variant>> ListOldAdhocAppVariants(StatementRunner& db, std::chrono::nanoseconds age) {
  // Whole seconds written as digits: no outside text reaches the statement.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // The seconds stand inside a quoted literal, where a placeholder would not be recognised. An age
  // of 60 s gives INTERVAL '60 seconds' on postgres and the modifier '-60 seconds' otherwise.
  std::string query =
      db.DriverName() == "postgres"
          ? Sprintf("SELECT * FROM variants WHERE visibility = ? AND created_time < NOW() - INTERVAL '%d seconds'",
                    seconds)
          : Sprintf("SELECT * FROM variants WHERE visibility = ? AND created_time < datetime('now', '-%d seconds')",
                    seconds);
  return list(db, query, {SqlValue::Int(VisibilityAdhoc.Int64())});
}

Result<std::vector<Variant>> ListVariantsByIds(StatementRunner& db, const std::vector<storetypes::VariantId>& ids) {
  std::vector<Variant> out;
  if (ids.empty()) return out;
  const std::string driver = db.DriverName();
  // The whole list travels as one argument, so its length does not run into the database's limit
  // on parameters. Condition and argument must be built for the same driver. Unknown ids are
  // simply absent from the result, and a repeated id does not repeat its row.
  HY_TRY(db.SelectArgs(out, db.Rebind("SELECT * FROM variants WHERE " + IdListCondition(driver, "id")),
                       {IdListArg(driver, ids)}));
  return out;
}

// Writes the whole record, so start from a loaded variant: fields left at their defaults would
// overwrite the owner and clear the active rendering, and a copy loaded before ActivateRendering
// ran would put the earlier rendering back. ImmutableFieldsChanged is not consulted here; a caller
// acting for a client has to check it first.
Status UpdateVariant(StatementRunner& db, const Variant& variant) {
  HY_TRY_ASSIGN(auto res, db.NamedExec("UPDATE variants SET owner_id = :owner_id, bundle_id = :bundle_id, "
                                       "is_default = :is_default, name = :name, email_collaborators = "
                                       ":email_collaborators, email_viewers = :email_viewers, email_all = "
                                       ":email_all, created_time = :created_time, rendering_id = :rendering_id, "
                                       "render_time = :render_time, render_duration = :render_duration "
                                       "WHERE id = :id",
                                       variant));
  if (res.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  // Comes after the row count check, so that an update of a missing variant marks nothing.
  if (!variant.IsDefault) MarkFeatureUsed(db, kVariantsFeature);
  return Ok();
}

}  // namespace halyard::store
