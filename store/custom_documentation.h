// The administrator's own documentation text: at most one row, always id 1,
// set by one upsert so concurrent writers cannot leave two. The rest of the
// system reaches it through CustomDocumentationStore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "store/audit_object.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct CustomDocumentationRecord : AuditObject {
  int64_t Id = 0;
  std::string Content;
  // UTC.
  TimePoint CreatedTime{};

  // Object type "custom_documentation", no description.
  AuditActionObject AsAuditObject() const override;
  // "custom_documentation_id".
  zqlog::Fields AuditLogFields() const override;
  // The id in decimal.
  std::string AuditIdentifier() const;

  static constexpr auto Fields() {
    using R = CustomDocumentationRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("Content", &R::Content, "content", "content"),
                      util::Column("CreatedTime", &R::CreatedTime, "created_time", "created_time")};
  }
};

// ErrorNotFound, and an empty record, when none is set.
[[nodiscard]] Result<CustomDocumentationRecord> GetCustomDocumentation(StatementRunner& db);
// Replaces the text (created now, in UTC) with one statement, on whatever
// db is bound to: a caller's open transaction or the connection.
[[nodiscard]] Status SetCustomDocumentation(StatementRunner& db, std::string_view content);
// ErrorNotFound when none was set.
[[nodiscard]] Status DeleteCustomDocumentation(StatementRunner& db);

// The three operations over one store, for the administration API.
class CustomDocumentationStore {
 public:
  virtual ~CustomDocumentationStore() = default;
  [[nodiscard]] virtual Status DeleteCustomDocumentation() = 0;
  [[nodiscard]] virtual Result<CustomDocumentationRecord> GetCustomDocumentation() = 0;
  [[nodiscard]] virtual Status SetCustomDocumentation(std::string_view content) = 0;
};

std::shared_ptr<CustomDocumentationStore> NewCustomDocumentationStore(std::shared_ptr<Store> store);

}  // namespace halyard::store
