/*
 * Builds audit entries from a constant table of numbered actions, stores them, and reads them back
 * for listings and exports. A write picks a table row by action number, fills its template with
 * the caller's values, inserts the entry, then inserts object rows carrying the entry's new id,
 * all in one transaction. For a read, request parameters become a paging clause, the selected rows
 * are put in listing order, and cursors are worked out from the first and last row. The JSON, CSV
 * and log-field forms are made from an entry in memory and touch no database.
 */
#include "store/audit.h"

#include <algorithm>
#include <array>
#include <limits>

#include "util/fmt.h"
#include "util/json.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

// A row's position is its action number, so the order here must match AuditAction: row 0 is
// add_user for AddUser, row 96 is oauth_server_token_failure for OauthServerTokenFailure. A new
// action goes at the end, together with a new enum value and a higher ExpectedActionDetailCount.
// One row too many does not compile, but one too few does, and leaves an empty last row. The verbs
// in a template fix the number, order and kind of values its writers must pass.
constexpr std::array<actionDetail, ExpectedActionDetailCount> kActionDetails{{
    {"add_user", "Added user %s",
     "Create a new user."},
    {"edit_user", "Edited user %s: %s",
     "Modify an existing user."},
    {"remove_user", "Removed user %s",
     "Remove an existing user. This action can only be performed via the `accountctl` CLI tool."},
    {"update_lock_user", "Updated lock for user %s: %v",
     "Modify the lock on an existing user."},
    {"add_application", "Created application %s (%s)",
     "Create new content on the Halyard server."},
    {"remove_application", "Removed application %s (%s)",
     "Remove a published content item."},
    {"edit_application", "Edited application %s (%s): %s",
     "Modify the settings of a content item."},
    {"create_variant", "Created variant %d (%s) for app %d",
     "Create a new variant for a content item."},
    {"edit_variant", "Edited variant %d (%s) for app %d: %s",
     "Modify the settings for a content item variant."},
    {"promote_variant", "Promoted variant %d (%s) for app %d into variant %d (%s): %s",
     "Promote a variant for a content item."},
    {"duplicate_variant", "Created variant %d (%s) for app %d as a duplicate of variant %d (%s)",
     "Create a new variant for a content item which duplicates an existing variant."},
    {"remove_variant", "Removed variant %d (%s) from app %d",
     "Remove a variant from a content item."},
    {"create_variant_manual_overrides", "Created new overrides (%s) for variant %d (%s) for app %d",
     "Create new manual overrides for a variant of a content item."},
    {"promote_variant_manual_overrides", "Promoted overrides (%s) for variant %d (%s) for app %d",
     "Promote the manual overrides for a variant of a content item."},
    {"variant_sender", "Received a request to email variant %d (%s) for app %d",
     "Request an email for a variant of a content item."},
    {"variant_render", "Received a request to render variant %d (%s) for app %d",
     "Request a render for a variant of a content item."},
    {"deploy_application", "Deployed bundle %s to application %s (%s)",
     "Deploy content to the Halyard server. Content may need to be published after deployment."},
    {"upload_bundle", "Uploaded bundle %d for app %s (%s) (%d bytes)",
     "Upload a bundle for a content item."},
    {"remove_bundle", "Removed bundle %d from app %s (%s)",
     "Remove a bundle from a content item."},
    {"download_bundle", "Downloaded bundle %d for app %s (%s)",
     "Download a bundle for a content item."},
    {"activate_bundle", "Activated bundle %d for app %s (%s)",
     "Activate a given bundle as the default source to run for a content item."},
    {"launch_bundle", "Launch bundle %d for app %s (%s)",
     "Run a bundle for a content item."},
    {"activate_token", "Activated token %s",
     "Activate a token. Tokens are used by the dockhand R package to authenticate a user."},
    {"add_group", "Added group %s",
     "Create a new group."},
    {"remove_group", "Removed group %s",
     "Remove an existing group."},
    {"add_group_member", "Added user %s to group %s",
     "Add a user to an existing group."},
    {"remove_group_member", "Removed user %s from group %s",
     "Remove a user from a group."},
    {"assign_user_app_role", "Assigned user %s role '%s' in app %s (%s)",
     "Give a user view or edit access to a content item."},
    {"remove_user_app_role", "Removed user %s role '%s' in app %s (%s)",
     "Remove a user from view or edit access list for a content item."},
    {"assign_group_app_role", "Assigned group %s role '%s' in app %s (%s)",
     "Give a group view or edit access to a content item."},
    {"remove_group_app_role", "Removed group %s role '%s' in app %s (%s)",
     "Remove a group from view or edit access list for a content item."},
    {"clear_app_viewer_acl", "Cleared viewer acl in app %s (%s)",
     "NoDoc"},
    {"add_api_key", "Created API key %s with ID %d, owner %d, and role %s",
     "Create an API key."},
    {"remove_api_key", "Removed API key %s with ID %d, owner %d, and role %s",
     "Remove an existing API key."},
    {"add_vanity", "Added vanity url %s for app %v",
     "Create a new vanity URL for a content item."},
    {"update_vanity", "Updated vanity url %s for app %v",
     "Modify a vanity URL for a content item."},
    {"remove_vanity", "Removed vanity url %s for app %v",
     "Remove a vanity URL from a content item."},
    {"add_tag", "Added tag category %s with ID %d",
     "Create a tag/category."},
    {"remove_tag", "Removed tag %s with ID %d",
     "Remove a tag/category."},
    {"update_tag", "Updated tag %s with ID %d: %v",
     "Modify a tag/category."},
    {"assign_tag_to_parent", "Assigned tag %s with ID %d to %s",
     "NoDoc"},
    {"add_app_tag", "Added tag %s for app %v",
     "Associate a tag with a content item."},
    {"remove_app_tag", "Removed tag %s for app %v",
     "Remove a tag from a content item."},
    {"subscribe_app_variant", "Subscribed user %s to app %d variant %d",
     "Subscribe a user to a variant of a content item."},
    {"unsubscribe_app_variant", "Unsubscribed user %s from app %d variant %d",
     "Unsubscribe a user from a variant of a content item."},
    {"update_schedule", "Updated schedule %d for app %d variant %d: %s",
     "Modify the schedule for a variant of a content item."},
    {"add_schedule", "Added schedule %d for app %d variant %d: %v",
     "Create a schedule for a variant of a content item."},
    {"remove_schedule", "Removed schedule %d for app %d variant %d",
     "Remove a schedule from a variant of a content item."},
    {"set_password", "Set password for user %s",
     "Set the password for a user."},
    {"add_user_from_ticket", "Add user %s from ticket",
     "NoDoc"},
    {"remove_rendering", "Removed rendering %d for app %d variant %d",
     "Remove a rendering for a variant of a content item."},
    {"updated_environment_variables", "Updated environment variables for app %s (%s): added: %v, removed: %v, changed: %v",
     "Modify environment variables for a content item."},
    {"remove_tag_descendant", "Removed tag %s with ID %d, child of %s with ID %d",
     "Remove a child tag."},
    {"add_tag_with_parent", "Added tag %s with ID %d as a child of %d",
     "Create a tag as a child of a parent tag/category."},
    {"add_thumbnail_to_content", "Added image with SHA256 beginning with '%s' to content %s",
     "Create a preview image for a content item."},
    {"delete_thumbnail_from_content", "Deleted image from content %s",
     "Remove a preview image from a content item."},
    {"reassign_variant_key", "Reassigned key '%s' to '%s' on variant %d for app %s",
     "NoDoc"},
    {"edit_group", "Edited group %s: %s",
     "Modify an existing group."},
    {"edit_api_key", "Edited API key %s with ID %d: %s",
     "Modify an existing API key. This action can only be performed via the `accountctl` CLI."},
    {"set_git_repo", "Set Git repository for app %v (%s): repository_url: %s, branch: %s, content_path: %s, enabled: %v",
     "Assign a Git repository as the source for a content item."},
    {"fetch_git_repo", "Fetched new commit '%s' for git repo at '%s', branch '%s'",
     "Fetch a Git repository."},
    {"user_login", "New session by user: %s (%s)",
     "A user starts a dashboard session."},
    {"user_login_failure", "Login failed for user: %s",
     "A login attempt is unsuccessful."},
    {"web_sudo", "Reauthentication for expired WebSudo privileges",
     "A user needs to reauthenticate for a privileged action after a WebSudo timeout."},
    {"remove_python_environment", "Removed unused python environment %s",
     "Remove an unused Python environment."},
    {"transfer_content", "Transferred ownership of app %s (%s) from user %s to user %s",
     "Transfer content item ownership between users."},
    {"permission_request", "Permission request for app %s (%s) as '%s' by user %s",
     "Request permission for a user to access a content item."},
    {"clear_variant_email_all", "Cleared field for app '%d' that enables emailing scheduled reports to everyone on the server",
     "Disable global scheduled report emails."},
    {"build_application", "Built bundle %s for application %s (%s): containerize: %t",
     "Build a bundle for a content item."},
    {"register_kill_job_order", "Registered order to kill job with key %s for app %s",
     "Register an order to kill a content item job."},
    {"update_git_repo", "Update Git repository for app %v (%s): %s",
     "Modify a Git repository as the source for a content item."},
    {"remove_git_repo", "Removed Git repository from app %v (%s)",
     "Remove a Git repository as the source for a content item."},
    {"add_execution_environment", "Created environment %s (%s)",
     "Add a new execution environment."},
    {"bundle_git_repo", "Created bundle %v for app %v (%s) from repository_url: %s, commit: %s, content_path: %s",
     "Create a new content item bundle from a Git location."},
    {"remove_execution_environment", "Removed execution environment %s (%s)",
     "Remove an execution environment."},
    {"update_execution_environment", "Updated execution environment %s (%s): (python_changed: %v, scrivel_changed: %v, r_changed: %v, tensorflow_changed: %v, volumes_changed: %v) %s",
     "Modify an execution environment."},
    {"delete_runtime_cache", "Deleted runtime cache for language: %s, version: %s, image name: %s, at path: %s",
     "Remove a runtime cache."},
    {"create_oauth_integration", "Created OAuth integration %s%s",
     "Create a new OAuth integration."},
    {"remove_oauth_integration", "Removed OAuth integration %s",
     "Remove an OAuth integration."},
    {"update_oauth_integration", "Updated OAuth integration %s: (config_fields_changed: %v), permissions_added: %v, permissions_removed: %v, %s",
     "Modify an OAuth integration."},
    {"create_oauth_associations", "Created OAuth association for app_guid: %s, oauth_integration_guid: %s",
     "Create an association between a content item and an OAuth integration."},
    {"remove_oauth_association", "Removed OAuth association for app_guid: %s, oauth_integration_guid: %s",
     "Remove an association between a content item and an OAuth integration."},
    {"remove_oauth_session", "Removed OAuth session %s",
     "Remove an OAuth session."},
    {"oauth_integration_login", "User %s initiated login against OAuth integration %s",
     "Initiate a login flow against an OAuth integration."},
    {"oauth_integration_logout", "User %s logged out of OAuth integration %s",
     "Logout of an OAuth integration."},
    {"oauth_integration_callback", "User %s completed login against OAuth integration %s",
     "Complete a login flow against an OAuth integration."},
    {"create_share_link", "Created share link for app %v: %s",
     "Create a new share link for a content item."},
    {"remove_share_link", "Removed share link for app %v: %s",
     "Remove a share link from a content item."},
    {"create_execution_environment_permission", "Created permission for %s %q in environment %q",
     "Create user/group permissions to access an execution environment."},
    {"delete_execution_environment_permission", "Deleted permission for %s %q in environment %q",
     "Remove user/group permissions to access an execution environment."},
    {"set_custom_documentation", "Custom documentation updated",
     "Set custom documentation for the Halyard server."},
    {"delete_custom_documentation", "Custom documentation deleted",
     "Remove custom documentation for the Halyard server."},
    {"add_service_token", "Created service token %s with ID %d",
     "Create a service account token for scoped API access."},
    {"remove_service_token", "Removed service token %s with ID %d",
     "Remove a service account token."},
    {"oauth_server_client_register", "OAuth client registered: %s",
     "Register an OAuth client via dynamic client registration."},
    {"oauth_server_authorize", "User %s authorized OAuth client %s",
     "Authorize an OAuth client to access resources on behalf of a user."},
    {"oauth_server_token_failure", "Security event for OAuth client %s: %s",
     "Security-relevant token request failure for an OAuth client (credential mismatch, token reuse)."},
}};

// A Go reference layout, in which the sample date shows where each part goes. It has no fraction,
// so times lose anything below a second; Z07:00 prints Z for UTC and a numeric offset otherwise.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// Finds the table row for an action, or nullptr when the number is outside 0 to 96. The enum has
// int32_t beneath it, so a cast can produce numbers that have no enumerator, such as -1 or 97, and
// both end up as nullptr here. Callers must test the result before using it.
const actionDetail* detailOf(AuditAction action) {
  auto n = static_cast<int32_t>(action);
  if (n < 0 || n >= ExpectedActionDetailCount) return nullptr;
  return &kActionDetails[static_cast<size_t>(n)];
}

// Writes a null GUID as the nil GUID's text, so the JSON and CSV forms have a GUID in that place
// even for an entry without one.
std::string guidText(const NullGUID& g) { return g.Valid ? g.GUID.String() : NilGUID.String(); }

// Inserts the entry first and its object rows after it, because each object row needs the id that
// the first insert stores in entry. It opens no transaction itself: the caller must already be in
// one, or a failure halfway would leave an entry with only some of its objects.
Status insertEntryAndObjects(Store& db, ActionEntry& entry, const AuditObjects& objects) {
  // The :names are bound from the fields of entry by column name, so they must agree with
  // ActionEntry::Fields(): UserDescription is bound as user_desc and EventDescription as
  // event_desc. The id is not listed, as it comes from the table.
  HY_TRY(db.Insert(
      "INSERT INTO audit_logs (time, user_id, user_guid, user_desc, action, event_desc) "
      "VALUES (:time, :user_id, :user_guid, :user_desc, :action, :event_desc)",
      entry));
  // A null object is skipped rather than treated as an error, so a caller can pass an optional
  // record without checking it first. An empty collection leaves just the entry.
  for (const auto& [relationship, object] : objects) {
    if (object == nullptr) continue;
    // The object describes only itself (object_id, object_type, object_desc). The link to this
    // entry and the role it plays are set here and replace whatever AsAuditObject put in those
    // fields.
    AuditActionObject row = object->AsAuditObject();
    row.Id = 0;
    row.AuditId = entry.Id;
    row.Relationship = relationship;
    HY_TRY(db.Insert(
        "INSERT INTO audit_objects (audit_id, relationship, object_id, object_type, object_desc) "
        "VALUES (:audit_id, :relationship, :object_id, :object_type, :object_desc)",
        row));
  }
  return Ok();
}

// Translates the public request into the paging package's form, and is used for both the page and
// its cursors so that the two work from the same limits and direction. The limit is clamped before
// it is narrowed: 3000000000 becomes 2147483647, and -5 becomes 0, which then fails as a zero
// limit.
paging::Params pagingParams(const GetAuditLogsParams& p) {
  // A limit beyond the 32-bit count would wrap around; the largest count
  // means "everything" just as well.
  int64_t limit = std::clamp<int64_t>(p.Limit, 0, std::numeric_limits<int32_t>::max());
  // The values are matched by position, so their order must follow the members of paging::Params.
  // First and Last are both bool, and swapping them would still compile.
  return paging::Params{p.First,
                        paging::Cursor{p.Next.Int64, p.Next.Valid},
                        paging::Cursor{p.Previous.Int64, p.Previous.Valid},
                        p.Last,
                        static_cast<int32_t>(limit),
                        p.AscOrder};
}

}  // namespace

// The header's extern declaration gives this constant external linkage; without it, a const at
// namespace scope would be private to this source file.
const Error ErrMissingAuditLogActor = errors::New("audit log actor not present");

// The span points at static storage, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const actionDetail> actionDetails() { return kActionDetails; }

// Copies the names and documentation into strings the caller owns and leaves out the event
// templates. Element i belongs to action number i, so a caller that drops the "NoDoc" rows must do
// so after any lookup by number.
std::vector<AuditActionDetailRecord> GetAllAuditActionDetailRecords() {
  std::vector<AuditActionDetailRecord> out;
  out.reserve(kActionDetails.size());
  for (const auto& d : kActionDetails) out.push_back({std::string(d.Name), std::string(d.Documentation)});
  return out;
}

// Fills an entry in memory; Id stays 0 until an insert sets it. The params must suit the action's
// template: RemoveBundle with 7, "a1" and "Sales" gives "Removed bundle 7 from app a1 (Sales)". It
// does not check that the actor is present; InsertAuditLog does that before calling it.
ActionEntry MakeActionEntry(const AuditLogActor& actor, AuditAction action, std::span<const Value> params) {
  ActionEntry e;
  // The time is that of this call, not of the insert, so an entry made early and stored later
  // through InsertAuditEntry keeps the earlier time.
  e.Time = std::chrono::system_clock::now();
  e.UserId = actor.Id;
  e.UserGuid = actor.Guid;
  e.UserDescription = actor.Description;
  if (const actionDetail* d = detailOf(action)) {
    e.Action = std::string(d->Name);
    e.EventDescription = VSprintf(d->Description, params);
  } else {
    // An unknown number still gives an entry, with an empty Action and a text such as "unknown
    // audit action 97". InsertAuditLog turns such numbers away beforehand, so this branch serves
    // direct callers.
    e.EventDescription = Sprintf("unknown audit action %d", static_cast<int32_t>(action));
  }
  return e;
}

// Builds the object by hand in a fixed key order. JSONQuote supplies the quotes and escaping,
// which is why the literals stop at the colon. Ids are sent as strings, so 9007199254740993 keeps
// its last digit in readers that hold numbers as doubles. The keys user_description and
// event_description differ from the column names user_desc and event_desc.
Result<std::string> ActionEntry::MarshalJSON() const {
  std::string out = "{\"id\":";
  out += util::JSONQuote(std::to_string(Id));
  out += ",\"time\":";
  out += util::JSONQuote(util::FormatTime(Time, kRFC3339, true));
  out += ",\"user_id\":";
  out += util::JSONQuote(std::to_string(UserId));
  out += ",\"user_guid\":";
  out += util::JSONQuote(guidText(UserGuid));
  out += ",\"user_description\":";
  out += util::JSONQuote(UserDescription);
  out += ",\"action\":";
  out += util::JSONQuote(Action);
  out += ",\"event_description\":";
  out += util::JSONQuote(EventDescription);
  out += "}";
  return out;
}

std::string ActionEntry::ToJSON() const {
  auto json = MarshalJSON();
  // The error goes to the log and the caller sees only "". That cannot be mistaken for a result,
  // since a successful one starts with a brace.
  if (!json) {
    zqlog::Errorf("Error trying to format an action entry as JSON: %s\n", json.error());
    return "";
  }
  return *json;
}

namespace {
// Makes the seven fields shared by WriteCSV and ToCSV, so both keep the same columns. Id and time
// come first; the user group of three and the event group of two then change places as a whole.
// Unswapped, the action is the sixth field; swapped, it is the third.
std::vector<std::string> csvRecord(const ActionEntry& e, std::string_view timeFormat, bool swappedEventUser) {
  std::vector<std::string> r{std::to_string(e.Id), util::FormatTime(e.Time, timeFormat, true)};
  std::vector<std::string> user{std::to_string(e.UserId), guidText(e.UserGuid), e.UserDescription};
  std::vector<std::string> event{e.Action, e.EventDescription};
  // These references only choose which local vector is copied first; both vectors live until the
  // function returns.
  const auto& first = swappedEventUser ? event : user;
  const auto& second = swappedEventUser ? user : event;
  r.insert(r.end(), first.begin(), first.end());
  r.insert(r.end(), second.begin(), second.end());
  return r;
}
}  // namespace

// Writes one data record and no heading, and passes the writer's status on. The flag moves
// columns, so a heading and all the records of one output must use the same value.
Status ActionEntry::WriteCSV(util::CSVWriter& writer, std::string_view timeFormat, bool swappedEventUser) const {
  return writer.Write(csvRecord(*this, timeFormat, swappedEventUser));
}

std::string ActionEntry::ToCSV() const {
  auto line = util::FormatCSVRecord(csvRecord(*this, kRFC3339, false));
  if (!line) {
    zqlog::Errorf("Error trying to format an action entry as CSV: %s\n", line.error());
    return "";
  }
  // Trimming removes the line end that comes with a formatted record, so the text can be placed
  // inside another line.
  return std::string(util::TrimSpace(*line));
}

// Collects fields in layers, with later ones replacing earlier ones under the same key: first the
// entry's own, then the system role, then those of each object in turn. Object fields can
// therefore override the entry's, and among objects the last one holding a key wins.
zqlog::Fields ActionEntry::LogFields(const AuditObjects& objects) const {
  zqlog::Fields fields{{"entry_id", Value(Id)},
                       {"action", Value(Action)},
                       {"actor_id", Value(UserId)},
                       {"actor_description", Value(UserDescription)},
                       {"type", Value("audit")}};
  // User id 0 marks the server itself as the actor. This has to come before the loop, so that an
  // "actor" object can still replace the role.
  if (UserId == 0) fields["actor_role"] = Value("system");
  for (const auto& [relationship, object] : objects) {
    if (object == nullptr) continue;
    zqlog::Fields own = object->AuditLogFields();
    // An actor's own fields are named user_id, user_guid and user_role. They are renamed here so
    // that they don't collide with the fields of a user who is the subject of the same entry, and
    // its other fields are dropped.
    if (relationship == "actor") {
      // A missing key gives an empty Value instead of an error. The empty value is still merged
      // below, so an actor object without user_role replaces "system" with an empty role.
      auto take = [&own](const char* key) {
        auto it = own.find(key);
        return it == own.end() ? Value() : it->second;
      };
      // The new map is built completely before it is assigned, so take still reads the old
      // contents of own during all three lookups.
      own = zqlog::Fields{
          {"actor_id", take("user_id")}, {"actor_guid", take("user_guid")}, {"actor_role", take("user_role")}};
    }
    // Moving the values out is fine because own is a local of this loop pass and is not read
    // again.
    for (auto& [key, value] : own) fields[key] = std::move(value);
  }
  return fields;
}

// Checks the actor and the action before opening a transaction, so a refused call reaches no
// database. Unlike InsertAuditEntry, it makes the entry itself. The params are read only during
// the call, so the span may point at a temporary array, as the variadic overload's does.
Result<ActionEntry> InsertAuditLog(Store& db, const AuditLogActor& actor, AuditAction action,
                                   const AuditObjects& objects, std::span<const Value> params) {
  if (!actor.Present()) return Unexpected(ErrMissingAuditLogActor);
  if (detailOf(action) == nullptr) {
    return Unexpected(Errorf("unknown audit action %d", static_cast<int32_t>(action)));
  }
  // Declared outside the lambda so that the id set by the insert is still there after the
  // transaction ends. The lambda assigns the whole entry, so it starts from a new one with id 0
  // and a time taken inside the transaction. If the transaction fails, the error is returned and
  // this entry is dropped.
  ActionEntry entry;
  HY_TRY(InTransaction(db, [&](Store& tx) {
    entry = MakeActionEntry(actor, action, params);
    return insertEntryAndObjects(tx, entry, objects);
  }));
  return entry;
}

// Stores the entry as given: neither the actor nor the action name is checked, and Time is not
// refreshed. On an error the caller must not use entry.Id, as the first insert may have set it
// before a later one failed.
Status InsertAuditEntry(Store& db, ActionEntry& entry, const AuditObjects& objects) {
  return InTransaction(db, [&](Store& tx) { return insertEntryAndObjects(tx, entry, objects); });
}

// Reads only entry.Id, so an entry with just its id filled in is enough. Rows with the same
// relationship come in no set order, because the query sorts by nothing else.
Result<std::vector<AuditActionObject>> GetAuditActionObjects(StatementRunner& db, const ActionEntry& entry) {
  std::vector<AuditActionObject> rows;
  HY_TRY(db.Select(rows, db.Rebind("SELECT * FROM audit_objects WHERE audit_id = ? ORDER BY relationship DESC"),
                   entry.Id));
  return rows;
}

// Parameters that the paging code refuses fail here before any row is read. The clause carries the
// condition, order and limit, so the SQL text names only the table.
Result<std::vector<ActionEntry>> GetAuditLogs(StatementRunner& db, const GetAuditLogsParams& params) {
  HY_TRY_ASSIGN(auto built, paging::BuildClause(pagingParams(params)));
  std::vector<ActionEntry> rows;
  HY_TRY(built.clause.ExecuteSelect(db, "SELECT * FROM audit_logs", rows));
  // The clause may have to read against the listing order, and says so with this flag. Rows read
  // as 7, 6, 5 are then returned as 5, 6, 7, and callers don't need to know which way the query
  // ran.
  if (built.reverseResults) std::reverse(rows.begin(), rows.end());
  return rows;
}

Result<GetAuditLogsResult> GetAuditLogsAndPaging(StatementRunner& db, const GetAuditLogsParams& params) {
  GetAuditLogsResult result;
  HY_TRY_ASSIGN(result.Logs, GetAuditLogs(db, params));
  // An empty page has no first or last row, and calling front() or back() on an empty vector is
  // undefined, so it returns here with default cursors.
  if (result.Logs.empty()) return result;
  // The first and last ids count in listing order, which relies on GetAuditLogs having already
  // reversed the rows where needed. With descending ids, the front of the page therefore holds the
  // larger id.
  HY_TRY_ASSIGN(result.Cursors, paging::GenerateCursors(db, "audit_logs", result.Logs.front().Id,
                                                        result.Logs.back().Id, pagingParams(params)));
  return result;
}

// Turns a time into an id that can bound a range of entries. With entries 1, 2 and 3 at 10:00,
// 11:00 and 12:00 and t at 11:00, "MAX" gives 1 and "MIN" gives 2: the entry exactly at t belongs
// to "MIN" only, so the two sides neither overlap nor leave a gap in time.
Result<int64_t> GetIdMatchingTimestamp(StatementRunner& db, TimePoint t, TimestampMatcher matcher) {
  std::string_view query;
  // The matcher only selects one of two fixed statements and is never put into the SQL text. The
  // comparison is exact, so "max" in lower case is refused.
  if (matcher == TimestampMatcherMax) {
    query = "SELECT MAX(id) FROM audit_logs WHERE time < ?";
  } else if (matcher == TimestampMatcherMin) {
    query = "SELECT MIN(id) FROM audit_logs WHERE time >= ?";
  } else {
    return Unexpected(Errorf("unknown timestamp matcher %q: want \"MAX\" or \"MIN\"", matcher));
  }
  // MAX and MIN over no rows still return one row, holding NULL. The nullable type takes that in,
  // and the return line turns it into 0, so "no such entry" is a normal result and an error means
  // that the query itself failed.
  NullInt64 id;
  HY_TRY(db.Get(id, db.Rebind(query), t));
  return id.Valid ? id.Int64 : 0;
}

}  // namespace halyard::store
