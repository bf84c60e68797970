/*
 * Checks the audit writers from the record difference through to the stored rows and the log
 * lines. The difference test needs no database; the writer tests run on the store, read audit_logs
 * back and catch output by redirecting the standard streams or reading the log file. The installed
 * audit output, the form GUIDs are bound in and the standard streams are process-wide, so tests
 * that change them set them back for whatever runs next.
 */
#include "auditing/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/apps.h"
#include "store/groups.h"
#include "store/testing/identity_test_fixture.h"
#include "util/file_info.h"
#include "util/nlohmann_json.h"
#include "zqlog/test_support.h"

namespace halyard::auditing {
namespace {

using store::testing::ValueOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds the kinds of column the difference has to tell apart, among them a nullable number, a
// GUID, a time, a secret and a column named "-". The order in Fields() is the order of the
// resulting text, and the last argument of each Column is the name shown there.
struct Sample {
  int64_t Id = 0;
  store::NullInt64 Limit;
  store::GUID Guid;
  double Factor = 0;
  store::TimePoint When{};
  std::string ClientSecret;
  std::string Note;
  bool On = false;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &Sample::Id, "id"), util::Column("Limit", &Sample::Limit, "max_limit"),
                      util::Column("Guid", &Sample::Guid, "guid"), util::Column("Factor", &Sample::Factor, "factor"),
                      util::Column("When", &Sample::When, "when_time"),
                      util::Column("ClientSecret", &Sample::ClientSecret, "client_SECRET"),
                      util::Column("Note", &Sample::Note, "-"), util::Column("On", &Sample::On, "on")};
  }
};

TEST(GenerateDiffTest, FieldsInOrderWithTheirTextsNamesAndMarks) {
  store::GUID g1 = ValueOf(store::GUIDFromString("6ecd8c99-4036-403d-bf84-cf8400f67836"));
  store::GUID g2 = ValueOf(store::GUIDFromString("a6f2a0d3-9b8e-4c1a-8d55-0e4b2c7d9f10"));
  // Whatever form the database binds, GUIDs print as their text.
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary);
    if (binary) store::ForceBinaryGUID(); else store::ForceTextGUID();
    // b starts as a copy that includes the GUID, so the first comparison finds nothing and the
    // later one sees just the fields set below.
    Sample a, b;
    a.Guid = g1;
    b = a;
    EXPECT_EQ(ValueOf(GenerateDiff(a, b)).Text, "no differences");
    EXPECT_TRUE(ValueOf(GenerateDiff(a, b)).LogFields.empty());
    b.Limit = store::NullInt64{5, true};
    b.Guid = g2;
    b.Factor = 1e6;
    // 1714571100500 ms after the start of 1970 is 2024-05-01 13:45:00.5 UTC; the half second
    // checks that fractions are printed.
    b.When = store::TimePoint(std::chrono::milliseconds(1714571100500));
    // The column name has "SECRET" in capitals and is still masked: the text says "changed" and
    // leaves the value out.
    b.ClientSecret = "hunter2";
    b.Note = "never listed";
    b.On = true;
    Diff d = ValueOf(GenerateDiff(a, b));
    EXPECT_EQ(d.Text,
              "max_limit: <nil> => 5, guid: 6ecd8c99-4036-403d-bf84-cf8400f67836 => "
              "a6f2a0d3-9b8e-4c1a-8d55-0e4b2c7d9f10, factor: 0 => 1e+06, when_time: 1970-01-01 00:00:00 +0000 UTC => "
              "2024-05-01 13:45:00.5 +0000 UTC, client_SECRET: changed, on: false => true");
    // Five changed columns (limit, GUID, factor, time and flag) give a previous_ and a new_ field
    // each, 5 x 2 = 10; the secret adds none.
    EXPECT_EQ(d.LogFields.size(), 10u);
    EXPECT_EQ(d.LogFields.count("previous_client_SECRET"), 0u);
    EXPECT_EQ(d.LogFields.at("new_max_limit").String(), "5");
  }
  // The loop ends in text form and the setting outlives the test, so it is set to binary again.
  store::ForceBinaryGUID();

  store::UserRecord u1, u2;
  u1.ProviderKey = store::ProviderKey("old");
  u2.ProviderKey = store::ProviderKey("new");
  u2.PasswordHash = "$2a$10$abc";
  u2.Password = "clear";
  Diff user = ValueOf(GenerateDiff(u1, u2));
  // PasswordHash and Password both differ, yet the text holds one masked entry; the two log fields
  // belong to unique_id.
  EXPECT_EQ(user.Text, "unique_id: old => new, password: changed");
  EXPECT_EQ(user.LogFields.size(), 2u);

  // Records of two types have no common column list to walk, so the result is an error naming both
  // types, not a partial difference.
  auto mismatch = GenerateDiff(u1, Sample{});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "cannot determine differences; object types do not match: halyard::store::UserRecord != "
            "halyard::auditing::(anonymous namespace)::Sample");
  auto plain = GenerateDiff(3, 4);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "cannot determine differences; non-struct type: int");
}

// Everything written to a standard stream while it lives.
class StreamCapture {
 public:
  // Redirects the descriptor itself, so output that bypasses stdio is caught as well. saved_ keeps
  // the old stream until Stop.
  explicit StreamCapture(int fd) : fd_(fd) {
    path_ = ::testing::TempDir() + "/audit-stream-" + std::to_string(fd) + "-" + std::to_string(::getpid());
    int f = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    saved_ = ::dup(fd);
    ::dup2(f, fd);
    ::close(f);
  }
  // Call once per capture: it puts the stream back, closes saved_ and removes the file, so a
  // second call would have nothing to restore or read.
  std::string Stop() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::string text = ValueOf(util::ReadFile(path_));
    ::unlink(path_.c_str());
    return text;
  }

 private:
  int fd_, saved_;
  std::string path_;
};

class AuditWriterTest : public store::testing::IdentityTest {
 protected:
  void TearDown() override {
    // A null helper makes CurrentAuditLogger fall back to its default without output, so the next
    // test does not write to the output installed here.
    SetAuditLogger(nullptr);
    IdentityTest::TearDown();
  }
  std::vector<store::ActionEntry> Entries() {
    std::vector<store::ActionEntry> entries;
    EXPECT_TRUE(store_->Select(entries, "SELECT * FROM audit_logs ORDER BY id"));
    return entries;
  }
  std::shared_ptr<zqlog::LoggerImpl> Service() { return zqlog::testing::NewTestLogger(service_); }
  std::shared_ptr<zqlog::testing::MemoryWriter> service_ = std::make_shared<zqlog::testing::MemoryWriter>();
};

TEST_P(AuditWriterTest, EntriesAreStoredWithTheirObjectsAndNeverFailTheCaller) {
  store::UserRecord admin = MakeUser("admin", "admin", "administrator");
  store::UserRecord bob = MakeUser("bob");
  AuditByUser(*store_, admin, AuditAction::AddUser, {{"object", &bob}}, bob.AuditDisplayName());
  AuditBySystem(*store_, AuditActorSystem{"Auth Provider"}, AuditAction::UpdateLockUser, {{"object", &bob}},
                bob.AuditDisplayName(), true);
  store::AppRecord before;
  before.Id = 7;
  before.Name = "report";
  store::AppRecord after = before;
  after.Title = store::NullString{"Sales", true};
  AuditChangeObjectByUser(*store_, admin, AuditAction::EditApplication, before, after, after.Name,
                          after.Guid.String());

  zqlog::testing::DefaultLoggerCapture log;
  AuditBySystem(*store_, AuditActorSystem{""}, AuditAction::AddUser, {}, "nobody");
  AuditChangeObjectBySystem(*store_, AuditActorSystem{"janitor"}, AuditAction::EditUser, bob, bob, "bob");
  EXPECT_THAT(log.Text(), HasSubstr("Unable to update audit logs by  with event \\\"Added user nobody\\\": audit log "
                                    "actor not present"));

  // Five writer calls leave four entries: the one the store refused is logged, and the call after
  // it is stored as usual.
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Action, "add_user");
  EXPECT_EQ(entries[0].UserId, admin.Id);
  EXPECT_EQ(entries[1].UserId, 0);
  EXPECT_EQ(entries[1].UserDescription, "Auth Provider");
  EXPECT_EQ(entries[1].EventDescription, "Updated lock for user " + bob.AuditDisplayName() + ": true");
  EXPECT_EQ(entries[2].EventDescription, "Edited application report (" + after.Guid.String() +
                                             "): title: <nil> => Sales");
  EXPECT_EQ(entries[3].EventDescription, "Edited user bob: no differences");
  auto objects = ValueOf(store::GetAuditActionObjects(*store_, entries[2]));
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].Relationship, "object");
  EXPECT_EQ(objects[0].ObjectType, "app");
  EXPECT_EQ(objects[1].Relationship, "actor");
}

TEST_P(AuditWriterTest, LinesGoToTheConfiguredOutputAndParseBack) {
  store::UserRecord admin = MakeUser("admin", "admin", "administrator");
  std::string file = TempDir() + "/audit.log";
  // The lower-case "stdout" is reported as STDOUT, which shows that the stream name is matched in
  // any case.
  struct Case {
    std::string output;
    const char* format;
    int fd;  // the standard stream, or -1 for the file
    const char* says;
  } cases[] = {
      {"stdout", "TEXT", 1, "Writing Audit log in TEXT format to STDOUT"},
      {"STDERR", "JSON", 2, "Writing Audit log in JSON format to STDERR"},
      {file, "JSON", -1, "Writing Audit log in JSON format to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    service_->Reset();
    auto output = NewAuditLogger();
    auto builder = zqlog::NewOutputLogBuilder(zqlog::CategoryAudit, "");
    std::optional<StreamCapture> capture;
    // The capture starts before Update, so that an output opened there already writes to the
    // redirected stream.
    if (c.fd >= 0) capture.emplace(c.fd);
    Status s = output->Update(*Service(), *builder, c.output, c.format);
    SetAuditLogger(output);
    store::AppRecord before, after;
    after.Title = store::NullString{"Sales", true};
    AuditChangeObjectByUser(*store_, admin, AuditAction::EditApplication, before, after, "report", "g");
    AuditBySystem(*store_, AuditActorSystem{"Scheduled email checker"}, AuditAction::AddUser, {}, "x");
    // Stopped before the first ASSERT, so that failure messages reach the real stream and an early
    // return does not leave it redirected.
    std::string text = capture ? capture->Stop() : ValueOf(util::ReadFile(file));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_THAT(service_->Text(), HasSubstr(c.says));
    auto lines = zqlog::testing::Lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    if (std::string(c.format) == "JSON") {
      auto change = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(change["msg"], "Edited application report (g): title: <nil> => Sales");
      EXPECT_EQ(change["previous_title"], "<nil>");
      EXPECT_EQ(change["new_title"], "Sales");
      EXPECT_EQ(change["actor_id"], admin.Id);
      EXPECT_EQ(change["actor_guid"], admin.Guid.String());
      EXPECT_EQ(change["actor_role"], "administrator");
      EXPECT_EQ(change["type"], "audit");
      auto system = nlohmann::json::parse(lines[1]);
      EXPECT_EQ(system["actor_role"], "system");
      EXPECT_EQ(system["actor_id"], 0);
      EXPECT_EQ(system["actor_description"], "Scheduled email checker");
    } else {
      EXPECT_THAT(lines[0], HasSubstr("new_title=Sales"));
      EXPECT_THAT(lines[0], HasSubstr("actor_role=administrator"));
      EXPECT_THAT(lines[1], HasSubstr("actor_role=system"));
    }
  }
  // The file written by the last case must be readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(AuditWriterTest, OutputSettingsThatKeepEntriesInTheDatabase) {
  auto builder = zqlog::NewOutputLogBuilder(zqlog::CategoryAudit, "");
  for (std::string output : {"default", "", "FILE"}) {
    SCOPED_TRACE(output);
    service_->Reset();
    auto helper = NewAuditLogger();
    // "FILE" is a known output type, so the path stays empty and Update returns after the warning;
    // "default" returns before that point, so the service log stays silent.
    ASSERT_TRUE(helper->Update(*Service(), *builder, output, "TEXT"));
    EXPECT_FALSE(helper->WithOutput());
    if (output == "default") {
      EXPECT_EQ(service_->Text(), "");
    } else {
      EXPECT_THAT(service_->Text(),
                  HasSubstr("Audit logs will be written to database only, configured Logging.AuditLog is empty."));
    }
  }
  auto helper = NewAuditLogger();
  // Update builds the logger before it sets withOutput_, so a failed build leaves the helper
  // without output.
  Status missing = helper->Update(*Service(), *builder, TempDir() + "/no/such/dir/audit.log", "TEXT");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(helper->WithOutput());
}

HALYARD_INSTANTIATE_BACKENDS(AuditWriterTest);

}  // namespace
}  // namespace halyard::auditing
