/*
 * Defines the two filter errors and NullTimeScan::Scan, which sets an optional time according to
 * the kind of database value. Time and Valid are written only when a value is accepted, so a
 * failed scan leaves the earlier result in place.
 */
#include "search/variant_search.h"

#include "util/fmt.h"
#include "util/timefmt.h"

namespace halyard::search {

const Error ErrInvalidFailedSince = errors::New("invalid failed filter");
const Error ErrInvalidSkippedSince = errors::New("invalid skipped filter");

Status NullTimeScan::Scan(const store::SqlValue& v) {
  using Kind = store::SqlValue::Kind;
  switch (v.kind()) {
    case Kind::Null:
      Time = {};
      Valid = false;
      return Ok();
    case Kind::Time:
      Time = v.AsTime();
      Valid = true;
      return Ok();
    case Kind::Text:
    case Kind::Blob: {
      // Tried in order, the forms with a space first; a text without an offset, such as 2024-03-01
      // 10:00:00, is read as UTC.
      static constexpr std::string_view kLayouts[] = {
          "2006-01-02 15:04:05.999999999-07:00",
          "2006-01-02 15:04:05.999999999",
          "2006-01-02 15:04:05-07:00",
          "2006-01-02 15:04:05",
          util::kRFC3339Nano,
          util::kRFC3339,
      };
      Status last = Ok();
      for (std::string_view layout : kLayouts) {
        auto t = util::ParseTime(layout, v.AsText());
        if (t) {
          Time = *t;
          Valid = true;
          return Ok();
        }
        last = Unexpected(t.error());
      }
      return last;
    }
    default:
      return Unexpected(Errorf("NullTimeScan: unsupported type %s", v.TypeName()));
  }
}

}  // namespace halyard::search
