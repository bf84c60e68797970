/*
 * Runs statements through a traced executor or store, closes the writer, then reads the file back
 * and checks its entries. Closing comes before reading because the file is written by another
 * thread, and only Close guarantees that everything queued has arrived. The checks cover the
 * layout of entries, the masking of secrets, the mode of the file, and callers that must wait for
 * a stalled writer.
 */
#include "store/statement_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "store/apikeys.h"
#include "store/cookies.h"
#include "store/identity_config.h"
#include "store/oauth_server.h"
#include "store/store.h"
#include "store/temp_passwords.h"
#include "store/users.h"
#include "store/testing/backend.h"
#include "util/testing/fs.h"
#include "util/fmt.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as an empty string, so a missing trace shows up as missing
// entries.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entries of a trace file, each as its lines.
std::vector<std::vector<std::string>> Entries(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> cur;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    // An empty line completes an entry. Lines after the last empty one are not returned, so an
    // entry cut short is not counted.
    if (line.empty()) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return out;
}

struct Login {
  int64_t Id = 0;
  std::string Key;
  std::string Note;
  static constexpr auto Fields() {
    // The key column is marked secret in the record itself, so a named statement masks it without
    // the caller wrapping the value.
    return std::tuple{util::Column("Id", &Login::Id, "id"), util::Column("Key", &Login::Key, "key").Secret(),
                      util::Column("Note", &Login::Note, "note")};
  }
};

class StatementLogTest : public testing::BackendTest {
 protected:
  // Its tables are its own.
  bool EmptyDatabase() const override { return true; }
  void SetUp() override {
    BackendTest::SetUp();
    path_ = TempDir() + "/query.log";
    auto log = StatementLogWriter::Open(path_);
    ASSERT_TRUE(log) << log.error().Message();
    log_ = *log;
    // The scripts below go through the traced executor but leave no entry, because scripts are not
    // traced. Each test's trace therefore starts with its own first statement.
    exec_ = WrapWithStatementLog(OpenExecutor(), log_);
    ASSERT_TRUE(exec_->ExecScript("CREATE TABLE apps (id INTEGER PRIMARY KEY, name TEXT)"));
    ASSERT_TRUE(exec_->ExecScript("CREATE TABLE logins (id INTEGER PRIMARY KEY, key TEXT, note TEXT)"));
    ASSERT_TRUE(exec_->ExecScript("INSERT INTO apps (id, name) VALUES (5, 'a')"));
  }
  // Everything written so far.
  std::vector<std::vector<std::string>> Trace() {
    // Close waits until the queue is written out. Statements run after this call are not recorded,
    // so a test asks for the trace once, at its end.
    log_->Close();
    return Entries(ReadAll(path_));
  }
  std::string path_;
  std::shared_ptr<StatementLogWriter> log_;
  std::shared_ptr<QueryExecutor> exec_;
};

TEST_P(StatementLogTest, EntriesCarryKindIdFilledTextDurationAndOutcome) {
  // Row 5 comes from the fixture, so exactly one row changes, which the outcome line must report.
  ASSERT_TRUE(exec_->Exec(exec_->Rebind("UPDATE apps SET name = ? WHERE id = ?"), "x", 5));
  auto missing = exec_->Exec(exec_->Rebind("SELECT * FROM nosuch WHERE id = ?"), 7);
  ASSERT_FALSE(missing);
  auto trace = Trace();
  ASSERT_EQ(trace.size(), 2u);

  // The header holds the time of writing, the kind, the id and the duration in nanoseconds, in
  // that order.
  std::regex header(R"((\S+), (\w+), (\w+), (\d+)ns)");
  std::smatch m;
  ASSERT_EQ(trace[0].size(), 3u);
  ASSERT_TRUE(std::regex_match(trace[0][0], m, header)) << trace[0][0];
  EXPECT_TRUE(ParseTimeText(m[1].str())) << m[1].str();
  EXPECT_EQ(m[2], "exec");
  if (!IsPostgres()) {
    // The id depends on the exact text, and Rebind gives PostgreSQL other placeholders, so the
    // fixed value holds only for the other backends.
    EXPECT_EQ(m[3], "tm3s71");  // the id of the text as the caller passed it
  }
  EXPECT_EQ(trace[0][1], "> UPDATE apps SET name = 'x' WHERE id = 5");
  // The last line must show the same duration as the header, so the expected text is built from
  // the header's nanoseconds.
  EXPECT_EQ(trace[0][2], "> 1 rows, finished in " + DurationString(Duration(std::stoll(m[4]))));

  ASSERT_EQ(trace[1].size(), 4u);
  ASSERT_TRUE(std::regex_match(trace[1][0], m, header)) << trace[1][0];
  EXPECT_EQ(m[2], "exec");
  EXPECT_EQ(trace[1][1], "> SELECT * FROM nosuch WHERE id = 7");
  // A failure adds a line of its own between the statement and the duration, which makes four
  // lines instead of three, and no row count appears.
  EXPECT_EQ(trace[1][2], "> error! " + missing.error().Message());
  EXPECT_EQ(trace[1][3], "> finished in " + DurationString(Duration(std::stoll(m[4]))));
}

TEST_P(StatementLogTest, KindsRowCountsAndMultiLineStatements) {
  std::vector<std::string> names;
  ASSERT_TRUE(exec_->Select(names, "SELECT name FROM apps"));
  std::string one;
  // Each of the three lines of this statement must carry its own marker in the file.
  ASSERT_TRUE(exec_->Get(one, "SELECT name\nFROM apps\nWHERE id = 5"));
  auto rows = exec_->Query("SELECT id FROM apps");
  ASSERT_TRUE(rows);
  // The entry was queued when Query returned; closing only releases the result before the next
  // statement.
  rows->Close();
  // No row has id 99. The entry must still say "0 rows", unlike the reads above, which show no
  // count at all.
  ASSERT_TRUE(exec_->Exec(exec_->Rebind("UPDATE apps SET name = ? WHERE id = ?"), "y", 99));
  auto trace = Trace();
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_THAT(trace[0], ElementsAre(HasSubstr(", select, "), "> SELECT name FROM apps", HasSubstr("> finished in ")));
  EXPECT_THAT(trace[1], ElementsAre(HasSubstr(", get, "), "> SELECT name", "> FROM apps", "> WHERE id = 5",
                                    HasSubstr("> finished in ")));
  EXPECT_THAT(trace[2], ElementsAre(HasSubstr(", query, "), "> SELECT id FROM apps", HasSubstr("> finished in ")));
  EXPECT_THAT(trace[3][2], HasSubstr("> 0 rows, finished in "));
}

TEST_P(StatementLogTest, SameStatementSharesItsIdAndTransactionsAreTraced) {
  // Both runs use this one text with different arguments, 5 outside the transaction and 6 inside
  // it.
  std::string q = exec_->Rebind("SELECT name FROM apps WHERE id = ?");
  std::string name;
  (void)exec_->Get(name, q, 5);
  auto tx = exec_->BeginTransaction();
  ASSERT_TRUE(tx);
  (void)(*tx)->Get(name, q, 6);
  Status done = Ok();
  (*tx)->CompleteTransaction(&done);
  auto trace = Trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0][1], "> SELECT name FROM apps WHERE id = 5");
  EXPECT_EQ(trace[1][1], "> SELECT name FROM apps WHERE id = 6");
  // A get that finds nothing counts as an error in the trace as well as for the caller.
  EXPECT_EQ(trace[1][2], "> error! sql: no rows in result set");
  // The separator ", get, " is seven characters long, and an id has at most seven. A shorter id
  // would bring some of the following text along, equally for both headers.
  auto id = [](const std::string& header) { return header.substr(header.find(", get, ") + 7, 7); };
  EXPECT_EQ(id(trace[0][0]), id(trace[1][0]));
  // Cuts the header to the length of the expected id, so the comparison holds for an id shorter
  // than seven characters too.
  EXPECT_EQ(trace[0][0].substr(trace[0][0].find(", get, ") + 7).substr(0, statementId(q).size()), statementId(q));
}

TEST_P(StatementLogTest, SecretArgumentsAreMaskedWhereverTheyComeFrom) {
  // The first of three sources of secrets: a positional argument wrapped by the caller. The others
  // are a record field marked secret and a wrapped argument in a WHERE clause.
  ASSERT_TRUE(exec_->Exec(exec_->Rebind("INSERT INTO logins (id, key, note) VALUES (?, ?, ?)"), 1,
                          Secret{std::string("cookie-key-1")}, "first"));
  Login l{2, "cookie-key-2", "second"};
  ASSERT_TRUE(exec_->NamedExec("INSERT INTO logins (id, key, note) VALUES (:id, :key, :note)", l));
  std::string note;
  ASSERT_TRUE(exec_->Get(note, exec_->Rebind("SELECT note FROM logins WHERE key = ? AND id = ?"),
                         Secret{std::string("cookie-key-1")}, 1));
  EXPECT_EQ(note, "first");
  std::string text = ReadAll(path_);
  log_->Close();
  text = ReadAll(path_);
  // Both keys share this prefix, so one search covers every statement of the test.
  EXPECT_THAT(text, Not(HasSubstr("cookie-key")));
  EXPECT_THAT(text, HasSubstr("VALUES (1, '********', 'first')"));
  EXPECT_THAT(text, HasSubstr("VALUES (2, '********', 'second')"));
  // Only the wrapped argument is masked; the id beside it stays readable.
  EXPECT_THAT(text, HasSubstr("WHERE key = '********' AND id = 1"));
}

HALYARD_INSTANTIATE_BACKENDS(StatementLogTest);

// The identity records' statements with a trace file: every key, token,
// code and hash they bind is masked.
class SecretColumnsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    path_ = TempDir() + "/query.log";
    auto log = StatementLogWriter::Open(path_);
    ASSERT_TRUE(log) << log.error().Message();
    log_ = *log;
    // Must be set before OpenStore, since the store takes its wrapper from these options. The
    // lambda holds its own reference to the writer.
    options_.WrapExecutor = [log = log_](std::shared_ptr<QueryExecutor> exec) -> Result<std::shared_ptr<QueryExecutor>> {
      return WrapWithStatementLog(std::move(exec), log);
    };
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    user_.ProviderKey = ProviderKey("traced");
    user_.Username = "traced";
    user_.UserRole = "viewer";
    // This runs through the traced store too, so its statements are in the file along with those
    // of the test.
    ASSERT_TRUE(CreateUserRecord(*store_, user_));
  }
  std::string path_;
  std::shared_ptr<StatementLogWriter> log_;
  std::shared_ptr<Store> store_;
  UserRecord user_;
};

// Each secret given by the test starts with "SECRET-", so one search finds any that slipped
// through. The API key is generated by CreateKey and lacks that mark, so its key and stored hash
// are looked for separately. The table of statements then checks that the masks stand where they
// are expected.
TEST_P(SecretColumnsTest, KeysTokensCodesAndHashesNeverReachTheTraceInClear) {
  Store& db = *store_;
  auto cookie = CreateUniqueCookieRecord(
      db, [] { return Result<std::string>(std::string("SECRET-cookie-key")); }, user_.Id, "password",
      "SECRET-xsrf", IdentityNow() + std::chrono::hours(1));
  ASSERT_TRUE(cookie) << cookie.error().Message();
  ASSERT_TRUE(GetCookieRecord(db, "SECRET-cookie-key"));
  ASSERT_TRUE(DeleteCookieRecordByKey(db, "SECRET-cookie-key"));
  ASSERT_TRUE(AddTempPassword(db, user_.Id, "SECRET-temp-hash", Duration(std::chrono::hours(1))));
  ASSERT_TRUE(DeleteTempPassword(db, user_.Id, "SECRET-temp-hash"));
  ASSERT_TRUE(AddResetPasswordToken(db, user_.Id, "SECRET-reset-hash", Duration(std::chrono::hours(1))));
  ASSERT_TRUE(SetRefreshToken(db, user_.Id, "SECRET-login-refresh"));

  OAuthClientRecord client;
  client.ClientID = "client-1";
  ASSERT_TRUE(CreateOAuthClient(db, client));
  OAuthAuthorizationCodeRecord code;
  code.Code = "SECRET-auth-code";
  code.UserGuid = user_.Guid.String();
  code.ClientID = "client-1";
  code.RedirectURI = "https://example.com/cb";
  code.CodeChallenge = "challenge";
  code.ExpiresAt = IdentityNow() + std::chrono::hours(1);
  ASSERT_TRUE(CreateOAuthAuthorizationCode(db, code));
  ASSERT_TRUE(ConsumeOAuthAuthorizationCode(db, "SECRET-auth-code"));
  ASSERT_TRUE(GetOAuthAuthorizationCode(db, "SECRET-auth-code"));
  OAuthRefreshTokenRecord refresh;
  refresh.TokenHash = "SECRET-refresh-digest";
  refresh.UserID = user_.Id;
  refresh.ClientID = "client-1";
  refresh.ExpiresAt = IdentityNow() + std::chrono::hours(1);
  refresh.GrantID = "grant";
  ASSERT_TRUE(CreateOAuthRefreshToken(db, refresh));
  ASSERT_TRUE(GetOAuthRefreshTokenByHash(db, "SECRET-refresh-digest"));
  ASSERT_TRUE(ConsumeOAuthRefreshToken(db, "SECRET-refresh-digest"));

  APIKeyRecord key;
  key.Name = "traced key";
  key.UserId = user_.Id;
  key.UserRole = "viewer";
  ASSERT_TRUE(CreateKey(db, key));
  // SqlDB reaches the database beneath the wrapper, so reading the hash leaves no entry of its
  // own.
  auto stored = store_->SqlDB()->Query("SELECT key FROM api_keys", {});
  ASSERT_TRUE(stored);
  std::string hash;
  // An error from Next counts as no row and fails the assertion.
  ASSERT_TRUE(stored->Next().value_or(false));
  ASSERT_TRUE(stored->Scan(hash));
  stored->Close();

  log_->Close();
  std::string text = ReadAll(path_);
  EXPECT_THAT(text, Not(HasSubstr("SECRET-")));
  // The search uses the hash from its ninth character on. An empty remainder would be found in any
  // text, so a hash of just eight characters fails here instead of passing unnoticed.
  EXPECT_THAT(text, Not(HasSubstr(hash.substr(8))));
  EXPECT_THAT(text, Not(HasSubstr(key.Key)));
  // Prefixes are compared with the text after masking, so some contain the mask themselves, and
  // that one is included in the count. A cookie insert has two masks, for the key and the xsrf
  // value.
  struct Case {
    const char* statement;  // the start of the traced statement
    int masks;              // masked arguments in it
  } cases[] = {
      {"> INSERT INTO cookies", 2},
      {"> SELECT * FROM cookies WHERE cookie_key = '********'", 1},
      {"> DELETE FROM cookies WHERE cookie_key = '********'", 1},
      {"> INSERT INTO temp_passwords", 1},
      {"> DELETE FROM temp_passwords WHERE user_id", 1},
      {"> INSERT INTO reset_password_tokens", 1},
      {"> INSERT INTO refresh_tokens", 1},
      {"> INSERT INTO oauth_authorization_codes", 1},
      {"> UPDATE oauth_authorization_codes SET consumed_at = ", 1},
      {"> SELECT id, code, user_guid, client_id, redirect_uri, code_challenge, expires_at, created_at, consumed_at "
       "FROM oauth_authorization_codes WHERE code = '********'",
       1},
      {"> INSERT INTO oauth_refresh_tokens", 1},
      {"> SELECT id, token_hash, user_id, client_id, expires_at, created_at, grant_id, access_key_id, spent_at FROM "
       "oauth_refresh_tokens WHERE token_hash = '********'",
       1},
      {"> UPDATE oauth_refresh_tokens SET spent_at = ", 1},
      {"> INSERT INTO api_keys", 1},
  };
  auto entries = Entries(text);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::vector<std::string>* found = nullptr;
    for (const auto& e : entries) {
      if (e.size() > 1 && e[1].starts_with(c.statement)) found = &e;
    }
    ASSERT_NE(found, nullptr);
    std::string joined;
    // All lines are joined because a statement may span several, and its masked arguments may
    // stand on any of them.
    for (const auto& line : *found) joined += line + "\n";
    int masks = 0;
    for (size_t at = joined.find(kMaskedArgument); at != std::string::npos;
         at = joined.find(kMaskedArgument, at + kMaskedArgument.size())) {
      // The search resumes behind the mask just found, so overlapping runs of asterisks are not
      // counted twice.
      masks++;
    }
    // An exact count catches both a secret left in clear and an ordinary column masked by mistake.
    EXPECT_EQ(masks, c.masks) << joined;
  }
}

HALYARD_INSTANTIATE_BACKENDS(SecretColumnsTest);

TEST(StatementLogFileTest, CreatedForTheOwnerOnlyAndAppended) {
  util::testing::TempDir tmp;
  std::string dir = tmp.path();
  std::string path = dir + "/q.log";
  // The mode given to open applies only when the file is created, so no earlier file may be left.
  std::filesystem::remove(path);
  // With the mask cleared, the mode seen below comes from the writer's own request and not from
  // the environment. The mask belongs to the whole process, so it is restored at once.
  mode_t old = ::umask(0);
  auto log = StatementLogWriter::Open(path);
  ::umask(old);
  ASSERT_TRUE(log) << log.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The bits outside 0777 include the file type, which stat reports in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*log)->Write(startLog("exec", "SELECT 1", {}), nullptr, nullptr);
  (*log)->Close();
  // A second writer on the same path must add to the file: one entry from each writer gives two.
  auto again = StatementLogWriter::Open(path);
  ASSERT_TRUE(again);
  (*again)->Write(startLog("exec", "SELECT 2", {}), nullptr, nullptr);
  (*again)->Close();
  EXPECT_EQ(Entries(ReadAll(path)).size(), 2u);
}

class SlowDiskTest : public testing::BackendTest {};

// Stalls the writer with a pipe nobody reads, checks that the caller stops with exactly a full
// queue, then drains the pipe and checks that every statement finished with its right result.
TEST_P(SlowDiskTest, FullQueueMakesCallersWaitWithoutChangingResults) {
  std::string path = TempDir() + "/q.fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Nobody reads the pipe until the end: once it is full the writer hangs
  // as on a stalled disk.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  // Opening a pipe for writing waits for a reader, so this end must be open before
  // StatementLogWriter::Open runs. O_NONBLOCK lets it open without a writer.
  ASSERT_GE(reader, 0);
  auto log = StatementLogWriter::Open(path);
  ASSERT_TRUE(log) << log.error().Message();
  auto exec = WrapWithStatementLog(OpenExecutor(), *log);
  // 200 statements of about 4000 bytes make some 800,000 bytes. The queue takes about 200,000 of
  // them and a pipe normally far less than the rest, so the caller is bound to stall.
  std::string big(4000, 'x');
  constexpr int kStatements = 200;
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::thread caller([&] {
    for (int i = 0; i < kStatements; i++) {
      std::string got;
      // The number at the end makes each value unique, so a result that belongs to another
      // statement would be noticed.
      Status s = exec->Get(got, "SELECT ?", big + std::to_string(i));
      if (!s || got != big + std::to_string(i)) wrong++;
      done++;
    }
  });
  int last = -1;
  // Waits until the count stands still for 100 milliseconds, for at most 200 rounds or 20 seconds.
  // Starting last at -1 ensures at least one round.
  for (int waited = 0; waited < 200 && done != last; waited++) {
    last = done;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(done.load(), kStatements);
  // The writer has already taken the entry it is stuck on out of the queue, so the 50 counted here
  // are those waiting behind it.
  EXPECT_EQ((*log)->Queued(), 50u);

  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, 0);
    char buf[65536];
    // With O_NONBLOCK cleared, read waits for data and returns 0 only once the writing end is
    // closed.
    while (::read(reader, buf, sizeof buf) > 0) {
    }
  });
  // The caller can finish only because the pipe is now being drained. The writer is closed next,
  // and that ends the drain loop; joining drain before closing the writer would hang.
  caller.join();
  EXPECT_EQ(done.load(), kStatements);
  EXPECT_EQ(wrong.load(), 0);
  (*log)->Close();
  drain.join();
  ::close(reader);
}

HALYARD_INSTANTIATE_SQLITE_ONLY(SlowDiskTest);

TEST(StatementLogFileTest, AnUnwritablePathStopsTheStore) {
  StoreOptions options;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  // A folder of its own: a database left by another tree's run may hold
  // another schema version.
  util::testing::TempDir tmp;
  options.SQLite.Dir = tmp.path();
  options.SQLite.Name = "statement-log-unwritable";
  // Making the wrapper opens nothing yet, so the bad path is reported by HalyardStore when it
  // applies the wrapper.
  options.WrapExecutor = StatementLogWrapper("/nonexistent/dir/query.log");
  auto s = HalyardStore("sqlite3", options);
  ASSERT_FALSE(s);
  // The path appears twice: once from the writer's own message and once from the system error it
  // includes.
  EXPECT_EQ(s.error().Message(),
            "Could not open query log file /nonexistent/dir/query.log for writing: open /nonexistent/dir/query.log: "
            "no such file or directory");
  // An empty setting yields an empty function, which tests as false, so there is no wrapper to
  // apply.
  EXPECT_FALSE(StatementLogWrapper(""));
}

}  // namespace
}  // namespace halyard::store
