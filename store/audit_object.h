// What stored records give the audit log: the object row an entry names
// them by and their log fields, and the actor who acted. Records implement
// AuditObject; the audit log itself (store/audit) writes and reads entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "store/guid.h"
#include "util/record_fields.h"
#include "zqlog/fields.h"

namespace halyard::store {

// The name of a part of the server that acts on its own ("Auth Provider",
// "Scheduled email checker"): the actor of system audit entries.
struct AuditActorSystem {
  std::string Name;
  friend bool operator==(const AuditActorSystem&, const AuditActorSystem&) = default;
};

// Who acted: a user (its id, GUID and audit display name) or a component
// of the server itself (id 0, no GUID, the component's name).
struct AuditLogActor {
  int64_t Id = 0;
  NullGUID Guid;
  std::string Description;

  // An actor with neither an id nor a description cannot be written.
  bool Present() const { return Id != 0 || !Description.empty(); }
};

// One row of audit_objects: a record named by an entry.
struct AuditActionObject {
  int64_t Id = 0;
  int64_t AuditId = 0;
  std::string Relationship;
  int64_t ObjectId = 0;
  std::string ObjectType;
  std::string ObjectDesc;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &AuditActionObject::Id, "id", "id"),
                      util::Column("AuditId", &AuditActionObject::AuditId, "audit_id", "audit_id"),
                      util::Column("Relationship", &AuditActionObject::Relationship, "relationship", "relationship"),
                      util::Column("ObjectId", &AuditActionObject::ObjectId, "object_id", "object_id"),
                      util::Column("ObjectType", &AuditActionObject::ObjectType, "object_type", "object_type"),
                      util::Column("ObjectDesc", &AuditActionObject::ObjectDesc, "object_desc", "object_desc")};
  }
  friend bool operator==(const AuditActionObject&, const AuditActionObject&) = default;
};

// A stored record that audit entries can name.
class AuditObject {
 public:
  virtual ~AuditObject() = default;
  // The record's object row with ObjectId, ObjectType (a short type word
  // such as "user") and ObjectDesc set; Id, AuditId and Relationship stay
  // zero, the log fills them when it writes the row.
  virtual AuditActionObject AsAuditObject() const = 0;
  // The record's fields for the audit log line ("user_id", "user_guid",
  // "user_role" of a user, say).
  virtual zqlog::Fields AuditLogFields() const = 0;
};

// The records one entry names, by relationship: "actor", "subject" or
// "object". The pointers need to live only for the call they are passed to.
using AuditObjects = std::map<std::string, const AuditObject*>;

}  // namespace halyard::store
