// The audit event catalogue of auditcatalog: every documented action in its
// group, with the field names its log lines carry, gathered from empty
// sample records and sample changes, and rendered through a caller's
// template.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "store/audit.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::auditcatalog {

// Field names in ascending byte order; a name two sample objects give
// occurs twice.
using eventFields = std::vector<std::string>;

struct auditEvent {
  int Id = 0;
  std::string Name;
  // The action's documentation text, not its message format.
  std::string Description;
  eventFields Fields;
};

struct eventsGroup {
  std::string Name;
  std::vector<auditEvent> Events;
};

class eventsFactory {
 public:
  virtual ~eventsFactory() = default;
  virtual auditEvent Make(store::AuditAction action, eventFields fields) const = 0;
};

// Name and documentation from the action table, fields as given.
class defaultEventMaker final : public eventsFactory {
 public:
  auditEvent Make(store::AuditAction action, eventFields fields) const override;
};

class auditEventsGroupFactory {
 public:
  explicit auditEventsGroupFactory(const eventsFactory& maker) : maker_(maker) {}
  // The 12 groups and their 94 events in their fixed order.
  std::vector<eventsGroup> EventsGrouped() const;

 private:
  const eventsFactory& maker_;
};

// A diff generator: the "previous_" and "new_" names of one sample change.
using diffGenerator = Result<std::vector<std::string>> (*)();

// The names of an audit line naming objects, the common names added.
eventFields fieldsFromAuditObjs(std::vector<const store::AuditObject*> objects);
// fields with the generator's names added, sorted; a generator failing is a
// programming error and throws.
eventFields withDiffFields(eventFields fields, diffGenerator generator);

std::vector<eventsGroup> auditingDocumentation();

// The data a template sees: {Catalog: [{Name, Events: [{Id, Name,
// Description, Fields}]}]}.
Value auditingDocsValue(const std::vector<eventsGroup>& catalog);

// The template's name: the path's last element ("." for an empty path,
// "/" for slashes only).
std::string templateName(std::string_view path);

// Renders the catalogue through the template file; a read or parse error
// comes before any output.
[[nodiscard]] Status render(std::ostream& out, const std::string& templatePath);

}  // namespace halyard::auditcatalog
