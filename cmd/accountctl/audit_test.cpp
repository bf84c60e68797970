#include "cmd/accountctl/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "store/testing/backend.h"
#include "util/timefmt.h"

namespace halyard::accountctl {
namespace {

using namespace std::chrono_literals;

store::TimePoint day(int n) { return util::ParseTime("2006-01-02", "2024-01-01").value() + (n - 1) * 24h; }

class AuditCmdTest : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }

  // Entries 1 to count, entry i on day i of 2024, without the removed ones.
  void fill(int count, const std::vector<int>& removed) {
    for (int i = 1; i <= count; i++) add("Added", "entry " + std::to_string(i), "ann", day(i));
    for (int id : removed) ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM audit_logs WHERE id = ?"), id));
  }
  void add(std::string action, std::string event, std::string user, store::TimePoint t) {
    store::ActionEntry e;
    e.Time = t;
    e.Action = std::move(action);
    e.EventDescription = std::move(event);
    e.UserDescription = std::move(user);
    ASSERT_TRUE(store::InsertAuditEntry(*store_, e, {}));
  }

  struct Output {
    Status status;
    std::string out;
  };
  Output run(const std::vector<std::string>& args, int64_t pageSize) {
    auto out = std::make_shared<io::StringWriter>();
    GenericCmd shared;
    shared.out = out;
    shared.cstore = store_;
    shared.args = args;
    ListAuditsCmd cmd(shared, pageSize);
    EXPECT_TRUE(cmd.ParseFlags());
    Status st = cmd.Run();
    return {st, out->out};
  }

  // The first field of every entry line, whatever the format.
  static std::string ids(const std::string& out) {
    std::istringstream lines(out);
    std::string line, got;
    while (std::getline(lines, line)) {
      if (line.starts_with("ID") || line.starts_with("--")) continue;
      size_t start = line.starts_with("{\"id\":\"") ? 7 : 0;
      size_t end = line.find_first_of("\", ", start);
      got += (got.empty() ? "" : " ") + line.substr(start, end - start);
    }
    return got;
  }

  std::shared_ptr<store::Store> store_;
};

TEST_P(AuditCmdTest, PagesEveryEntryOfTheWindowOnceAcrossIdGaps) {
  fill(12, {4, 5, 9});
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-jsonlog"}, "1 2 3 6 7 8 10 11 12"},
      {{}, "12 11 10 8 7 6 3 2 1"},
      {{"-csvlog", "-since", "2024-01-04"}, "6 7 8 10 11 12"},
      {{"-jsonlog", "-since", "2024-01-03", "-until", "2024-01-11"}, "3 6 7 8 10"},
      {{"-table", "-since", "2024-01-03", "-until", "2024-01-11"}, "10 8 7 6 3"},
      // Bounded on the far side only, over more than one page.
      {{"-jsonlog", "-until", "2024-01-11"}, "1 2 3 6 7 8 10"},
      {{"-table", "-since", "2024-01-03"}, "12 11 10 8 7 6 3"},
      {{"-csv", "-since", "2024-01-02T00:00:00+00:00"}, "12 11 10 8 7 6 3 2"},
      // Entries on both sides, none inside: newest first lists nothing.
      {{"-table", "-since", "2024-01-02", "-until", "2024-01-02"}, ""},
  };
  for (int pageSize : {3, 10000}) {
    for (const Case& c : cases) {
      std::string name = "page " + std::to_string(pageSize);
      for (const auto& a : c.args) name += " " + a;
      SCOPED_TRACE(name);
      Output o = run(c.args, pageSize);
      ASSERT_TRUE(o.status) << o.status.error().Message();
      EXPECT_EQ(ids(o.out), c.want);
    }
  }
}

TEST_P(AuditCmdTest, RefusesWindowsWithoutEntriesAndSecondFormats) {
  fill(6, {4, 5});
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-since", "2025"}, "no entries found matching the 'since' timestamp"},
      {{"-until", "2023-12"}, "no entries found matching the 'until' timestamp"},
      {{"-jsonlog", "-since", "2024-01-05", "-until", "2024-01-02"},
       "'until' timestamp cannot be before 'since' timestamp"},
      {{"-jsonlog", "-since", "2024-01-04", "-until", "2024-01-06"},
       "'until' timestamp cannot be before 'since' timestamp"},
      {{"-csv", "-csvlog"}, "use only one of the format options -table, -jsonlog, -csvlog or -csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Output o = run(c.args, 3);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().Message(), c.want);
    EXPECT_EQ(o.out, "");
  }
  Output bad = run({"-since", "20"}, 3);
  EXPECT_FALSE(bad.status);
}

TEST_P(AuditCmdTest, WritesHostileTextsSafelyInEveryForm) {
  add("\\.", "a<b\tc\nd", " lead", day(1));
  add("Added", "plain", "ann", day(2));
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-jsonlog"},
       "{\"id\":\"1\",\"time\":\"2024-01-01T00:00:00Z\",\"user_id\":\"0\",\"user_guid\":\"" + nil +
           "\",\"user_description\":\" lead\",\"action\":\"\\\\.\",\"event_description\":\"a\\u003cb\\tc\\nd\"}\n"
           "{\"id\":\"2\",\"time\":\"2024-01-02T00:00:00Z\",\"user_id\":\"0\",\"user_guid\":\"" + nil +
           "\",\"user_description\":\"ann\",\"action\":\"Added\",\"event_description\":\"plain\"}\n"},
      {{"-csvlog"}, "1,2024-01-01T00:00:00Z,0," + nil + ",\" lead\",\"\\.\",\"a<b\tc\nd\"\n2,2024-01-02T00:00:00Z,0," +
                        nil + ",ann,Added,plain\n"},
      {{"-csv"}, "ID,Time,Action,EventDescription,UserId,UserGuid,UserDescription\n"
                 "2,2024-01-02 00:00:00 +0000 UTC,Added,plain,0," + nil + ",ann\n"
                 "1,2024-01-01 00:00:00 +0000 UTC,\"\\.\",\"a<b\tc\nd\",0," + nil + ",\" lead\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Output o = run(c.args, 1);
    ASSERT_TRUE(o.status) << o.status.error().Message();
    EXPECT_EQ(o.out, c.want);
  }
}

TEST_P(AuditCmdTest, AlignsTheTableWithinEachPage) {
  add("Added", "a much longer event text", "ann", day(1));
  add("Added", "short", "ann", day(2));
  add("Removed", "x", "bob", day(3));
  Output o = run({}, 2);
  ASSERT_TRUE(o.status);
  EXPECT_EQ(o.out,
            "ID Time                       Action  EventDescription UserId UserDescription\n"
            "-- --------                   -----   ----             -----  ----\n"
            "3  2024-01-03 00:00 +0000 UTC Removed x                0      bob\n"
            "2  2024-01-02 00:00 +0000 UTC Added   short            0      ann\n"
            "1 2024-01-01 00:00 +0000 UTC Added a much longer event text 0 ann\n");
}

HALYARD_INSTANTIATE_BACKENDS(AuditCmdTest);

TEST(AuditTimeTest, CompletesPartialTimesAsUTC) {
  struct Case {
    std::string value, want;  // want empty: refused
  } cases[] = {
      {"2024", "2024-01-01T00:00:00Z"},
      {"2024-03", "2024-03-01T00:00:00Z"},
      {"2024-03-05T10:30", "2024-03-05T10:30:00Z"},
      {"2024-03-05T10:30:00Z", "2024-03-05T10:30:00Z"},
      {"2024-03-05T10:30:00+02:00", "2024-03-05T08:30:00Z"},
      {"202", ""},
      {"2024-13", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto t = parseAuditTime(c.value);
    if (c.want.empty()) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(util::FormatTime(*t, "2006-01-02T15:04:05Z07:00", true), c.want);
  }
}

}  // namespace
}  // namespace halyard::accountctl
