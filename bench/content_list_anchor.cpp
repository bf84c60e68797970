// The anchor of bench/content_list.sh: the statements the content list
// runs for one owner's items with the tags, owner and vanity_url
// expansions, captured once through the store, then run again through the
// raw sqlite3 C API (every row stepped, every column read) together with
// the same JSON encoding of the records. Prints the statement count and
// the median milliseconds of the anchor.
//   content_list_anchor DATA_DIR ADMIN_USERNAME OWNER_GUID RUNS
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/apps/v1/content_dto.h"
#include "config/configuration.h"
#include "locations/server_address.h"
#include "store/app_listing.h"
#include "store/app_roles.h"
#include "store/filter/entity_filter.h"
#include "store/guid.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using namespace halyard;

// One captured call: the SQL text and its arguments in placeholder order, so args[0] belongs to
// parameter 1. The text is an owned copy, since the runner receives it as a view that need not
// outlive the call.
struct statement {
  std::string query;
  std::vector<store::SqlValue> args;
};

// Keeps every statement with its arguments on its way to the store.
class recordingRunner final : public store::StatementRunner {
 public:
  // Holds only a reference, so the wrapped runner must outlive this one. Calls that carry
  // arguments are recorded and then forwarded; the others pass straight through, so a script or
  // the end of a transaction adds nothing to statements.
  explicit recordingRunner(store::StatementRunner& inner) : inner_(inner) {}
  std::vector<statement> statements;

  std::string DriverName() const override { return inner_.DriverName(); }
  bool InTransaction() const override { return inner_.InTransaction(); }
  std::shared_ptr<store::DB> SqlDB() const override { return inner_.SqlDB(); }
  Status Close() override { return inner_.Close(); }
  void CompleteTransaction(Status* err) override { inner_.CompleteTransaction(err); }
  Result<store::ExecResult> ExecArgs(std::string_view q, std::vector<store::SqlValue> a) override {
    // The arguments are copied before the next line moves them away; recording after the forward
    // could keep an emptied list. A call that then fails is recorded all the same.
    statements.push_back({std::string(q), a});
    return inner_.ExecArgs(q, std::move(a));
  }
  Result<store::Rows> QueryArgs(std::string_view q, std::vector<store::SqlValue> a) override {
    statements.push_back({std::string(q), a});
    return inner_.QueryArgs(q, std::move(a));
  }
  Status GetInto(store::RowSink& sink, std::string_view q, std::vector<store::SqlValue> a) override {
    statements.push_back({std::string(q), a});
    return inner_.GetInto(sink, q, std::move(a));
  }
  Status SelectInto(store::RowSink& sink, std::string_view q, std::vector<store::SqlValue> a) override {
    statements.push_back({std::string(q), a});
    return inner_.SelectInto(sink, q, std::move(a));
  }
  Status ExecScript(std::string_view script) override { return inner_.ExecScript(script); }

 private:
  store::StatementRunner& inner_;
};

// std::exit does not unwind the stack, so locals of the callers are not destroyed. As it never
// returns, a caller can use a result right after testing it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "content_list_anchor: %s\n", what.c_str());
  std::exit(1);
}

// The index i counts from 1, as SQLite's parameters do. Text and blobs go in with an explicit
// length, so a zero byte inside does not cut them short, and SQLITE_TRANSIENT makes SQLite take
// its own copy.
void bind(sqlite3_stmt* s, int i, const store::SqlValue& v) {
  using K = store::SqlValue::Kind;
  switch (v.kind()) {
    case K::Null:
      sqlite3_bind_null(s, i);
      break;
    case K::Int:
    case K::Bool:
      // SQLite has no boolean storage class, so a Bool is bound as an integer.
      sqlite3_bind_int64(s, i, v.AsInt());
      break;
    case K::Float:
      sqlite3_bind_double(s, i, v.AsFloat());
      break;
    case K::Text:
      sqlite3_bind_text64(s, i, v.AsText().data(), v.AsText().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case K::Blob:
      sqlite3_bind_blob64(s, i, v.AsText().data(), v.AsText().size(), SQLITE_TRANSIENT);
      break;
    default:
      // Stopping matters here: a parameter left unbound counts as NULL, and the statement could
      // then read other rows than the captured one did.
      fail("an argument kind the anchor does not bind");
  }
}

// Every row of every statement, each column copied out as the store would.
size_t runRaw(sqlite3* db, const std::vector<statement>& statements) {
  size_t bytes = 0;
  for (const statement& st : statements) {
    sqlite3_stmt* s = nullptr;
    // Each statement is prepared anew on every pass, so the anchor's time includes compiling the
    // SQL.
    if (sqlite3_prepare_v2(db, st.query.c_str(), -1, &s, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    for (size_t i = 0; i < st.args.size(); i++) bind(s, static_cast<int>(i + 1), st.args[i]);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const int n = sqlite3_column_count(s);
      for (int c = 0; c < n; c++) {
        // The blob call must precede the length call: on an integer it converts the value to text,
        // and the length is then that of the text, so 1234 is copied as four characters. NULL and
        // empty values give a null pointer, for which "" stands in with length 0.
        const void* p = sqlite3_column_blob(s, c);
        const int len = sqlite3_column_bytes(s, c);
        std::string copy(static_cast<const char*>(p ? p : ""), static_cast<size_t>(len));
        bytes += copy.size();
      }
    }
    sqlite3_finalize(s);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: content_list_anchor DATA_DIR ADMIN_USERNAME OWNER_GUID RUNS");
  const std::string data = argv[1];
  const int runs = std::atoi(argv[4]);
  auto cfg = config::NewDefaultConfiguration();
  if (!cfg) fail(cfg.error().Message());
  config::SetConfig(*cfg);

  store::StoreOptions options;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  options.SQLite.Dir = data + "/db";
  options.DataDir = data;
  auto opened = store::HalyardStore("sqlite3", options);
  if (!opened) fail("store: " + opened.error().Message());
  std::shared_ptr<store::Store> db = *opened;
  // Read through the store itself, before the recorder exists, so this lookup is not among the
  // statements replayed later.
  auto admin = store::GetUserByName(*db, argv[2]);
  if (!admin) fail("admin: " + admin.error().Message());
  auto ownerGuid = store::GUIDFromString(argv[3]);
  if (!ownerGuid) fail("owner: " + ownerGuid.error().Message());
  auto role = auth::authroles::AuthRoleFromString(admin->UserRole);
  if (!role) fail("role: " + role.error().Message());
  (*cfg)->Server.Address = "http://127.0.0.1:3939/";
  auto address = locations::NewServerAddress();
  if (!address) fail("address: " + address.error().Message());

  // The endpoint's reads, in its order, through the recording runner.
  recordingRunner rec(*db);
  // The captured pass and the timed store pass share this filter, so both ask for the same owner's
  // items.
  const store::filter::EntityFilters filters = {{"account_guid", {ownerGuid->String()}}};
  auto apps = store::ListAppRecordsAll(rec, filters, "");
  if (!apps) fail(apps.error().Message());
  if (Status s = store::FillAppRolesForUser(rec, *apps, *admin); !s) fail(s.error().Message());
  auto dtos = api::apps::v1::NewContentListOutputDTO(*apps, *role, *address);
  if (!dtos) fail(dtos.error().Message());
  if (Status s = api::apps::v1::fillTags(rec, *dtos); !s) fail(s.error().Message());
  // Takes no runner, so it adds no statement to the recording.
  api::apps::v1::fillOwner(*apps, *dtos);
  if (Status s = api::apps::v1::fillVanityURLs(rec, *address, *dtos); !s) fail(s.error().Message());
  const size_t jsonBytes = api::apps::v1::ContentListJson(*dtos).size();

  sqlite3* raw = nullptr;
  // A second connection to the file the store has open. Being read-only, it cannot change the data
  // between rounds.
  if (sqlite3_open_v2((data + "/db/halyard.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail("cannot open the database");
  }
  std::vector<double> ms;
  // Sums the lengths produced by both loops. Its last digit is printed at the end, which keeps the
  // results in use so the work cannot be optimised away.
  size_t sink = 0;
  for (int i = 0; i < runs; i++) {
    const auto start = std::chrono::steady_clock::now();
    sink += runRaw(raw, rec.statements);
    // The records were built once above and are only encoded here, so building them counts in the
    // store's time but not in the anchor's.
    sink += api::apps::v1::ContentListJson(*dtos).size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  sqlite3_close(raw);
  std::sort(ms.begin(), ms.end());
  // The same reads and encoding through the store, for where time goes.
  std::vector<double> storeMs;
  for (int i = 0; i < runs; i++) {
    const auto start = std::chrono::steady_clock::now();
    // Goes to the store directly: through the recorder, each round would pay for the copies and
    // enlarge the statement count printed below.
    auto again = store::ListAppRecordsAll(*db, filters, "");
    if (!again || !store::FillAppRolesForUser(*db, *again, *admin)) fail("store read");
    auto d = api::apps::v1::NewContentListOutputDTO(*again, *role, *address);
    if (!d || !api::apps::v1::fillTags(*db, *d) || !api::apps::v1::fillVanityURLs(*db, *address, *d)) fail("fill");
    api::apps::v1::fillOwner(*again, *d);
    sink += api::apps::v1::ContentListJson(*d).size();
    storeMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(storeMs.begin(), storeMs.end());
  // Both lists are sorted by now, and index size / 2 picks the median: the fifth smallest of 9
  // runs, the sixth smallest of 10.
  std::printf("items %zu statements %zu json_bytes %zu anchor_ms %.3f store_ms %.3f (%zu)\n", apps->size(),
              rec.statements.size(), jsonBytes, ms[ms.size() / 2], storeMs[storeMs.size() / 2], sink % 10);
  (void)db->Close();
  return 0;
}
