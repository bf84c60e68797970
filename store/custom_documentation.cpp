/*
 * Reads, replaces and deletes the single documentation text, and describes it for the audit log.
 * The free functions do the work on any runner, including an open transaction. The class at the
 * end binds them to one shared store for callers that know only the interface.
 */
#include "store/custom_documentation.h"

#include <chrono>

#include "store/errors.h"

namespace halyard::store {

AuditActionObject CustomDocumentationRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "custom_documentation";
  return o;
}

zqlog::Fields CustomDocumentationRecord::AuditLogFields() const { return {{"custom_documentation_id", Value(Id)}}; }

std::string CustomDocumentationRecord::AuditIdentifier() const { return std::to_string(Id); }

Result<CustomDocumentationRecord> GetCustomDocumentation(StatementRunner& db) {
  CustomDocumentationRecord r;
  // No WHERE or ORDER BY is needed, since the table holds at most one row.
  Status s = NoRowsAs(db.Get(r, "SELECT id, content, created_time FROM custom_documentation LIMIT 1"), ErrorNotFound);
  if (!s) return Unexpected(s.error());
  return r;
}

Status SetCustomDocumentation(StatementRunner& db, std::string_view content) {
  // The one row has the fixed id 1: two writers meet on the key and the
  // later one updates, where a delete and an insert could both insert.
  const TimePoint now = std::chrono::system_clock::now();
  // In the update, excluded names the row the insert tried to add, so the text and its time are
  // both taken from the same writer.
  HY_TRY(db.Exec(db.Rebind("INSERT INTO custom_documentation (id, content, created_time) VALUES (1, ?, ?) "
                           "ON CONFLICT (id) DO UPDATE SET content = excluded.content, "
                           "created_time = excluded.created_time"),
                 std::string(content), now));
  return Ok();
}

Status DeleteCustomDocumentation(StatementRunner& db) {
  // Clears the whole table without naming the id. The row count then tells whether a text had been
  // set.
  HY_TRY_ASSIGN(auto r, db.Exec("DELETE FROM custom_documentation"));
  if (r.RowsAffected == 0) return Unexpected(ErrorNotFound);
  return Ok();
}

namespace {

class customDocumentationStore final : public CustomDocumentationStore {
 public:
  explicit customDocumentationStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  // The store:: qualifier is required: inside the class the bare name finds the member function,
  // which takes no runner and hides the free one.
  Status DeleteCustomDocumentation() override { return store::DeleteCustomDocumentation(*store_); }
  Result<CustomDocumentationRecord> GetCustomDocumentation() override {
    return store::GetCustomDocumentation(*store_);
  }
  Status SetCustomDocumentation(std::string_view content) override {
    return store::SetCustomDocumentation(*store_, content);
  }

 private:
  // Shared ownership keeps the store alive for as long as this object is in use.
  std::shared_ptr<Store> store_;
};

}  // namespace

std::shared_ptr<CustomDocumentationStore> NewCustomDocumentationStore(std::shared_ptr<Store> store) {
  return std::make_shared<customDocumentationStore>(std::move(store));
}

}  // namespace halyard::store
