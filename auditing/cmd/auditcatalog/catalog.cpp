/*
 * Turns a fixed table of audit actions into documentation data and feeds it to a text template.
 * Each table row pairs an action number with empty sample records and, for some edits, a generator
 * that diffs two sample changes. EventsGrouped walks the rows, collects log field names from the
 * samples, adds the diff names and lets the maker attach the action's name and documentation.
 * render then converts the groups to nested template values and executes the template. The samples
 * are shared, constant and read only for their field names, so their values never reach the
 * output.
 */
#include "auditing/cmd/auditcatalog/catalog.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "auditing/diff.h"
#include "store/apikey_record.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/environment_permissions.h"
#include "store/environment_record.h"
#include "store/git_records.h"
#include "store/group_record.h"
#include "store/job_record.h"
#include "store/oauth_server.h"
#include "store/permissions.h"
#include "store/renderings.h"
#include "store/schedule_record.h"
#include "store/tags.h"
#include "store/user_record.h"
#include "store/vanities.h"
#include "store/variants.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/text_template.h"

namespace halyard::auditcatalog {
namespace {

// The three sample types of the tool itself hold an empty user so that
// they answer as one; only their log field names are read.
class commonFields final : public store::AuditObject {
 public:
  // Delegates to the empty user because the interface demands an answer; the catalogue itself
  // calls only AuditLogFields.
  store::AuditActionObject AsAuditObject() const override { return user_.AsAuditObject(); }
  zqlog::Fields AuditLogFields() const override {
    // fieldsFromAuditObjs adds these seven names to every event, so a name added here shows up in
    // the whole catalogue. A name that a sample record also gives would be listed twice.
    return {{"time", Value()},   {"msg", Value()},  {"action", Value()},           {"entry_id", Value()},
            {"actor_description", Value()}, {"type", Value()}, {"level", Value()}};
  }

 private:
  store::UserRecord user_;
};

class actor : public store::AuditObject {
 public:
  store::AuditActionObject AsAuditObject() const override { return user_.AsAuditObject(); }
  zqlog::Fields AuditLogFields() const override {
    return {{"actor_id", Value(1)}, {"actor_guid", Value("")}, {"actor_role", Value("administrator")}};
  }

 private:
  store::UserRecord user_;
};

class systemActor final : public store::AuditObject {
 public:
  store::AuditActionObject AsAuditObject() const override { return actor_.AsAuditObject(); }
  // There is no actor_guid here, unlike in actor, so a row that uses the system sample lists one
  // actor name fewer.
  zqlog::Fields AuditLogFields() const override { return {{"actor_id", Value(0)}, {"actor_role", Value("system")}}; }

 private:
  actor actor_;
};

// The samples live at namespace scope because the tables keep plain pointers to them after
// catalogTables returns. As const objects without an initialiser, their types must have defaults
// for their members or a default constructor, or this does not compile.
const actor shallowActor;
const systemActor shallowSystem;
const store::UserRecord shallowUser;
const store::GroupRecord shallowGroup;
const store::OAuthClientRecord shallowOAuthClient;
const store::AppRecord shallowApp;
const store::Variant shallowVariant;
const store::BundleRecord shallowBundle;
const store::VanityRecord shallowVanity;
const store::Rendering shallowRendering;
const store::JobRecord shallowJob;
const store::PermissionRequest shallowPermRequest;
const store::GitRecord shallowGit;
const store::ScheduleRecord shallowSchedule;
const store::TagRecord shallowTag;
const store::EnvironmentRecord shallowEnvironment;
const store::EnvironmentPermissionRecord shallowEnvironmentPermission;

// Keeps the names of the diff's log fields and drops the values; an error from GenerateDiff is
// passed on for withDiffFields to handle.
template <class T>
Result<std::vector<std::string>> genDiff(const T& before, const T& after) {
  auto diff = auditing::GenerateDiff(before, after);
  if (!diff) return Unexpected(diff.error());
  std::vector<std::string> names;
  for (const auto& [name, value] : diff->LogFields) names.push_back(name);
  return names;
}

store::NullString setString(std::string s) { return store::NullString{std::move(s), true}; }
store::NullInt64 setInt(int64_t n) { return store::NullInt64{n, true}; }

// A before record filled by fill(r, "a", 1) and an after record by fill(r,
// "b", 2), every other field left empty.
template <class T, class Fill>
Result<std::vector<std::string>> sampleDiff(Fill fill) {
  // Both records start out alike, so the only differences are those fill makes. A fill must
  // therefore derive each value from its arguments; a constant would be equal on both sides and
  // show no change.
  T before, after;
  fill(before, "a", 1);
  fill(after, "b", 2);
  return genDiff(before, after);
}

Result<std::vector<std::string>> genUserDiff() {
  return sampleDiff<store::UserRecord>([](store::UserRecord& u, const std::string& text, int64_t) {
    // One text goes into all five fields, "a" before and "b" after, so each of them differs.
    u.Email = u.Username = u.FirstName = u.LastName = u.UserRole = text;
  });
}

Result<std::vector<std::string>> genAPIKeyDiff() {
  return sampleDiff<store::APIKeyRecord>([](store::APIKeyRecord& k, const std::string& text, int64_t n) {
    // With UserId going from 1 to 2 and UserRole from "a" to "b", the result is four names:
    // previous_user_id, new_user_id, previous_user_role and new_user_role.
    k.UserId = n;
    k.UserRole = text;
  });
}

Result<std::vector<std::string>> genGroupDiff() {
  return sampleDiff<store::GroupRecord>([](store::GroupRecord& g, const std::string& text, int64_t n) {
    g.OwnerId = n;
    g.Name = text;
  });
}

Result<std::vector<std::string>> genAppDiff() {
  return sampleDiff<store::AppRecord>([](store::AppRecord& app, const std::string& text, int64_t n) {
    app.AccessType = app.Name = app.Description = text;
    app.Title = setString(text);
    // The seven nullable integers take the same number, 1 and then 2. Together with the four texts
    // and LoadFactor that makes 12 changed fields and so 24 diff names.
    for (store::NullInt64* v : {&app.ConnectionTimeout, &app.ReadTimeout, &app.InitTimeout, &app.IdleTimeout,
                                &app.MaxProcesses, &app.MinProcesses, &app.MaxConnsPerProcess}) {
      *v = setInt(n);
    }
    app.LoadFactor = store::NullFloat64{static_cast<double>(n), true};
  });
}

Result<std::vector<std::string>> genVariantDiff() {
  return sampleDiff<store::Variant>([](store::Variant& v, const std::string&, int64_t n) { v.OwnerId = n; });
}

Result<std::vector<std::string>> genVariantPromoteDiff() {
  // A separate generator for the same record type keeps the two events apart: this one changes the
  // active rendering alone, genVariantDiff the owner alone.
  return sampleDiff<store::Variant>(
      [](store::Variant& v, const std::string&, int64_t n) { v.ActiveRenderingId = setInt(n); });
}

Result<std::vector<std::string>> genGitDiff() {
  return sampleDiff<store::GitRecord>([](store::GitRecord& g, const std::string& text, int64_t n) {
    g.RepositoryURL = "repo-" + text;
    g.Branch = "branch-" + text;
    g.ContentPath = "path-" + text;
    // A flag has just two values, so it is derived from n: true for the before record (n is 1),
    // false for the after record (n is 2).
    g.Enabled = n == 1;
  });
}

Result<std::vector<std::string>> genScheduleDiff() {
  return sampleDiff<store::ScheduleRecord>([](store::ScheduleRecord& s, const std::string& text, int64_t n) {
    s.Schedule = s.Timezone = text;
    // The offset is 0 seconds before and 1 second after, so the two times differ even if both
    // clock readings are equal. The current time does not affect the catalogue, as only names are
    // kept.
    auto at = std::chrono::system_clock::now() + std::chrono::seconds(n - 1);
    s.StartTime = s.NextRun = store::NewNullTime(at, true);
  });
}

Result<std::vector<std::string>> genTagDiff() {
  return sampleDiff<store::TagRecord>([](store::TagRecord& t, const std::string& text, int64_t n) {
    t.Name = text;
    t.ParentId = setInt(n);
  });
}

Result<std::vector<std::string>> genEnvironmentDiff() {
  return sampleDiff<store::EnvironmentRecord>([](store::EnvironmentRecord& e, const std::string& text, int64_t) {
    e.Title = e.Description = e.Supervisor = setString(text);
    e.ClusterName = e.Name = e.EnvironmentType = e.Matching = text;
  });
}

// The action is an index into the action table. The order of objects has no effect on the result
// because the names are sorted, and a null generator means the event has no diff names.
struct eventRow {
  int action;
  std::vector<const store::AuditObject*> objects;
  diffGenerator generator = nullptr;
};

struct groupTable {
  const char* name;
  std::vector<eventRow> rows;
};

// The catalogue in its published order; 40, 49 and 56 are not documented.
std::vector<groupTable> catalogTables() {
  // Short names for the samples that many rows share; samples needed by few rows are written out
  // in the table.
  const store::AuditObject* const A = &shallowActor;
  const store::AuditObject* const S = &shallowSystem;
  const store::AuditObject* const U = &shallowUser;
  const store::AuditObject* const G = &shallowGroup;
  const store::AuditObject* const C = &shallowApp;
  const store::AuditObject* const V = &shallowVariant;
  const store::AuditObject* const B = &shallowBundle;
  const store::AuditObject* const Gi = &shallowGit;
  const store::AuditObject* const Sc = &shallowSchedule;
  const store::AuditObject* const T = &shallowTag;
  const store::AuditObject* const E = &shallowEnvironment;
  const store::AuditObject* const O = &shallowOAuthClient;
  // A row such as {57, {G, A}, genGroupDiff} lists the names of the group, the actor and the
  // common fields, plus previous_ and new_ names for the owner and the name. Row order is output
  // order and need not be numeric: 19 follows 21. A number must appear once in the whole table and
  // be a valid index, since nothing checks it on the way to Make.
  return {
      {"User events",
       {{0, {U, A}},       {1, {U, A}, genUserDiff}, {2, {U, S}},  {3, {U, A}},  {48, {U, A}}, {61, {U, A}},
        {62, {U, A}},      {63, {U, A}},             {22, {A}},    {32, {A}},    {58, {S}, genAPIKeyDiff},
        {33, {A}},         {77, {U, A}},             {78, {U, A}}, {79, {U, A}}, {80, {U, A}}, {81, {U, A}},
        {82, {U, A}},      {83, {U, A}},             {84, {U, A}}, {85, {U, A}}, {90, {A}},    {91, {A}},
        {92, {A}},         {93, {A}}}},
      {"Group events",
       {{23, {G, A}}, {57, {G, A}, genGroupDiff}, {24, {G, A}}, {25, {G, U, A}}, {26, {G, U, A}}}},
      {"Content events",
       {{4, {C, A}},
        {5, {C, A}},
        {6, {C, A}, genAppDiff},
        {7, {C, V, A}},
        {8, {C, V, A}, genVariantDiff},
        {9, {C, V, A}, genVariantPromoteDiff},
        {10, {C, V, A}},
        {11, {C, V, A}},
        {12, {C, V, A}},
        {13, {C, V, A}},
        {14, {C, V, A}},
        {15, {C, V, A}},
        {16, {C, B, A}},
        {17, {C, B, A}},
        {18, {C, B, A}},
        {20, {C, B, A}},
        {21, {C, B, A}},
        {19, {C, B, A}},
        {34, {C, &shallowVanity, A}},
        {35, {C, &shallowVanity, A}},
        {36, {C, &shallowVanity, A}},
        {43, {U, V, A}},
        {44, {U, V, A}},
        {50, {&shallowRendering, S}},
        {51, {C, A}},
        {65, {C, U, A}},
        {67, {V, S}},
        {68, {C, B, A}},
        {54, {C, A}},
        {55, {C, A}},
        {69, {C, &shallowJob, A}},
        {86, {C, A}},
        {87, {C, A}}}},
      {"Content permission events",
       {{27, {C, U, A}},
        {28, {C, U, A}},
        {29, {C, G, A}},
        {30, {C, G, A}},
        {31, {C, A}},
        {66, {C, &shallowPermRequest, A}}}},
      {"Git events", {{59, {C, Gi, A}}, {60, {Gi, S}}, {70, {Gi, A}, genGitDiff}, {71, {C, A}}, {73, {C, B, A}}}},
      {"Scheduled content events", {{45, {Sc, A}, genScheduleDiff}, {46, {Sc, V, A}}, {47, {Sc, V, A}}}},
      {"Tag/category events",
       {{37, {T, A}}, {53, {T, A}}, {38, {T, A}}, {39, {T, A}, genTagDiff}, {41, {C, T, A}}, {42, {C, T, A}},
        {52, {T, A}}}},
      {"Python environment events", {{64, {S}}}},
      {"Execution environment events", {{72, {E, A}}, {74, {E, A}}, {75, {E, A}, genEnvironmentDiff}}},
      {"Runtime cache deletion events", {{76, {A}}}},
      {"Execution environment permission events",
       {{88, {&shallowEnvironmentPermission, A}}, {89, {&shallowEnvironmentPermission, A}}}},
      {"OAuth server events", {{94, {O, S}}, {95, {U, O, A}}, {96, {O, S}}}},
  };
}

Value eventValue(const auditEvent& e) {
  ValueList fields(e.Fields.begin(), e.Fields.end());
  // Templates address these keys by name, as in .Id, so renaming one breaks the templates that use
  // it.
  return ValueMap{{"Id", e.Id}, {"Name", e.Name}, {"Description", e.Description}, {"Fields", std::move(fields)}};
}

}  // namespace

auditEvent defaultEventMaker::Make(store::AuditAction action, eventFields fields) const {
  // The index is not range checked; action must lie within the table.
  const store::actionDetail& row = store::actionDetails()[static_cast<size_t>(action)];
  return auditEvent{static_cast<int>(action), std::string(row.Name), std::string(row.Documentation),
                    std::move(fields)};
}

std::vector<eventsGroup> auditEventsGroupFactory::EventsGrouped() const {
  std::vector<eventsGroup> groups;
  for (const groupTable& table : catalogTables()) {
    eventsGroup group{table.name, {}};
    for (const eventRow& row : table.rows) {
      // The row is const, so its object list is copied into the parameter, and the common sample
      // is appended to that copy rather than to the table.
      eventFields fields = fieldsFromAuditObjs(row.objects);
      if (row.generator != nullptr) fields = withDiffFields(std::move(fields), row.generator);
      group.Events.push_back(maker_.Make(static_cast<store::AuditAction>(row.action), std::move(fields)));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

eventFields fieldsFromAuditObjs(std::vector<const store::AuditObject*> objects) {
  const commonFields common;
  // The pointer to a local is fine here because the list is a by-value parameter that is not used
  // after the return.
  objects.push_back(&common);
  eventFields names;
  for (const store::AuditObject* object : objects) {
    for (const auto& [name, value] : object->AuditLogFields()) names.push_back(name);
  }
  // Sorting keeps duplicates: when an app and a vanity sample both give content_id, the name stays
  // in twice.
  std::sort(names.begin(), names.end());
  return names;
}

eventFields withDiffFields(eventFields fields, diffGenerator generator) {
  auto names = generator();
  // The names are dereferenced below, so a failed result has to stop here. The generators take no
  // input, which makes a failure a defect in the program and not a user error.
  if (!names) throw std::logic_error(Sprintf("diff generator failed: %v", names.error()));
  fields.insert(fields.end(), names->begin(), names->end());
  // The diff names were appended at the end and must be merged into place: new_name, for instance,
  // belongs after msg and before time.
  std::sort(fields.begin(), fields.end());
  return fields;
}

std::vector<eventsGroup> auditingDocumentation() {
  // The factory stores a reference to the maker, so the maker must outlive it; here both last
  // until the call returns.
  const defaultEventMaker maker;
  return auditEventsGroupFactory(maker).EventsGrouped();
}

Value auditingDocsValue(const std::vector<eventsGroup>& catalog) {
  ValueList groups;
  for (const eventsGroup& g : catalog) {
    ValueList events;
    for (const auditEvent& e : g.Events) events.push_back(eventValue(e));
    groups.push_back(ValueMap{{"Name", g.Name}, {"Events", std::move(events)}});
  }
  return ValueMap{{"Catalog", std::move(groups)}};
}

std::string templateName(std::string_view path) { return util::BasePath(path); }

Status render(std::ostream& out, const std::string& templatePath) {
  // Building the catalogue first means that a throwing diff generator surfaces before the template
  // file is touched.
  std::vector<eventsGroup> catalog = auditingDocumentation();
  auto text = util::ReadFile(templatePath);
  if (!text) return Unexpected(text.error());
  // The template's name appears in its error messages, so these show the file name without its
  // directories.
  auto tmpl = util::TextTemplate::Parse(templateName(templatePath), *text);
  if (!tmpl) return Unexpected(tmpl.error());
  // Execution writes as it goes, so an error here can come after part of the output is already in
  // the stream.
  return tmpl->Execute(out, auditingDocsValue(catalog));
}

}  // namespace halyard::auditcatalog
