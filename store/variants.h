// Report variants: the named rendering setups of a rendered content item
// (rows of variants), with their visibility, their active rendering and
// the operations that create, change, list and remove them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct Rendering;

// Who sees a variant: 0 "public", 1 "private" (its owner), 2 "ad-hoc" (a
// temporary variant, listed for removal by age).
class Visibility {
 public:
  constexpr Visibility() = default;
  constexpr explicit Visibility(int64_t v) : v_(v) {}
  constexpr int64_t Int64() const { return v_; }
  // The name; "" for a value outside 0-2, which is never stored.
  std::string String() const;
  bool Is(Visibility other) const { return v_ == other.v_; }
  std::string MarshalText() const { return String(); }
  std::string MarshalJSON() const;
  // null (and text that is not JSON) is private; a number is truncated and
  // must be 0-2 ("Value %f can't be decoded to Visibility", unchanged); a
  // string goes through NewVisibility (0 on failure); other types fail with
  // "Type %v can't be decoded to Visibility".
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);

  [[nodiscard]] Result<SqlValue> Value() const { return SqlValue::Int(v_); }
  [[nodiscard]] Status Scan(const SqlValue& v);
  friend constexpr bool operator==(Visibility, Visibility) = default;

 private:
  int64_t v_ = 0;
};
inline constexpr Visibility VisibilityPublic{0};
inline constexpr Visibility VisibilityPrivate{1};
inline constexpr Visibility VisibilityAdhoc{2};
// The names in value order.
extern const std::vector<std::string> Visibilities;

// The value named text in any letter case; another text fails with
// "String %s can't be decoded to Visibility".
[[nodiscard]] Result<Visibility> NewVisibility(std::string_view text);

struct Variant : AuditObject {
  storetypes::VariantId Id;
  int64_t AppId = 0;
  storetypes::VariantKey Key;
  NullInt64 ActiveRenderingBundleId;
  bool IsDefault = false;
  std::string Name;
  bool EmailCollaborators = false;
  bool EmailViewers = false;
  bool EmailAll = false;
  TimePoint CreatedTime{};
  NullInt64 ActiveRenderingId;
  NullTime RenderTime;
  // Nanoseconds.
  NullInt64 RenderDuration;
  store::Visibility Visibility;
  int64_t OwnerId = 0;

  // "<content id> <name>".
  std::string AuditDisplayName() const;
  AuditActionObject AsAuditObject() const override;
  zqlog::Fields AuditLogFields() const override;
  // Whether going from this record to other changes a field clients may
  // not change: all but Id, Name and the mail flags; times compared in
  // whole seconds.
  bool ImmutableFieldsChanged(const Variant& other) const;

  static constexpr auto Fields() {
    using R = Variant;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"),
                      util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("Key", &R::Key, "key", "key"),
                      util::Column("ActiveRenderingBundleId", &R::ActiveRenderingBundleId, "bundle_id", "bundle_id"),
                      util::Column("IsDefault", &R::IsDefault, "is_default", "is_default"),
                      util::Column("Name", &R::Name, "name", "name"),
                      util::Column("EmailCollaborators", &R::EmailCollaborators, "email_collaborators",
                                   "email_collaborators"),
                      util::Column("EmailViewers", &R::EmailViewers, "email_viewers", "email_viewers"),
                      util::Column("EmailAll", &R::EmailAll, "email_all", "email_all"),
                      util::Column("CreatedTime", &R::CreatedTime, "created_time", "created_time"),
                      util::Column("ActiveRenderingId", &R::ActiveRenderingId, "rendering_id", "rendering_id"),
                      util::Column("RenderTime", &R::RenderTime, "render_time", "render_time"),
                      util::Column("RenderDuration", &R::RenderDuration, "render_duration", "render_duration"),
                      util::Column("Visibility", &R::Visibility, "visibility", "visibility"),
                      util::Column("OwnerId", &R::OwnerId, "owner_id", "owner_id")};
  }
};

// Whether a variant name is acceptable: no surrounding white space, 1 to
// 50 bytes, and not "default" (any case) unless the variant is the default.
bool IsNameValid(std::string_view name, bool isDefault);

// Makes the rendering its variant's active one; API error 18 when the
// variant does not exist.
[[nodiscard]] Status ActivateRendering(StatementRunner& db, const Rendering& rendering);
// Stores a new variant with a fresh key (set in the record, with Id), in a
// transaction (joining the store's own); a non-default variant marks the
// feature "parameterized_prosedown_variants".
[[nodiscard]] Status CreateVariant(Store& db, Variant& variant);
// Removes the variant with its schedules, schedule history, subscriptions
// and renderings, all or nothing: API error 17 when there is no such
// variant, "Failure deleting variant." when more than one row went.
[[nodiscard]] Status DeleteVariant(Store& db, storetypes::VariantId id);
// A key no variant has, in up to 10 draws; then "Could not find an unused
// variant key".
[[nodiscard]] Result<storetypes::VariantKey> FindUnusedVariantKey(StatementRunner& db);
// API error 4 when missing.
[[nodiscard]] Result<Variant> GetAppDefaultVariant(StatementRunner& db, int64_t appId);
[[nodiscard]] Result<Variant> GetVariant(StatementRunner& db, storetypes::VariantId id);
// None (and no error) when no variant has the key.
[[nodiscard]] Result<std::optional<Variant>> GetAppVariantByKey(StatementRunner& db,
                                                                const storetypes::VariantKey& key);
// Lists in no particular order.
[[nodiscard]] Result<std::vector<Variant>> ListAllVariants(StatementRunner& db);
[[nodiscard]] Result<std::vector<Variant>> ListAppVariants(StatementRunner& db, int64_t appId);
// The item's variants a user may see: no ad-hoc ones, no private ones of
// other owners.
[[nodiscard]] Result<std::vector<Variant>> ListAppVariantsForUser(StatementRunner& db, int64_t appId, int64_t userId);
// Ad-hoc variants created more than age ago (whole seconds), by the
// database's clock.
[[nodiscard]] Result<std::vector<Variant>> ListOldAdhocAppVariants(StatementRunner& db,
                                                                   std::chrono::nanoseconds age);
// An empty list gives an empty result without a statement.
[[nodiscard]] Result<std::vector<Variant>> ListVariantsByIds(StatementRunner& db,
                                                             const std::vector<storetypes::VariantId>& ids);
// Rewrites every column but app_id, key and visibility; API error 18 when
// the variant does not exist. A non-default variant marks the feature.
[[nodiscard]] Status UpdateVariant(StatementRunner& db, const Variant& variant);

}  // namespace halyard::store
