/*
 * Tests the column value types, first alone and then through a database. The first tests cover the
 * text, JSON and scan forms of GUIDs, nullable values and JSON columns, including exact error
 * texts and what a value holds after a failed decode. One test draws GUIDs from two threads and
 * across a fork to look for repeats. The last writes a row with a column of each kind, reads it
 * back, and checks how the GUID is stored on PostgreSQL and SQLite.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/executor.h"
#include "store/guid.h"
#include "store/json_columns.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/testing/backend.h"

namespace halyard::store {
namespace {

// Lower case with hyphens, 36 characters. Its version digit is 4 and its variant digit 8, so it
// also serves as a valid version 4 id, and its first byte, 6b, is looked for in the stored blob
// later.
constexpr const char* kCanonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

TEST(GUIDTest, AcceptedTextForms) {
  // The accepted lengths are 36 and 32 plain, 38 and 34 in braces, and 45 and 41 with the
  // "urn:uuid:" prefix. Each must print in the one canonical form.
  for (const char* text : {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6BA7B8109DAD41D180B400C04FD430C8",
                           "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "{6ba7b8109dad41d180b400c04fd430c8}",
                           "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8", "urn:uuid:6ba7b8109dad41d180b400c04fd430c8"}) {
    SCOPED_TRACE(text);
    auto g = GUIDFromString(text);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->String(), kCanonical);
  }
}

TEST(GUIDTest, MalformedTextsFailWithTheirReason) {
  // Two rows fail by length. The next three have an accepted length, 36, 38 and 45, but a wrong
  // hyphen, bracket or prefix; the prefix error quotes only the prefix. The last has the right
  // shape with "g" as a digit, and its message quotes nothing.
  struct Case {
    const char* text;
    const char* message;
    const Error* cause;
  } cases[] = {
      {"", "uuid: incorrect UUID length 0 in string \"\"", &ErrIncorrectLength},
      {"abc", "uuid: incorrect UUID length 3 in string \"abc\"", &ErrIncorrectLength},
      {"6ba7b810-9dad-41d1-80b4x00c04fd430c8", "uuid: incorrect UUID format in string "
                                               "\"6ba7b810-9dad-41d1-80b4x00c04fd430c8\"", &ErrIncorrectFormatInString},
      {"(6ba7b810-9dad-41d1-80b4-00c04fd430c8)", "uuid: incorrect UUID format in string "
                                                 "\"(6ba7b810-9dad-41d1-80b4-00c04fd430c8)\"", &ErrIncorrectFormatInString},
      {"urn:uuix:6ba7b810-9dad-41d1-80b4-00c04fd430c8", "uuid: incorrect UUID format in string \"urn:uuix:\"",
       &ErrIncorrectFormatInString},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430cg", "uuid: invalid UUID format", &ErrInvalidFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = GUIDFromString(c.text);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), c.message);
    // The message may carry details of the input, so callers tell the kinds of failure apart by
    // the wrapped cause; both are checked.
    EXPECT_TRUE(errors::Is(g.error(), *c.cause));
  }
  EXPECT_EQ(GUIDFromStringOrNil(""), NilGUID);
}

TEST(GUIDTest, NilAndReservedGUIDsAreEmpty) {
  EXPECT_FALSE(NullGUIDFromString("00000000-0000-0000-0000-000000000000").Valid);
  EXPECT_FALSE(NullGUIDFromString("nonsense").Valid);
  EXPECT_TRUE(NullGUIDFromString(kCanonical).Valid);
  EXPECT_FALSE(NullGUIDFromGUID(NilGUID).Valid);
  // The GUID with every bit set is reserved like the nil one, so it must count as empty too.
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_TRUE(IsEmptyGuid(NilGUID));
  EXPECT_TRUE(IsEmptyGuid(GUID(ones)));
  GUID fresh = NewGUID();
  EXPECT_FALSE(IsEmptyGuid(fresh));
  EXPECT_NE(fresh, NewGUID());
  // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, and holds the
  // version.
  EXPECT_EQ(fresh.String()[14], '4');
}

TEST(GUIDTest, NewGUIDsNeverRepeatAcrossThreadsOrAFork) {
  // More than one stock of random bytes per thread.
  std::set<std::string> seen;
  std::mutex mu;
  // Runs on two threads at once, 100 ids each. Drawing happens outside the lock so that the
  // generator itself is exercised concurrently; the lock protects only the shared set.
  auto draw = [&] {
    for (int i = 0; i < 100; i++) {
      GUID g = NewGUID();
      EXPECT_TRUE(g.IsRFC4122v4());
      std::lock_guard lock(mu);
      EXPECT_TRUE(seen.insert(g.String()).second) << g.String();
    }
  };
  std::thread other(draw);
  draw();
  // The second thread must be finished before the fork, since a child gets only the forking thread
  // and any lock held by another would stay locked in it.
  other.join();

  // The child's next id and the parent's next id come from different stocks.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent has drawn ids on this thread already, so random bytes left over from that are
    // copied into the child. Reusing them would give both processes the same next id.
    const std::string text = NewGUID().String();
    ssize_t n = write(fds[1], text.data(), text.size());
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so the
    // child does not repeat test output.
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies without writing gives end of file below
  // instead of a read that blocks forever.
  close(fds[1]);
  const std::string mine = NewGUID().String();
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)), mine);
  // The child's id must also differ from the 200 drawn before the fork.
  EXPECT_FALSE(seen.contains(std::string(buf, static_cast<size_t>(n))));
}

// The version is the first digit of the third group, the variant the top bits of the first digit
// in the fourth. Digits 8 to b are binary 10xx and pass; 7 is 0111 and c is 1100, so both fail.
TEST(GUIDTest, RFC4122v4NeedsVersionFourAndTheVariant) {
  struct Case {
    const char* text;
    bool v4;
  } cases[] = {
      {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", true},  // variant 10, low edge
      {"6ba7b810-9dad-41d1-bfb4-00c04fd430c8", true},  // variant 10, high edge
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},  // version 1
      {"6ba7b810-9dad-51d1-80b4-00c04fd430c8", false},  // version 5
      {"6ba7b810-9dad-41d1-70b4-00c04fd430c8", false},  // variant 0
      {"6ba7b810-9dad-41d1-c0b4-00c04fd430c8", false},  // variant 110
      {"00000000-0000-0000-0000-000000000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GUIDFromString(c.text)->IsRFC4122v4(), c.v4);
  }
  EXPECT_TRUE(NewGUID().IsRFC4122v4());
}

TEST(GUIDTest, JSONForms) {
  GUID g = *GUIDFromString(kCanonical);
  EXPECT_EQ(g.MarshalJSON(), std::string("\"") + kCanonical + "\"");
  // JSON null leaves a plain GUID unchanged, because it has no way to say "no value". A NullGUID
  // turns invalid instead, as checked below.
  GUID kept = g;
  ASSERT_TRUE(kept.UnmarshalJSON("null"));
  EXPECT_EQ(kept, g);
  NullGUID n;
  ASSERT_TRUE(n.UnmarshalJSON("\"{6ba7b810-9dad-41d1-80b4-00c04fd430c8}\""));
  EXPECT_TRUE(n.Valid);
  EXPECT_EQ(n.GUID, g);
  ASSERT_TRUE(n.UnmarshalJSON("null"));
  EXPECT_FALSE(n.Valid);
  EXPECT_EQ(n.MarshalJSON(), "null");
  EXPECT_FALSE(n.UnmarshalJSON("\"nope\""));
}

TEST(GUIDTest, ScanAcceptsTextAndBytesOnly) {
  GUID g;
  // A blob of exactly 16 bytes is taken as the raw GUID, while the 36 byte blob after it is read
  // as text.
  ASSERT_TRUE(g.Scan(SqlValue::Blob(std::string(16, '\x01'))));
  EXPECT_EQ(g.String(), "01010101-0101-0101-0101-010101010101");
  ASSERT_TRUE(g.Scan(SqlValue::Blob(kCanonical)));
  EXPECT_EQ(g.String(), kCanonical);
  Status s = g.Scan(SqlValue::Int(5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "uuid: cannot convert int64 to UUID");
  EXPECT_EQ(g.Scan(SqlValue::Null()).error().Message(), "uuid: cannot convert <nil> to UUID");
  // Starts from a valid value, so the comparison shows that NULL resets it to the default state.
  NullGUID n{g, true};
  ASSERT_TRUE(n.Scan(SqlValue::Null()));
  EXPECT_EQ(n, NullGUID{});
}

TEST(NullTypesTest, JSONReading) {
  NullInt64 i;
  ASSERT_TRUE(i.UnmarshalJSON("null"));
  EXPECT_EQ(i, NullInt64{});
  ASSERT_TRUE(i.UnmarshalJSON("-12"));
  EXPECT_EQ(i, (NullInt64{-12, true}));
  // A fraction is refused, not cut to 12, and a number in quotes is no number.
  EXPECT_EQ(i.UnmarshalJSON("12.5").error().Message(),
            "Can't decode '12.5' to NullInt64: json: cannot unmarshal number 12.5 into Go value of type int64");
  EXPECT_EQ(i.UnmarshalJSON("\"12\"").error().Message(),
            "Can't decode '\"12\"' to NullInt64: json: cannot unmarshal string into Go value of type int64");
  NullVariantId vid;
  // The variant id reports its failure under the name NullInt64.
  EXPECT_THAT(vid.UnmarshalJSON("1.5").error().Message(), ::testing::StartsWith("Can't decode '1.5' to NullInt64"));

  NullString s;
  EXPECT_EQ(s.UnmarshalJSON("5").error().Message(), "Type float64 can't be decoded to NullString");
  EXPECT_EQ(s.UnmarshalJSON("true").error().Message(), "Type bool can't be decoded to NullString");
  // The type name is empty for an object, which leaves two spaces in the message.
  EXPECT_EQ(s.UnmarshalJSON("{}").error().Message(), "Type  can't be decoded to NullString");
  ASSERT_TRUE(s.UnmarshalJSON("null"));
  EXPECT_FALSE(s.Valid);
  // Empty text is a value of its own, unlike null, so Valid must be true.
  ASSERT_TRUE(s.UnmarshalText(""));
  EXPECT_TRUE(s.Valid);

  NullBool b{true, true};
  // Null clears only the Valid flag here. The old true stays in Bool, so readers have to go
  // through AsBool or AsRef: AsBool(false) gives the fallback false, not the kept true.
  ASSERT_TRUE(b.UnmarshalJSON("null"));
  EXPECT_FALSE(b.Valid);
  EXPECT_TRUE(b.Bool);  // kept
  EXPECT_EQ(b.UnmarshalJSON("\"yes\"").error().Message(), "type string cannot be decoded to NullBool");
  EXPECT_EQ(b.AsBool(false), false);
  EXPECT_EQ(b.AsRef(), std::nullopt);

  NullFloat64 f;
  ASSERT_TRUE(f.UnmarshalJSON("2.5"));
  EXPECT_EQ(f.MarshalJSON(), "2.5");
  EXPECT_FALSE(f.UnmarshalJSON("\"2.5\""));
}

TEST(NullTypesTest, TimesWriteRFC3339WithTheDigitsNeeded) {
  // 1709647629 seconds is 2024-03-05 14:07:09 UTC. Adding 120 ms prints ".12" without the trailing
  // zero, and a whole second prints no fraction.
  auto t = TimePoint(std::chrono::seconds(1709647629));
  EXPECT_EQ((NullTime{t, true}.MarshalJSON()), "\"2024-03-05T14:07:09Z\"");
  EXPECT_EQ((NullTime{t + std::chrono::milliseconds(120), true}.MarshalJSON()), "\"2024-03-05T14:07:09.12Z\"");
  EXPECT_EQ(NullTime{}.MarshalJSON(), "null");
  NullTime back;
  // 15:07:09.12 at one hour ahead of UTC is 14:07:09.12 UTC, the same instant as above.
  ASSERT_TRUE(back.UnmarshalJSON("\"2024-03-05T15:07:09.12+01:00\""));
  EXPECT_TRUE(back.Equal(NullTime{t + std::chrono::milliseconds(120), true}));
  EXPECT_FALSE(back.UnmarshalJSON("12"));
  EXPECT_TRUE(NullTime{}.Equal(NullTime{}));
  // Equal looks at the time even when neither side is valid, so two nulls with different times
  // inside are not equal.
  EXPECT_FALSE(NullTime{}.Equal(NullTime{t, false}));
}

TEST(NullTypesTest, OrderAndIdentifiersPrint) {
  EXPECT_EQ(OrderDescending.String(), "DESC");
  EXPECT_EQ(OrderAscending.String(), "ASC");
  // Values on either side of the two known orders print as nothing and do not fall back to one of
  // them.
  EXPECT_EQ(Order(0).String(), "");
  EXPECT_EQ(Order(3).String(), "");
  EXPECT_EQ(storetypes::BundleId(-5).String(), "-5");
  EXPECT_EQ(storetypes::VariantKey("k1").String(), "k1");
}

TEST(JSONColumnsTest, DatabaseFormsAndErrors) {
  JSONMapStringToInterface m;
  // An unset map is written as the JSON text "null".
  EXPECT_EQ(m.Value()->AsText(), "null");
  ASSERT_TRUE(m.Scan(SqlValue::Text("{\"b\":[1,\"<\"],\"a\":null}")));
  // The output has its keys sorted, "a" before "b", and "<" escaped, whatever the order and
  // spelling read.
  EXPECT_EQ(m.Value()->AsText(), "{\"a\":null,\"b\":[1,\"\\u003c\"]}");
  EXPECT_EQ(m.Scan(SqlValue::Int(3)).error().Message(), "Type int64 can't be decoded to JSONMapStringToInterface");
  // A failed decode keeps the map.
  EXPECT_FALSE(m.Scan(SqlValue::Blob("{broken")));
  EXPECT_TRUE(m.Map->contains("b"));
  // A database NULL, in contrast to a failed decode, does drop the map.
  ASSERT_TRUE(m.Scan(SqlValue::Null()));
  EXPECT_FALSE(m.Map);

  JSONStringSlice s;
  EXPECT_EQ(s.MarshalJSON(), "null");
  ASSERT_TRUE(s.Scan(SqlValue::Blob("[\"a\",\"b&c\"]")));
  EXPECT_EQ(s.MarshalJSON(), "[\"a\",\"b\\u0026c\"]");
  EXPECT_EQ(s.Scan(SqlValue::Float(1)).error().Message(), "Type float64 can't be decoded to JSONStringSlice");
  // An array holding a number is refused as a whole, and the two items scanned before remain.
  EXPECT_FALSE(s.UnmarshalJSON("[1]"));
  EXPECT_EQ(s.Items->size(), 2u);
}

// A row made of every column type.
struct Sample {
  int64_t Id = 0;
  GUID Guid;
  NullGUID Owner;
  NullString Note;
  NullInt64 Count;
  NullFloat64 Ratio;
  NullBool Flag;
  NullTime When;
  JSONMapStringToInterface Meta;
  JSONStringSlice Tags;
  storetypes::BundleId Bundle;
  storetypes::VariantKey Key;
  static constexpr auto Fields() {
    // The third argument is the column name, used both for the ":name" parameters of the insert
    // and to match selected columns. It need not follow the member: Count is "n", When is "at" and
    // Bundle is "bundle_id".
    return std::tuple{util::Column("Id", &Sample::Id, "id"),        util::Column("Guid", &Sample::Guid, "guid"),
                      util::Column("Owner", &Sample::Owner, "owner"), util::Column("Note", &Sample::Note, "note"),
                      util::Column("Count", &Sample::Count, "n"),      util::Column("Ratio", &Sample::Ratio, "ratio"),
                      util::Column("Flag", &Sample::Flag, "flag"),     util::Column("When", &Sample::When, "at"),
                      util::Column("Meta", &Sample::Meta, "meta"),     util::Column("Tags", &Sample::Tags, "tags"),
                      util::Column("Bundle", &Sample::Bundle, "bundle_id"), util::Column("Key", &Sample::Key, "key")};
  }
};

class ColumnTypesTest : public testing::BackendTest {};

TEST_P(ColumnTypesTest, EveryTypeRoundTripsInItsStoredForm) {
  auto exec = OpenExecutor();
  ASSERT_NE(exec, nullptr);
  // GUIDs and JSON are kept as text on PostgreSQL and as blobs on SQLite, so the table is declared
  // to suit each.
  std::string guid = IsPostgres() ? "TEXT" : "BLOB";
  std::string json = IsPostgres() ? "TEXT" : "BLOB";
  ASSERT_TRUE(exec->ExecScript(Sprintf(
      "CREATE TABLE samples (id INTEGER PRIMARY KEY, guid %s NOT NULL, owner %s, note TEXT, n BIGINT, ratio "
      "DOUBLE PRECISION, flag BOOLEAN, at %s, meta %s, tags %s, bundle_id BIGINT, key TEXT);",
      guid, guid, IsPostgres() ? "TIMESTAMP" : "DATETIME", json, json)));
  // No column list is given, so the parameters must stand in the order of the table's columns.
  const char* insert =
      "INSERT INTO samples VALUES (:id, :guid, :owner, :note, :n, :ratio, :flag, :at, :meta, :tags, :bundle_id, :key)";

  Sample full;
  full.Id = 1;
  // Written in upper case and braces, to show that the input's spelling is lost and the canonical
  // form comes back.
  full.Guid = *GUIDFromString("{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}");
  full.Owner = NullGUIDFromGUID(NewGUID());
  // An empty string and, below, a false flag are valid values that a careless round trip could
  // turn into NULL.
  full.Note = NewNullString("", true);
  full.Count = NullInt64{-3, true};
  full.Ratio = NullFloat64{0.25, true};
  full.Flag = NullBool{false, true};
  // Five microseconds is as fine as a PostgreSQL timestamp can tell apart from zero with
  // certainty; nanoseconds would not survive there.
  full.When = NewNullTime(TimePoint(std::chrono::seconds(1709647629)) + std::chrono::microseconds(5), true);
  full.Meta.Map = ValueMap{{"k", Value("v")}};
  full.Tags.Items = std::vector<std::string>{"a"};
  full.Bundle = storetypes::BundleId(-5);
  full.Key = storetypes::VariantKey("vk");
  ASSERT_TRUE(exec->NamedExec(insert, full));
  // Id and GUID are set because the table needs them. The other members keep their defaults and
  // must come back as having no value.
  Sample empty;
  empty.Id = 2;
  empty.Guid = NewGUID();
  ASSERT_TRUE(exec->NamedExec(insert, empty));

  std::vector<Sample> rows;
  ASSERT_TRUE(exec->Select(rows, "SELECT * FROM samples ORDER BY id"));
  ASSERT_EQ(rows.size(), 2u);
  const Sample& a = rows[0];
  EXPECT_EQ(a.Guid.String(), kCanonical);
  EXPECT_EQ(a.Owner, full.Owner);
  EXPECT_EQ(a.Note, full.Note);
  EXPECT_EQ(a.Count, full.Count);
  EXPECT_EQ(a.Ratio, full.Ratio);
  EXPECT_EQ(a.Flag, full.Flag);
  EXPECT_TRUE(a.When.Equal(full.When));
  EXPECT_EQ(*a.Meta.MarshalJSON(), "{\"k\":\"v\"}");
  EXPECT_EQ(a.Tags.MarshalJSON(), "[\"a\"]");
  EXPECT_EQ(a.Bundle, full.Bundle);
  EXPECT_EQ(a.Key, full.Key);
  const Sample& b = rows[1];
  EXPECT_FALSE(b.Owner.Valid || b.Note.Valid || b.Count.Valid || b.Ratio.Valid || b.Flag.Valid || b.When.Valid);
  EXPECT_EQ(b.Tags.MarshalJSON(), "null");

  // The stored form of a GUID follows the database.
  if (IsPostgres()) {
    std::string stored;
    ASSERT_TRUE(exec->Get(stored, "SELECT guid FROM samples WHERE id = 1"));
    EXPECT_EQ(stored, kCanonical);
  } else {
    // Reading the GUID column through SQL functions bypasses the GUID type's own scan, which
    // accepts both forms and would hide a wrong one. Expected are 16 raw bytes starting with 6B,
    // not 36 characters.
    std::string type, first;
    int64_t length = 0;
    ASSERT_TRUE(exec->Get(type, "SELECT typeof(guid) FROM samples WHERE id = 1"));
    ASSERT_TRUE(exec->Get(length, "SELECT length(guid) FROM samples WHERE id = 1"));
    ASSERT_TRUE(exec->Get(first, "SELECT hex(substr(guid, 1, 1)) FROM samples WHERE id = 1"));
    EXPECT_EQ(type, "blob");
    EXPECT_EQ(length, 16);
    EXPECT_EQ(first, "6B");
  }
  GUID byGuid;
  // A GUID bound as an argument has to take the same form as the stored one, or the comparison
  // would find no row.
  ASSERT_TRUE(exec->Get(byGuid, exec->Rebind("SELECT guid FROM samples WHERE guid = ?"), full.Guid));
  EXPECT_EQ(byGuid, full.Guid);
}

HALYARD_INSTANTIATE_BACKENDS(ColumnTypesTest);

}  // namespace
}  // namespace halyard::store
