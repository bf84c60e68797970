/*
 * Turns content items, their schedules and their tags into JSON text, written straight into one
 * string without a document tree between. The New... functions build records that mostly point at
 * store rows owned by the caller, the fill... functions add optional parts from further queries,
 * and the Json functions write the result. Those store rows must therefore stay alive and in place
 * until the text is written. Optional parts that were not filled are left out of the text, while
 * unset store values appear as null.
 */
#include "api/apps/v1/content_dto.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "apps/paths.h"
#include "config/configuration.h"
#include "store/jobs.h"
#include "store/schedules.h"
#include "store/subscriptions.h"
#include "store/vanities.h"
#include "store/variants.h"
#include "util/json.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::api::apps::v1 {

// Pre-escaped JSON texts of the links, quotes included, cut where the GUID goes.
struct ContentLinks {
  // Each head starts with the opening quote and each tail ends with the closing one, so head, GUID
  // and tail written in a row make a complete JSON string.
  std::string contentHead, contentTail;
  std::string dashboardHead, dashboardTail;
};

namespace {

// A member name written as it stands, checked at compile time to need no
// escape.
struct key {
  // Implicit, so that a plain literal can be passed as a name. Reaching the throw while compiling
  // is an error, so a name such as "Bad-Name" does not build.
  consteval key(const char* s) : text(s) {
    for (const char* p = s; *p != '\0'; ++p) {
      if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_')) throw "member name needs escaping";
    }
  }
  // Views the literal itself, which lives as long as the program.
  std::string_view text;
};

void appendInt(std::string& out, int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code goes unchecked.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The two hex digits of every byte: a page of records writes over a hundred
// GUIDs, two digits at a time.
constexpr auto kHexPairs = [] {
  // Byte b has its digits at 2b and 2b + 1: 0xab is 171, so 'a' is at 342 and 'b' at 343.
  constexpr char hex[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (std::size_t i = 0; i < 256; ++i) {
    t[2 * i] = hex[i >> 4];
    t[2 * i + 1] = hex[i & 0xf];
  }
  return t;
}();

// Appends 36 characters, 32 lower-case digits and 4 dashes, with no quotes; callers add those or
// have them in the surrounding text.
void appendGuidText(std::string& out, const store::GUID& g) {
  const auto& b = g.Bytes();
  // The loop and the offset table below are written for exactly 16 bytes.
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(b)>> == 16);
  const std::size_t at = out.size();
  // Grows the string without first filling the new part with zeros. The text before the old end is
  // kept, and the value returned becomes the new length.
  out.resize_and_overwrite(at + 36, [&](char* p, std::size_t) {
    // Where each byte's digits go in 8-4-4-4-12.
    static constexpr std::array<std::uint8_t, 16> kAt{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    char* q = p + at;
#pragma GCC unroll 16
    // The offsets skip the dash positions: byte 3 fills 6 and 7, byte 4 starts at 9, and 8 is left
    // for the dash written next.
    for (std::size_t i = 0; i < 16; ++i) std::memcpy(q + kAt[i], &kHexPairs[2 * std::size_t{b[i]}], 2);
    q[8] = q[13] = q[18] = q[23] = '-';
    return at + 36;
  });
}

// Writes exactly two digits, so v must be below 100: 7 gives "07".
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The quoted RFC 3339 text in UTC, whole seconds, as FormatTime writes it;
// a list holds thousands of these.
void appendTime(std::string& out, store::TimePoint t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, which matters before 1970: half a second before the epoch
  // becomes second -1, on the previous day at 23:59:59.
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day date{sys_days(days)};
  const int year = static_cast<int>(date.year());
  // The fixed layout has four digits for the year; other years take the general formatter.
  if (year < 0 || year > 9999) {
    util::AppendJSONString(out, util::FormatTime(t, util::kRFC3339, true));
    return;
  }
  // Since days was rounded down, the difference lies within one day and is never negative, so each
  // clock part fits in two digits.
  const hh_mm_ss clock{secs - days};
  // The opening quote shifts everything by one: the year is at 1 to 4, the month at 6, the day at
  // 9 and the hour at 12. The separators are already in place, and only digits are overwritten.
  char buf[] = "\"0000-00-00T00:00:00Z\"";
  // The year goes in as two pairs: 2024 gives 20 and 24.
  put2(buf + 1, static_cast<unsigned>(year / 100));
  put2(buf + 3, static_cast<unsigned>(year % 100));
  put2(buf + 6, static_cast<unsigned>(date.month()));
  put2(buf + 9, static_cast<unsigned>(date.day()));
  put2(buf + 12, static_cast<unsigned>(clock.hours().count()));
  put2(buf + 15, static_cast<unsigned>(clock.minutes().count()));
  put2(buf + 18, static_cast<unsigned>(clock.seconds().count()));
  // Leaves out the terminating null of the array.
  out.append(buf, sizeof buf - 1);
}

// Members appended to one text as "key":value in the order written; a
// nested object is a writer of its own over the same text, closed before
// its parent writes again.
class objectWriter {
 public:
  // The brace is written at once, so a nested writer may be created only after its parent has
  // written the member name. Nothing closes the object on destruction; close() has to be called.
  explicit objectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  // The text after "key":, for the value. One write for the separator, the
  // quoted name and the colon: a list writes tens of thousands of names.
  std::string& member(key k) {
    // Exactly one value must follow before the next name. For "id" the text grows by 5 as the
    // first member, two letters plus two quotes and a colon, and by 6 later on, with the comma.
    const std::size_t at = out_.size();
    const std::size_t len = k.text.size();
    const std::size_t sep = first_ ? 0 : 1;
    first_ = false;
    const std::size_t size = at + sep + len + 3;
    // The library passes its new capacity, not size, when it grows.
    out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
      char* q = p + at;
      // The first member's quote goes over the comma.
      q[0] = ',';
      q += sep;
      q[0] = '"';
      std::memcpy(q + 1, k.text.data(), len);
      q[len + 1] = '"';
      q[len + 2] = ':';
      return size;
    });
    return out_;
  }
  void null(key k) { member(k) += "null"; }
  // The text goes in unescaped and must already be a complete JSON value.
  void raw(key k, std::string_view json) { member(k) += json; }
  void text(key k, std::string_view s) { util::AppendJSONString(member(k), s); }
  // Like the other overloads for nullable values, writes the member with null when unset rather
  // than leaving it out.
  void text(key k, const store::NullString& s) { s.Valid ? text(k, s.String) : null(k); }
  void boolean(key k, bool b) { member(k) += b ? "true" : "false"; }
  void boolean(key k, const store::NullBool& b) { b.Valid ? boolean(k, b.Bool) : null(k); }
  void integer(key k, int64_t n) { appendInt(member(k), n); }
  void integer(key k, const store::NullInt64& n) { n.Valid ? integer(k, n.Int64) : null(k); }
  void int32(key k, const store::NullInt64& n) { n.Valid ? integer(k, static_cast<int32_t>(n.Int64)) : null(k); }
  // Takes nanoseconds and drops the fraction: 1,500,000,000 is written as 1.
  void seconds(key k, const store::NullInt64& ns) {
    ns.Valid ? integer(k, static_cast<int32_t>(ns.Int64 / 1'000'000'000)) : null(k);
  }
  // JSON has no text for NaN or infinity, so these become null as well.
  void number(key k, const store::NullFloat64& f) {
    f.Valid && std::isfinite(f.Float64) ? raw(k, util::FormatJSONFloat(f.Float64)) : null(k);
  }
  void guid(key k, const store::GUID& g) {
    std::string& out = member(k);
    out += '"';
    appendGuidText(out, g);
    out += '"';
  }
  // A GUID that is set but nil is written as null too.
  void guid(key k, const store::NullGUID& g) { g.Valid && !g.GUID.IsNil() ? guid(k, g.GUID) : null(k); }
  void time(key k, store::TimePoint t) { appendTime(member(k), t); }
  void time(key k, const store::NullTime& t) { t.Valid ? time(k, t.Time) : null(k); }
  // Writes the number inside quotes, so 42 appears as "42"; ids in these records take this form.
  void decimal(key k, int64_t n) {
    std::string& out = member(k);
    out += '"';
    appendInt(out, n);
    out += '"';
  }
  void decimal(key k, const store::NullInt64& n) { n.Valid ? decimal(k, n.Int64) : null(k); }

 private:
  std::string& out_;
  bool first_ = true;
};

// A whole record is about 1.5 KB; reserving it spares the growth copies.
constexpr std::size_t kRecordBytes = 2048;

// Puts commas between items only, so an empty list gives []. The callback must append exactly one
// JSON value.
template <class T, class F>
void writeArray(std::string& out, const std::vector<T>& items, F&& write) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write(out, items[i]);
  }
  out += ']';
}

// Writes no braces, so that writeSchedule can add the variant to the same object and
// ScheduleOutputJson can close it as it is. The string passed must be the one the writer appends
// to.
void writeScheduleMembers(objectWriter& o, std::string& out, const scheduleOutputDTO& s) {
  o.text("type", s.Type);
  o.raw("schedule", s.Schedule.MarshalJSON());
  o.time("next_run", s.NextRun);
  o.boolean("email", s.Email);
  o.text("timezone", s.Timezone);
  o.time("start_time", s.StartTime);
  o.time("end_time", s.EndTime);
  // Without a last run the member is absent, not null.
  if (s.LastRun) {
    const scheduleLastRunOutputDTO& r = *s.LastRun;
    // Only the name comes from the outer writer; the value is the whole nested object, and the
    // outer writer stays idle until run.close().
    o.member("last_run");
    objectWriter run(out);
    run.text("job_key", r.JobKey);
    run.text("status", r.Status);
    run.time("scheduled_time", r.ScheduledTime);
    run.time("queued_time", r.QueuedTime);
    // Like the job record: a job that never started shows the zero time.
    if (r.StartTime.Valid) {
      run.time("start_time", r.StartTime.Time);
    } else {
      run.raw("start_time", "\"0001-01-01T00:00:00Z\"");
    }
    // Unlike the start, an unset end is written as null.
    run.time("end_time", r.EndTime);
    run.integer("run_duration_ms", r.RunDurationMs);
    run.integer("exit_code", r.ExitCode);
    run.close();
  }
}

void writeSchedule(std::string& out, const contentScheduleOutputDTO& s) {
  objectWriter o(out);
  writeScheduleMembers(o, out, s);
  // Follows the shared members, so the variant comes last in the object.
  if (s.Variant) {
    o.member("variant");
    objectWriter v(out);
    v.text("key", s.Variant->Key);
    v.text("name", s.Variant->Name);
    v.boolean("is_default", s.Variant->IsDefault);
    v.close();
  }
  o.close();
}

// Both the id and the parent id are quoted decimals; a tag without a parent has null there.
void writeTag(std::string& out, const store::TagRecord& t) {
  objectWriter o(out);
  o.decimal("id", t.Id);
  o.text("name", t.Name);
  o.decimal("parent_id", t.ParentId);
  o.time("created_time", t.CreatedTime);
  o.time("updated_time", t.UpdatedTime);
  o.close();
}

// The escaped text of url cut around the GUID in it: hex digits and dashes,
// which neither escaping nor path cleaning change.
void cutAround(const std::string& url, std::string_view guid, std::string& head, std::string& tail) {
  // Escaping comes before the cut, so both pieces can later be copied into the output unchanged.
  std::string quoted = util::JSONQuote(url);
  // Searches from the end, so the cut falls on the last occurrence of the GUID.
  const std::size_t at = quoted.rfind(guid);
  if (at == std::string::npos) {
    zqlog::DefaultLogger()->Panicf("the link %q does not hold its item's GUID", url);
  }
  head = quoted.substr(0, at);
  tail = quoted.substr(at + guid.size());
}

std::shared_ptr<const ContentLinks> newContentLinks(const locations::ServerAddress& serverAddress) {
  // Only the GUID is set here. The pieces fit every other item as long as the URL functions use
  // nothing else from the record; a link depending on another field could not be built this way.
  store::AppRecord probe;
  probe.Guid = store::GUIDFromStringOrNil("0123abcd-4567-4ef0-89ab-cdef01234567");
  const std::string guid = probe.Guid.String();
  auto links = std::make_shared<ContentLinks>();
  // Both links are built in full once, and each record then costs only three appends per link.
  cutAround(::halyard::apps::ContentURL(probe, serverAddress), guid, links->contentHead, links->contentTail);
  cutAround(::halyard::apps::DashboardURL(probe, serverAddress), guid, links->dashboardHead, links->dashboardTail);
  return links;
}

void writeLink(objectWriter& o, key k, const std::string& head, const store::GUID& guid, const std::string& tail) {
  std::string& out = o.member(k);
  out += head;
  appendGuidText(out, guid);
  out += tail;
}

// A viewer's record shows the runtime members as unset.
template <class T>
const T& runtime(bool hidden, const T& value) {
  // One empty value per type, shared by all calls. The function returns a reference, so the
  // argument has to outlive its use, as the record's fields do.
  static const T unset{};
  return hidden ? unset : value;
}

// The order of the calls is the order of the members in the reply. App and Links are followed
// without a check, so both must be set before a record is written.
void writeRecord(std::string& out, const ContentOutputDTO& d) {
  const store::AppRecord& a = *d.App;
  const bool h = d.RuntimeHidden;
  objectWriter o(out);
  o.guid("guid", a.Guid);
  o.text("name", a.Name);
  o.text("title", a.Title);
  o.text("description", a.Description);
  o.text("access_type", a.AccessType);
  o.boolean("locked", a.Locked);
  o.text("locked_message", a.LockedMessage);
  o.seconds("connection_timeout", a.ConnectionTimeout);
  o.seconds("read_timeout", a.ReadTimeout);
  o.seconds("init_timeout", a.InitTimeout);
  o.seconds("idle_timeout", a.IdleTimeout);
  o.int32("max_processes", a.MaxProcesses);
  o.int32("min_processes", a.MinProcesses);
  o.int32("max_conns_per_process", a.MaxConnsPerProcess);
  o.number("load_factor", a.LoadFactor);
  o.integer("memory_request", a.MemoryRequest);
  o.integer("memory_limit", a.MemoryLimit);
  o.number("cpu_request", a.CPURequest);
  o.number("cpu_limit", a.CPULimit);
  o.integer("amd_gpu_limit", a.AMDGPULimit);
  o.integer("nvidia_gpu_limit", a.NvidiaGPULimit);
  o.text("service_account_name", runtime(h, a.ServiceAccountName));
  o.text("default_image_name", runtime(h, a.DefaultImageName));
  o.guid("default_environment_guid", runtime(h, a.DefaultEnvironmentGuid));
  o.time("created_time", a.Created);
  o.time("last_deployed_time", a.LastDeployed);
  o.decimal("bundle_id", a.BundleId);
  o.text("app_mode", worker::apptypes::AppModeToString(a.AppMode));
  o.text("content_category", a.ContentCategory);
  o.boolean("parameterized", a.HasParameters);
  o.guid("environment_guid", runtime(h, a.EnvironmentGuid));
  o.text("cluster_name", runtime(h, a.ClusterName));
  o.text("image_name", runtime(h, a.ImageName));
  // Missing altogether unless containers are enabled, whereas a viewer with containers enabled
  // gets the member with its unset value.
  if (d.Containers) o.boolean("is_container", runtime(h, a.IsContainer));
  o.text("r_version", runtime(h, a.RVersion));
  o.text("py_version", runtime(h, a.PyVersion));
  o.text("scrivel_version", runtime(h, a.ScrivelVersion));
  o.boolean("r_environment_management", runtime(h, a.REnvironmentManagement));
  o.boolean("default_r_environment_management", runtime(h, a.DefaultREnvironmentManagement));
  o.boolean("py_environment_management", runtime(h, a.PyEnvironmentManagement));
  o.boolean("default_py_environment_management", runtime(h, a.DefaultPyEnvironmentManagement));
  o.text("run_as", a.RunAs);
  o.boolean("run_as_current_user", a.RunAsCurrentUser);
  o.boolean("metrics_collection_enabled", a.MetricsCollectionEnabled);
  o.boolean("trace_collection_enabled", a.TraceCollectionEnabled);
  o.guid("owner_guid", d.OwnerGuid);
  writeLink(o, "content_url", d.Links->contentHead, a.Guid, d.Links->contentTail);
  writeLink(o, "dashboard_url", d.Links->dashboardHead, a.Guid, d.Links->dashboardTail);
  if (!d.VanityURL.empty()) o.text("vanity_url", d.VanityURL);
  o.text("app_role", auth::authroles::AppRoleAsString(d.Role));
  // From here on, a part that was filled is written even when it is false or empty:
  // "bookmarked":false and "schedules":[] differ from an absent member.
  if (d.Bookmarked) o.boolean("bookmarked", *d.Bookmarked);
  if (d.Schedules) writeArray(o.member("schedules"), *d.Schedules, writeSchedule);
  o.decimal("id", d.Id);
  if (d.Tags) writeArray(o.member("tags"), *d.Tags, writeTag);
  if (d.Owner) {
    o.member("owner");
    objectWriter owner(out);
    owner.guid("guid", d.Owner->OwnerGuid);
    owner.text("username", d.Owner->OwnerUsername);
    owner.text("first_name", d.Owner->OwnerFirstName);
    owner.text("last_name", d.Owner->OwnerLastName);
    owner.close();
  }
  // The job writes its own JSON, which is embedded as it is.
  if (d.LastFailedJob) o.raw("last_failed_job", d.LastFailedJob->Json());
  o.close();
}

// Keeps the order of the records and does not remove duplicates.
std::vector<int64_t> idsOf(const std::vector<ContentOutputDTO>& dtos) {
  std::vector<int64_t> ids;
  ids.reserve(dtos.size());
  for (const auto& d : dtos) ids.push_back(d.Id);
  return ids;
}

}  // namespace

std::string ContentOutputDTO::Json() const {
  std::string out;
  out.reserve(kRecordBytes);
  writeRecord(out, *this);
  return out;
}

// The same members as an entry of a record's schedules, but without the variant.
std::string ScheduleOutputJson(const scheduleOutputDTO& schedule) {
  std::string out;
  objectWriter o(out);
  writeScheduleMembers(o, out, schedule);
  o.close();
  return out;
}

// Appends rather than replaces, so the caller can have the start of an enclosing object in the
// string already.
void AppendContentListJson(std::string& out, const std::vector<ContentOutputDTO>& dtos) {
  // A little beyond the list, for the members a page writes after it.
  constexpr std::size_t kTrailerBytes = 64;
  // Two bytes are for the brackets. Three records ask for 2 + 3 * 2048 + 64 = 6210 bytes beyond
  // the present text; longer records still fit, as the string grows when needed.
  out.reserve(out.size() + 2 + dtos.size() * kRecordBytes + kTrailerBytes);
  writeArray(out, dtos, writeRecord);
}

std::string ContentListJson(const std::vector<ContentOutputDTO>& dtos) {
  std::string out;
  AppendContentListJson(out, dtos);
  return out;
}

// Clears the same fields that writeRecord passes through runtime(). A new runtime field has to be
// added in both places, or the two ways of hiding will differ.
void ClearRuntimeFields(store::AppRecord& app) {
  app.ServiceAccountName = {};
  app.DefaultImageName = {};
  app.DefaultEnvironmentGuid = {};
  app.EnvironmentGuid = {};
  app.ClusterName = {};
  app.ImageName = {};
  app.IsContainer = {};
  app.RVersion = {};
  app.PyVersion = {};
  app.ScrivelVersion = {};
  app.REnvironmentManagement = {};
  app.DefaultREnvironmentManagement = {};
  app.PyEnvironmentManagement = {};
  app.DefaultPyEnvironmentManagement = {};
}

ContentOutputDTO NewContentOutputDTO(const store::AppRecord& a, const store::GUID& ownerGUID,
                                     auth::authroles::AppRole appRole,
                                     const locations::ServerAddress& serverAddress) {
  auto cfg = config::Config();
  ContentOutputDTO d;
  d.Id = a.Id;
  d.Guid = a.Guid;
  // Keeps the address of the caller's record, which must not move or go away before Json() is
  // called. A temporary must not be passed.
  d.App = &a;
  d.OwnerGuid = ownerGUID;
  d.Role = appRole;
  // Without a loaded configuration containers count as disabled.
  d.Containers = cfg && cfg->EarlyAccess.Containerization;
  d.Links = newContentLinks(serverAddress);
  return d;
}

std::string TagJson(const store::TagRecord& t) {
  std::string out;
  writeTag(out, t);
  return out;
}

std::string TagListJson(const std::vector<store::TagRecord>& tags) {
  std::string out;
  writeArray(out, tags, writeTag);
  return out;
}

// Each result points into apps, so that vector must outlive the results and must not be resized
// meanwhile. The results keep its order, which fillFailingJobs relies on.
Result<std::vector<ContentOutputDTO>> NewContentListOutputDTO(const std::vector<store::AuthAppRecord>& apps,
                                                              const auth::authroles::AuthRole& role,
                                                              const locations::ServerAddress& serverAddress) {
  const bool viewer = role == auth::authroles::AuthRoleViewer;
  auto cfg = config::Config();
  const bool containers = cfg && cfg->EarlyAccess.Containerization;
  std::vector<ContentOutputDTO> out;
  if (apps.empty()) return out;
  // Built once and shared by all records of the list, since only the GUID differs between their
  // links.
  const std::shared_ptr<const ContentLinks> links = newContentLinks(serverAddress);
  out.resize(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const store::AuthAppRecord& item = apps[i];
    // An empty role text means no role and is accepted; a text that names no known role fails the
    // whole list, not just its item.
    auto appRole = item.Role.Role.empty() ? std::optional(auth::authroles::AppRole::None)
                                          : auth::authroles::AppRoleFromString(item.Role.Role);
    if (!appRole) return Unexpected(errors::New("Unrecognized app role."));
    ContentOutputDTO& d = out[i];
    d.Id = item.App.Id;
    d.Guid = item.App.Guid;
    d.App = &item.App;
    d.OwnerGuid = item.OwnerGuid;
    d.Role = *appRole;
    d.RuntimeHidden = viewer;
    d.Containers = containers;
    d.Links = links;
  }
  return out;
}

// Needs both the setting and a caller with the viewer role; without a configuration nothing is
// hidden.
bool OwnerExpansionHidden(const auth::authroles::AuthRole& role) {
  auto cfg = config::Config();
  return cfg && cfg->Authorization.ViewersCanOnlySeeThemselves && role.Equal(auth::authroles::AuthRoleViewer);
}

Status fillTags(store::StatementRunner& db, std::vector<ContentOutputDTO>& dtos) {
  HY_TRY_ASSIGN(auto tags, store::TagsByAppIds(db, idsOf(dtos)));
  // Each item appears once in a list, so its tags are handed over.
  for (ContentOutputDTO& d : dtos) {
    auto it = tags.find(d.Id);
    // An item without tags gets an empty list, so its record shows "tags":[] instead of lacking
    // the member.
    d.Tags = it != tags.end() ? std::move(it->second) : std::vector<store::TagRecord>{};
  }
  return Ok();
}

// Matches by id, so the two lists may differ in order. The records point into apps, which must
// live until they are written.
void fillOwner(const std::vector<store::AuthAppRecord>& apps, std::vector<ContentOutputDTO>& dtos) {
  std::unordered_map<int64_t, const store::AuthAppRecord*> owners;
  owners.reserve(apps.size());
  for (const store::AuthAppRecord& a : apps) owners[a.App.Id] = &a;
  for (ContentOutputDTO& d : dtos) {
    if (auto it = owners.find(d.Id); it != owners.end()) d.Owner = it->second;
  }
}

Status fillVanityURLs(store::StatementRunner& db, const locations::ServerAddress& serverAddress,
                      std::vector<ContentOutputDTO>& dtos) {
  HY_TRY_ASSIGN(auto vanities, store::ListVanitiesByAppIds(db, idsOf(dtos)));
  std::unordered_map<int64_t, const std::string*> paths;
  paths.reserve(vanities.size());
  // Points at the strings inside vanities, which therefore stays in scope until the loop below is
  // done. If an item had several rows, the last would count.
  for (const store::VanityRecord& v : vanities) paths[v.AppId] = &v.PathPrefix;
  for (ContentOutputDTO& d : dtos) {
    // An item without a vanity path keeps its empty URL, and writeRecord then omits the member.
    if (auto it = paths.find(d.Id); it != paths.end()) d.VanityURL = serverAddress.AddPathArgs(*it->second, {});
  }
  return Ok();
}

Status fillBookmarkedFromStore(store::StatementRunner& db, int64_t userId, std::vector<ContentOutputDTO>& dtos) {
  if (dtos.empty()) return Ok();
  std::vector<store::GUID> guids;
  guids.reserve(dtos.size());
  for (const auto& d : dtos) guids.push_back(d.Guid);
  // One query covers the whole list; only the marked GUIDs come back, and the set turns them into
  // a yes or no for each record.
  HY_TRY_ASSIGN(auto marked, store::GetBookmarkedGuids(db, userId, guids));
  const std::set<store::GUID> set(marked.begin(), marked.end());
  for (ContentOutputDTO& d : dtos) d.Bookmarked = set.contains(d.Guid);
  return Ok();
}

// Works in three queries for the whole list, schedules, then their variants, then the variants'
// last jobs, and joins the rows in memory through maps of pointers into the query results.
Status fillSchedules(store::StatementRunner& db, int64_t userId, std::vector<ContentOutputDTO>& dtos) {
  if (dtos.empty()) return Ok();
  HY_TRY_ASSIGN(auto schedules, store::ListSchedulesByAppIds(db, idsOf(dtos)));
  std::unordered_map<int64_t, std::vector<const store::ScheduleRecord*>> byApp;
  std::vector<store::VariantId> variantIds;
  std::set<store::VariantId> seen;
  for (const store::ScheduleRecord& s : schedules) {
    byApp[s.AppId].push_back(&s);
    // Several schedules can share a variant; each id is asked for once, in the order first seen.
    if (seen.insert(s.VariantId).second) variantIds.push_back(s.VariantId);
  }
  HY_TRY_ASSIGN(auto variants, store::ListVariantsByIds(db, variantIds));
  std::map<store::VariantId, const store::Variant*> kept;
  // Ad hoc variants are dropped, and private ones are kept for their owner alone: a private
  // variant of user 7 is kept when userId is 7 and dropped when it is 8.
  for (const store::Variant& v : variants) {
    if (v.Visibility == store::VisibilityAdhoc) continue;
    if (v.Visibility == store::VisibilityPrivate && v.OwnerId != userId) continue;
    kept[v.Id] = &v;
  }
  HY_TRY_ASSIGN(auto jobs, store::GetLastScheduledJobsByVariantIds(db, variantIds));
  std::map<store::VariantId, const store::JobRecord*> lastJob;
  for (const store::JobRecord& j : jobs) lastJob[j.VariantId] = &j;

  // Built aside so that a failing schedule leaves every record as it was.
  std::vector<std::vector<contentScheduleOutputDTO>> lists(dtos.size());
  for (std::size_t i = 0; i < dtos.size(); ++i) {
    auto it = byApp.find(dtos[i].Id);
    if (it == byApp.end()) continue;
    for (const store::ScheduleRecord* s : it->second) {
      // Conversion comes before the visibility check, so a schedule that cannot be converted ends
      // the call even when its variant would be left out.
      HY_TRY_ASSIGN(scheduleOutputDTO base, newScheduleOutputDTO(*s));
      auto v = kept.find(s->VariantId);
      // The variant was filtered out above or not found, so its schedule is not shown.
      if (v == kept.end()) continue;
      contentScheduleOutputDTO out;
      // Moves the shared members into the base part; the variant and last run are then added.
      static_cast<scheduleOutputDTO&>(out) = std::move(base);
      out.Variant = scheduleVariantOutputDTO{v->second->Key.String(), v->second->Name, v->second->IsDefault};
      if (auto j = lastJob.find(s->VariantId); j != lastJob.end()) out.LastRun = newLastRunOutputDTO(*j->second);
      lists[i].push_back(std::move(out));
    }
  }
  // Reached only when nothing failed. Items without visible schedules get an empty list, so the
  // member is still written.
  for (std::size_t i = 0; i < dtos.size(); ++i) dtos[i].Schedules = std::move(lists[i]);
  return Ok();
}

Status fillFailingJobs(store::StatementRunner& db, const std::vector<store::JobRecord>& failingJobs,
                       const std::vector<store::AuthAppRecord>& apps, std::vector<ContentOutputDTO>& dtos) {
  std::unordered_map<int64_t, const store::JobRecord*> byApp;
  std::vector<store::VariantId> variantIds;
  std::set<store::VariantId> seen;
  for (const store::JobRecord& j : failingJobs) {
    // One job is kept per item; if the list has several, the last one replaces the others.
    byApp[j.AppId] = &j;
    // A job with variant id 0 has no variant to look up.
    if (j.VariantId.Int64() != 0 && seen.insert(j.VariantId).second) variantIds.push_back(j.VariantId);
  }
  std::map<store::VariantId, std::string> keys;
  if (!variantIds.empty()) {
    HY_TRY_ASSIGN(auto variants, store::ListVariantsByIds(db, variantIds));
    for (const store::Variant& v : variants) keys[v.Id] = v.Key.String();
  }
  // Pairs dtos[i] with apps[i] by position, so both must be in the same order, as
  // NewContentListOutputDTO leaves them.
  for (std::size_t i = 0; i < dtos.size() && i < apps.size(); ++i) {
    auto it = byApp.find(dtos[i].Id);
    if (it == byApp.end()) continue;
    auto key = keys.find(it->second->VariantId);
    // A job whose variant is unset or not found gets an empty key. An item with no failing job was
    // skipped, so its record lacks the member.
    dtos[i].LastFailedJob = jobs::v1::NewJobDTO(*it->second, apps[i].App, key == keys.end() ? "" : key->second);
  }
  return Ok();
}

Result<scheduleOutputDTO> newScheduleOutputDTO(const store::ScheduleRecord& schedule) {
  // A schedule whose rules cannot be expressed returns the error here, before any output is built.
  HY_TRY_ASSIGN(auto rules, schedule::schedutil::ToRFC5545(zqlog::DefaultLogger(), &schedule));
  scheduleOutputDTO out;
  out.Type = schedule.Type;
  out.Schedule = std::move(rules);
  out.NextRun = schedule.NextRun;
  // Once the end time has passed there is no next run, whatever the stored row says, so next_run
  // becomes null.
  if (schedule.EndTime.Valid && schedule.EndTime.Time < std::chrono::system_clock::now()) out.NextRun = {};
  out.Email = schedule.Email;
  out.Timezone = schedule.Timezone;
  out.StartTime = schedule.StartTime;
  out.EndTime = schedule.EndTime;
  return out;
}

scheduleLastRunOutputDTO newLastRunOutputDTO(const store::JobRecord& job) {
  scheduleLastRunOutputDTO r;
  r.JobKey = job.Key.String();
  if (job.Status == store::JobStatus::JobStatusActive) {
    // An active job counts as running once it has a process id or a remote id; until then it is
    // queued.
    r.Status = job.PPid.Valid || job.RemoteId.Valid ? "running" : "queued";
  } else {
    // Only a recorded exit code of 0 is a success; a finished job with no exit code counts as a
    // failure.
    r.Status = job.ExitCode.Valid && job.ExitCode.Int64 == 0 ? "success" : "failure";
  }
  r.ScheduledTime = job.ScheduledTime;
  r.QueuedTime = job.QueuedTime;
  r.StartTime = job.StartTime;
  r.EndTime = job.EndTime;
  // A job that has not ended keeps the duration unset, which is written as null. From 10:00:00.250
  // to 10:00:02 gives 1750.
  if (job.EndTime.Valid) {
    const auto start = job.StartTime.Valid ? job.StartTime.Time : store::TimePoint{};
    r.RunDurationMs = {
        std::chrono::duration_cast<std::chrono::milliseconds>(job.EndTime.Time - start).count(), true};
  }
  r.ExitCode = job.ExitCode;
  return r;
}

}  // namespace halyard::api::apps::v1
