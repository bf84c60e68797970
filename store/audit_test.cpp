/*
 * Exercises the audit log in three parts: entries and their object rows written through a store
 * and read back, the CSV and JSON text of entries, and the catalogue of actions with their text
 * templates. The store-backed cases run on a fixture that opens a store in SetUp; they write with
 * InsertAuditLog or InsertAuditEntry and check the outcome through the query functions or plain
 * SQL. They count on empty tables at the start, since they expect totals of zero and ids from 1.
 * The other cases need no store, and those that check text build entries from fixed values so that
 * it can be compared exactly.
 */
#include "store/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "store/errors.h"
#include "store/testing/backend.h"
#include "util/io.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stored record as the audit log sees it.
struct Thing final : AuditObject {
  // Inside the initializers' parentheses the names mean the parameters, which hide the members of
  // the same name.
  Thing(int64_t id, std::string type, std::string desc, zqlog::Fields fields = {})
      : id(id), type(std::move(type)), desc(std::move(desc)), fields(std::move(fields)) {}
  // Filled by position, so it depends on the member order of AuditActionObject: Thing(12, "user",
  // "bob") gives ObjectId 12, ObjectType "user" and ObjectDesc "bob".
  AuditActionObject AsAuditObject() const override { return {0, 0, "", id, type, desc}; }
  zqlog::Fields AuditLogFields() const override { return fields; }
  int64_t id;
  std::string type, desc;
  zqlog::Fields fields;
};

// The expected CSV and JSON strings below spell out this same GUID, so they have to change with
// it.
const GUID kGuid = GUIDFromStringOrNil("6ba7b810-9dad-41d1-80b4-00c04fd430c8");

// A negative millis reaches back before the second: At(1767605400, -1) is one millisecond earlier
// than At(1767605400).
TimePoint At(int64_t unixSeconds, int64_t millis = 0) {
  return TimePoint(std::chrono::seconds(unixSeconds) + std::chrono::milliseconds(millis));
}

class AuditTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal failure in SetUp makes googletest skip the test body, so the tests may dereference
    // store_ without checking it.
    ASSERT_NE(store_, nullptr);
  }
  int64_t Count(const std::string& table) {
    // Starts at -1 so that a failed query cannot pass for an empty table in the callers that
    // expect 0. The table name is pasted into the SQL, as a name cannot be a bound parameter;
    // callers pass literals.
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM " + table));
    return n;
  }
  AuditLogActor Ada() const { return {7, NullGUIDFromGUID(kGuid), "Ada Lovelace (ada)"}; }
  std::shared_ptr<Store> store_;
};

TEST_P(AuditTest, EntryAndItsObjectsAreWrittenTogetherAndReadBack) {
  // The keys are those of an ordinary user record; LogFields has to turn them into actor_id,
  // actor_guid and actor_role, as checked at the end of the test.
  Thing actor(7, "user", "ada", {{"user_id", Value(7)}, {"user_guid", Value(kGuid.String())}, {"user_role", Value("administrator")}});
  Thing subject(12, "user", "bob", {{"user_id", Value(12)}});
  Thing object(3, "group", "staff", {{"group_id", Value(3)}});
  AuditObjects objects{{"actor", &actor}, {"subject", &subject}, {"object", &object}};

  auto entry = InsertAuditLog(*store_, Ada(), AuditAction::AddGroupMember, objects, "bob", "staff");
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_GT(entry->Id, 0);
  EXPECT_EQ(entry->Action, "add_group_member");
  EXPECT_EQ(entry->EventDescription, "Added user bob to group staff");

  auto page = GetAuditLogs(*store_, {.First = true, .Limit = 10});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 1u);
  const ActionEntry& stored = page->front();
  EXPECT_EQ(stored.Id, entry->Id);
  // Exact equality means that the entry returned by the insert may not carry a finer time than the
  // one that comes back from the database.
  EXPECT_EQ(stored.Time, entry->Time);
  EXPECT_EQ(stored.UserId, 7);
  EXPECT_EQ(stored.UserGuid, NullGUIDFromGUID(kGuid));
  EXPECT_EQ(stored.UserDescription, "Ada Lovelace (ada)");

  auto rows = GetAuditActionObjects(*store_, stored);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> order;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.AuditId, stored.Id);
    EXPECT_GT(r.Id, 0);
    order.push_back(r.Relationship + ":" + r.ObjectType + ":" + std::to_string(r.ObjectId) + ":" + r.ObjectDesc);
  }
  // This is not the order of the AuditObjects map, which iterates actor, object, subject. Code
  // that relied on the map's order would fail here.
  EXPECT_THAT(order, ElementsAre("subject:user:12:bob", "object:group:3:staff", "actor:user:7:ada"));

  // The actor's record contributes only its id, GUID and role.
  auto fields = stored.LogFields(objects);
  // The subject is a user too, with user_id 12, so the actor's 7 needs a key of its own.
  EXPECT_EQ(fields.at("actor_id").AsInt(), 7);
  EXPECT_EQ(fields.at("actor_guid").String(), kGuid.String());
  EXPECT_EQ(fields.at("actor_role").String(), "administrator");
  EXPECT_EQ(fields.at("group_id").AsInt(), 3);
  EXPECT_EQ(fields.at("type").String(), "audit");
  EXPECT_FALSE(fields.contains("user_role"));
}

TEST_P(AuditTest, EntryWithoutObjectsHasNoObjectRows) {
  auto entry = InsertAuditLog(*store_, Ada(), AuditAction::WebSudo, {});
  ASSERT_TRUE(entry) << entry.error().Message();
  // The entry returned by the insert already has its id, so it can be used for the lookup without
  // being read back first.
  auto rows = GetAuditActionObjects(*store_, *entry);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_P(AuditTest, ActorIsRequiredButTheServerItselfMayAct) {
  // A default actor has id 0 and no description, so Present() is false. The refusal must come
  // before anything is written, hence the count of 0 below.
  auto missing = InsertAuditLog(*store_, AuditLogActor{}, AuditAction::AddUser, {}, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrMissingAuditLogActor));
  EXPECT_EQ(missing.error().Message(), "audit log actor not present");
  EXPECT_EQ(Count("audit_logs"), 0);

  // Id 0 is accepted here because the description alone makes Present() true.
  auto system = InsertAuditLog(*store_, AuditLogActor{0, {}, "scheduler"}, AuditAction::RemovePythonEnvironment, {},
                               "/opt/python/3.12");
  ASSERT_TRUE(system) << system.error().Message();
  // Starts at -1 so that the 0 expected below can only have come from the row. The query has no
  // WHERE clause: it relies on the refused insert above having left no row.
  int64_t userId = -1;
  ASSERT_TRUE(store_->Get(userId, "SELECT user_id FROM audit_logs"));
  EXPECT_EQ(userId, 0);
  int64_t nullGuids = 0;
  // The two absent values are stored differently: the user id as 0, the GUID as NULL. In the JSON
  // below the NULL GUID appears as zeros.
  ASSERT_TRUE(store_->Get(nullGuids, "SELECT COUNT(*) FROM audit_logs WHERE user_guid IS NULL"));
  EXPECT_EQ(nullGuids, 1);

  std::string json = system->ToJSON();
  EXPECT_THAT(json, HasSubstr(R"("user_id":"0","user_guid":"00000000-0000-0000-0000-000000000000")"));
  EXPECT_EQ(system->LogFields({}).at("actor_role").String(), "system");
}

TEST_P(AuditTest, FailedObjectRowLeavesNothingBehind) {
  // Held through a shared pointer because the lambda captures by value: copies of it go on
  // counting together, and an atomic cannot itself be copied.
  auto objectInserts = std::make_shared<std::atomic<int>>(0);
  Error injected = errors::New("disk I/O error");
  auto db = testing::OpenFaultyDB(options_, Provider(), [=](std::string_view q) -> std::optional<Error> {
    // The counter moves only for object inserts, as && stops at the first false operand. The first
    // such insert passes and the second fails, so the entry and one object row are already written
    // inside the transaction. This needs one statement per object; a single INSERT for both rows
    // would never bring the count to 2.
    if (q.find("INSERT INTO audit_objects") != std::string_view::npos && ++*objectInserts == 2) return injected;
    return std::nullopt;
  });
  auto faulty = CreateHalyardDbConn(NewBaseConn(db), options_);
  Thing a(1, "user", "a"), b(2, "user", "b");
  auto entry = InsertAuditLog(*faulty, Ada(), AuditAction::AddUser, {{"actor", &a}, {"subject", &b}}, "b");
  ASSERT_FALSE(entry);
  EXPECT_TRUE(errors::Is(entry.error(), injected));
  // Counted through store_ rather than the faulty store, so the injected error plays no part in
  // the check.
  EXPECT_EQ(Count("audit_logs"), 0);
  EXPECT_EQ(Count("audit_objects"), 0);
}

TEST_P(AuditTest, InsideACallersTransactionTheCallerDecides) {
  auto tx = store_->BeginTransaction();
  ASSERT_TRUE(tx);
  Thing a(1, "user", "a");
  ActionEntry entry = MakeActionEntry(Ada(), AuditAction::SetPassword, "a");
  // The first * unwraps the result, the second the pointer it holds. The entry is updated in
  // place: it has its id although nothing is committed yet.
  ASSERT_TRUE(InsertAuditEntry(**tx, entry, {{"subject", &a}}));
  EXPECT_GT(entry.Id, 0);
  // The insert must join the open transaction and leave it open, or the rollback below would come
  // too late to undo the rows.
  EXPECT_TRUE((*tx)->InTransaction());
  // CompleteTransaction gets the outcome through a pointer; a Status that holds an error makes it
  // roll back.
  Status rollback = Unexpected(errors::New("caller failed later"));
  (*tx)->CompleteTransaction(&rollback);
  EXPECT_EQ(Count("audit_logs"), 0);
  EXPECT_EQ(Count("audit_objects"), 0);
}

TEST_P(AuditTest, PagesFollowTheListingOrderWithCursors) {
  for (int i = 1; i <= 10; i++) {
    // The cases below name rows by id, so they rely on these ten inserts receiving the ids 1 to
    // 10.
    ASSERT_TRUE(InsertAuditLog(*store_, Ada(), AuditAction::UserLogin, {}, "ada", i));
  }
  paging::Cursor none;
  auto at = [](int64_t v) { return paging::Cursor{v, true}; };
  auto id = [](int64_t v) { return NullInt64{v, true}; };
  struct Case {
    const char* name;
    // C++20 wants designated initializers in declaration order, so moving members of
    // GetAuditLogsParams affects these tables. A limit of 1 << 33 would become 0 if cut to 32
    // bits, and 0 is refused as a limit.
    GetAuditLogsParams params;
    // Listing order matters, not just membership. Descending with Previous 5 and limit 3 gives 8,
    // 7, 6: the rows nearest the cursor, still listed downwards.
    std::vector<int64_t> ids;
    // The previous cursor comes first, then the next one; each is the id at that end of the page,
    // or none if no rows lie beyond it. Ascending after 3 with limit 3 gives 4, 5, 6 and the
    // cursors 4 and 6.
    paging::Cursors cursors;
  } cases[] = {
      {"asc first", {.First = true, .Limit = 3, .AscOrder = true}, {1, 2, 3}, {none, at(3)}},
      {"asc default is first", {.Limit = 3, .AscOrder = true}, {1, 2, 3}, {none, at(3)}},
      {"asc last", {.Last = true, .Limit = 3, .AscOrder = true}, {8, 9, 10}, {at(8), none}},
      {"asc next", {.Next = id(3), .Limit = 3, .AscOrder = true}, {4, 5, 6}, {at(4), at(6)}},
      {"asc previous", {.Previous = id(4), .Limit = 2, .AscOrder = true}, {2, 3}, {at(2), at(3)}},
      {"desc first", {.First = true, .Limit = 4}, {10, 9, 8, 7}, {none, at(7)}},
      {"desc previous", {.Previous = id(5), .Limit = 3}, {8, 7, 6}, {at(8), at(6)}},
      {"desc between", {.Next = id(7), .Previous = id(3), .Limit = 10}, {6, 5, 4}, {at(6), at(4)}},
      {"beyond the end", {.Next = id(10), .Limit = 3, .AscOrder = true}, {}, {none, none}},
      {"limit past 32 bits", {.Limit = int64_t{1} << 33, .AscOrder = true}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetAuditLogsAndPaging(*store_, c.params);
    // An ASSERT leaves the whole test, so the cases after a failing one do not run.
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<int64_t> ids;
    for (const auto& e : r->Logs) ids.push_back(e.Id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(r->Cursors, c.cursors);
  }
}

TEST_P(AuditTest, InvalidPageRequestsAreRefused) {
  struct Case {
    // First clashes with Next, and Last with Previous. Next and Previous together are valid, as
    // the "desc between" case above shows.
    GetAuditLogsParams params;
    const char* message;
  } cases[] = {
      {{.First = true, .Next = {1, true}, .Limit = 5}, "inconsistent query params"},
      {{.Previous = {1, true}, .Last = true, .Limit = 5}, "inconsistent query params"},
      {{.First = true, .Limit = 0}, "limit cannot be zero or negative"},
      {{.Last = true, .Limit = -3}, "limit cannot be zero or negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = GetAuditLogsAndPaging(*store_, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST_P(AuditTest, IdMatchingATimeLooksStrictlyBeforeOrFromIt) {
  std::vector<int64_t> ids;
  for (int64_t minute : {0, 1, 2}) {
    ActionEntry e = MakeActionEntry(Ada(), AuditAction::UserLogin, "ada", "local");
    // Replaces the time set by MakeActionEntry; the insert has to keep it. The rows end up exactly
    // one minute apart, at 1767605400, 1767605460 and 1767605520.
    e.Time = At(1767605400 + minute * 60);
    ASSERT_TRUE(InsertAuditEntry(*store_, e, {}));
    ids.push_back(e.Id);
  }
  struct Case {
    TimePoint t;
    // MAX asks for the latest entry before t, MIN for the earliest at or after it. One millisecond
    // past the second row's time, MAX moves on from the first row to the second.
    TimestampMatcher matcher;
    // 0 stands for no match, which is distinct from real ids as those start at 1.
    int64_t want;
  } cases[] = {
      {At(1767605460), TimestampMatcherMax, ids[0]},      // equal time is not "before"
      {At(1767605460, 1), TimestampMatcherMax, ids[1]},
      {At(1767605000), TimestampMatcherMax, 0},
      {At(1767605460), TimestampMatcherMin, ids[1]},      // equal time counts
      {At(1767605400, -1), TimestampMatcherMin, ids[0]},
      {At(1767605521), TimestampMatcherMin, 0},           // after the newest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.matcher) + " " + std::to_string(c.want));
    auto r = GetIdMatchingTimestamp(*store_, c.t, c.matcher);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  // The matcher is text, so an unknown one can only be refused at run time; the message quotes it
  // and names the accepted values.
  auto bad = GetIdMatchingTimestamp(*store_, At(0), "AVG");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown timestamp matcher \"AVG\": want \"MAX\" or \"MIN\"");
}

// TEST_P bodies run only for instantiated suites; without this line none of the store-backed cases
// would run.
HALYARD_INSTANTIATE_BACKENDS(AuditTest);

ActionEntry Entry(int64_t id, TimePoint t, int64_t userId, NullGUID guid, std::string desc, std::string action,
                  std::string event) {
  return ActionEntry{id, t, userId, guid, std::move(desc), std::move(action), std::move(event)};
}

// Each entry carries awkward values: commas, quotes, a missing GUID, a fraction of a second,
// leading and trailing spaces, a lone backslash and dot, a line break, an empty description. The
// order must match the lines of audit_entries.csv, and WriteCSV's test uses the first two by
// index.
std::vector<ActionEntry> CSVFixtureEntries() {
  NullGUID g = NullGUIDFromGUID(kGuid);
  return {
      Entry(1, At(1767605412), 7, g, "Ada Lovelace (ada)", "edit_user",
            "Edited user ada: first_name: Ada => Augusta, last_name: changed"),
      Entry(2, At(1767605460), 0, {}, "scheduler", "remove_python_environment",
            "Removed unused python environment \"py 3.12\""),
      Entry(3, At(1767605520, 750), 8, g, " leading", "set_custom_documentation", "Custom documentation updated  "),
      Entry(4, At(1767605580), 9, g, "\\.", "fetch_git_repo", "Fetched\nnew commit"),
      Entry(5, At(1767605640), 10, g, "", "web_sudo", "Reauthentication for expired WebSudo privileges"),
  };
}

TEST(AuditFormsTest, CSVLinesMatchTheFixtureByteForByte) {
  // Binary mode keeps the line ends as they are in the file, which a byte comparison needs.
  std::ifstream in(std::string(HALYARD_TESTDATA) + "/audit_entries.csv", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  // A missing file leaves the stream empty; stopping here reports that by itself instead of as a
  // mismatch of the whole text.
  ASSERT_FALSE(want.str().empty());
  std::string got;
  // ToCSV returns a line without its terminator, so the test adds it.
  for (const auto& e : CSVFixtureEntries()) got += e.ToCSV() + "\n";
  EXPECT_EQ(got, want.str());
}

TEST(AuditFormsTest, WriteCSVUsesTheWritersSeparatorLineEndAndLayout) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  util::CSVWriter w(out);
  // With ; as separator the comma in the first entry's text needs no quoting, while the quotes in
  // the second still force quoting and are doubled.
  w.comma = ';';
  w.useCRLF = true;
  auto entries = CSVFixtureEntries();
  // The layout is written as a sample date and has no seconds, so 09:30:12 prints as 09:30. The
  // flag puts action and event before the user columns when true and after them when false.
  ASSERT_TRUE(entries[0].WriteCSV(w, "2006-01-02 15:04", true));
  ASSERT_TRUE(entries[1].WriteCSV(w, "2006-01-02 15:04", false));
  EXPECT_EQ(out->Text(),
            "1;2026-01-05 09:30;edit_user;Edited user ada: first_name: Ada => Augusta, last_name: changed;7;"
            "6ba7b810-9dad-41d1-80b4-00c04fd430c8;Ada Lovelace (ada)\r\n"
            "2;2026-01-05 09:31;0;00000000-0000-0000-0000-000000000000;scheduler;remove_python_environment;"
            "\"Removed unused python environment \"\"py 3.12\"\"\"\r\n");
}

TEST(AuditFormsTest, JSONIsCompactWithEveryValueAStringAndHTMLSafe) {
  ActionEntry e = Entry(42, At(1767605412, 999), 7, NullGUIDFromGUID(kGuid), "Ada <ada@example.com> & co",
                        "edit_user", std::string("bad \xff byte, line\xe2\x80\xa8sep"));
  EXPECT_EQ(e.ToJSON(),
            "{\"id\":\"42\",\"time\":\"2026-01-05T09:30:12Z\",\"user_id\":\"7\","
            "\"user_guid\":\"6ba7b810-9dad-41d1-80b4-00c04fd430c8\","
            "\"user_description\":\"Ada \\u003cada@example.com\\u003e \\u0026 co\",\"action\":\"edit_user\","
            "\"event_description\":\"bad \\ufffd byte, line\\u2028sep\"}");
}

TEST(AuditCatalogueTest, NinetySevenActionsInNumberOrder) {
  auto records = GetAllAuditActionDetailRecords();
  // Fatal, because front() and back() below need a list that is not empty.
  ASSERT_EQ(records.size(), static_cast<size_t>(ExpectedActionDetailCount));
  EXPECT_EQ(records.front().Name, "add_user");
  EXPECT_EQ(records.back().Name, "oauth_server_token_failure");
  std::vector<int> noDoc;
  for (size_t i = 0; i < records.size(); i++) {
    if (records[i].Documentation == "NoDoc") noDoc.push_back(static_cast<int>(i));
  }
  // Positions count from 0, so adding or removing an action ahead of one of these shifts the
  // expected numbers.
  EXPECT_THAT(noDoc, ElementsAre(31, 40, 49, 56));
}

TEST(AuditCatalogueTest, TemplatesFillTheirPlaceholdersInOrder) {
  AuditLogActor actor{7, {}, "ada"};
  struct Case {
    // Arguments fill the template from left to right: 3, "k1", 9, 4, "k2", "x" gives variant 3
    // (k1), app 9, variant 4 (k2) and x. Some templates put a value in quotes, and then quotes
    // inside it are escaped.
    ActionEntry entry;
    const char* action;
    const char* event;
  } cases[] = {
      {MakeActionEntry(actor, AuditAction::ActivateToken, "tok123"), "activate_token", "Activated token tok123"},
      {MakeActionEntry(actor, AuditAction::BuildApplication, "b1", "app", "guid", true), "build_application",
       "Built bundle b1 for application app (guid): containerize: true"},
      {MakeActionEntry(actor, AuditAction::CreateExecutionEnvironmentPermission, "user", "ada \"l\"", "img"),
       "create_execution_environment_permission", "Created permission for user \"ada \\\"l\\\"\" in environment \"img\""},
      {MakeActionEntry(actor, AuditAction::PromoteVariant, 3, "k1", 9, 4, "k2", "x"), "promote_variant",
       "Promoted variant 3 (k1) for app 9 into variant 4 (k2): x"},
      {MakeActionEntry(actor, AuditAction::OauthServerTokenFailure, "c1", "token reuse"), "oauth_server_token_failure",
       "Security event for OAuth client c1: token reuse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(c.entry.Action, c.action);
    EXPECT_EQ(c.entry.EventDescription, c.event);
    EXPECT_EQ(c.entry.UserId, 7);
    // MakeActionEntry only builds the entry; the id stays 0 until an insert assigns one.
    EXPECT_EQ(c.entry.Id, 0);
  }
}

}  // namespace
}  // namespace halyard::store
