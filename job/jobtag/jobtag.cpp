#include "job/jobtag/jobtag.h"

#include "util/fmt.h"

namespace halyard::job::jobtag {

Status Tag::Scan(const store::SqlValue& v) {
  switch (v.kind()) {
    case store::SqlValue::Kind::Null:
      text_ = Unknown;
      return Ok();
    case store::SqlValue::Kind::Text:
    case store::SqlValue::Kind::Blob:
      text_ = v.AsText();
      return Ok();
    default:
      return std::unexpected(Errorf("sql: cannot convert %s to Tag", v.TypeName()));
  }
}

Tag TagForJob(const Tag& tag, bool systemCheck) { return systemCheck ? Tag(SelfTest) : tag; }

}  // namespace halyard::job::jobtag
