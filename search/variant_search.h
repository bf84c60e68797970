// The variant search's result row and its time scanner: each listed
// variant with its content item's GUID, name and title and the failure and
// skip figures of its jobs.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/sql_value.h"
#include "store/variants.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::search {

// "invalid failed filter" and "invalid skipped filter": every failure of
// those filters wraps one of them.
extern const Error ErrInvalidFailedSince;
extern const Error ErrInvalidSkippedSince;

// A NullTime that also reads times arriving as text or bytes, as the
// largest time of a group of jobs does on SQLite.
struct NullTimeScan : store::NullTime {
  [[nodiscard]] Result<store::SqlValue> Value() const { return store::NullTime::Value(); }
  // Null: unset. A time: set. Text or bytes: the first of six layouts that
  // reads it, in UTC; otherwise the last layout's error, the value kept.
  // Anything else: "NullTimeScan: unsupported type %T".
  [[nodiscard]] Status Scan(const store::SqlValue& v);
};

struct VariantSearchRecord {
  store::Variant Variant;
  store::GUID ContentGUID;
  std::string ContentName;
  store::NullString ContentTitle;
  int64_t Failures = 0;
  NullTimeScan LastFailed;
  int64_t Skips = 0;
  NullTimeScan LastSkipped;

  static constexpr auto Fields() {
    using R = VariantSearchRecord;
    return std::tuple{util::Embedded("Variant", &R::Variant),
                      util::Column("ContentGUID", &R::ContentGUID, "content_guid", "content_guid"),
                      util::Column("ContentName", &R::ContentName, "content_name", "content_name"),
                      util::Column("ContentTitle", &R::ContentTitle, "content_title", "content_title"),
                      util::Column("Failures", &R::Failures, "failures", "failures"),
                      util::Column("LastFailed", &R::LastFailed, "last_failed", "last_failed"),
                      util::Column("Skips", &R::Skips, "skips", "skips"),
                      util::Column("LastSkipped", &R::LastSkipped, "last_skipped", "last_skipped")};
  }
};

}  // namespace halyard::search
