/*
 * Builds the store's error values and sorts driver failures into the few kinds its callers act on.
 * A classifier takes the detail carried by an Error, finds its dynamic type and compares the
 * driver's own codes, so a SQLite and a PostgreSQL failure of the same kind give the same answer.
 * NoRowsAs works one step later, on a finished Status, and swaps the general empty-result error
 * for one that fits the caller.
 */
#include "store/errors.h"

#include <array>
#include <string_view>

#include "api/api_error.h"

namespace halyard::store {

const Error ErrorNotFound = errors::New("record does not exist");
const Error ErrorNoRowsAffected = errors::New("no rows affected");
const Error ErrAmbiguousEnvironmentName = errors::New("multiple environments exist with the same name");
const Error ErrorUniqueConstraint = errors::New("unique constraint violation");
const Error ErrorForeignKeyConstraint = errors::New("foreign key constraint violation");

const Error DuplicateUserKey = api::NewApiUserError(76);
const Error BlankUserKey = api::NewApiUserError(129);
const Error DuplicateGroupKey = api::NewApiUserError(131);

const Error ErrQueueNoEntries = errors::New("queue: no entries");
const Error ErrDuplicateQueueItem = errors::New("duplicate queue item");
const Error ErrQueueInvalidAge = errors::New("queue: age must be positive");
const Error ErrJobMetricsUpdateNothing = errors::New("No metrics exist yet");
const Error ErrKillOrdersInvalidBatchSize = errors::New("job_killorders: invalid batch size (must be >= 1)");

const Error ErrSchemaNotPresent = errors::New("schema not present");
const Error ErrUnsupportedPostgresVersion = errors::New("unsupported Postgres version");

const Error ErrIncorrectLength = errors::New("uuid: incorrect UUID length");
const Error ErrIncorrectFormatInString = errors::New("uuid: incorrect UUID format in string");
const Error ErrInvalidFormat = errors::New("uuid: invalid UUID format");
const Error ErrCannotConvert = errors::New("uuid: cannot convert");

const Error ErrNoRows = errors::New("sql: no rows in result set");
const Error ErrDatabaseClosed = errors::New("sql: database is closed");
const Error ErrUnexpectedEOF = errors::New("unexpected EOF");

// The replacement takes the place of the old error and does not wrap it, so a caller that gets
// missing can no longer find ErrNoRows in it.
Status NoRowsAs(Status s, const Error& missing) {
  if (!s && errors::Is(s.error(), ErrNoRows)) return Unexpected(missing);
  return s;
}

Status NoRowsAs(Status s, int32_t code) {
  if (!s && errors::Is(s.error(), ErrNoRows)) return Unexpected(api::NewApiUserError(code));
  return s;
}

// With Severity "ERROR", Text "duplicate key" and Code "23505" this gives "ERROR: duplicate key
// (SQLSTATE 23505)". Detail is left out, so code that wants it must read the field.
std::string PgError::Message() const { return Severity + ": " + Text + " (SQLSTATE " + Code + ")"; }

namespace {
// SQLite keeps the primary code in the low byte of an extended one: 1555 = 6 * 256 + 19, 2067 = 8
// * 256 + 19 and 787 = 3 * 256 + 19.
constexpr int kSqliteConstraint = 19;
constexpr int kSqliteConstraintPrimaryKey = 1555;
constexpr int kSqliteConstraintUnique = 2067;
constexpr int kSqliteConstraintForeignKey = 787;

// Null when the detail is of another type, and also when Detail() itself is null, so callers need
// only one test.
const SqliteError* AsSqlite(const Error& err) { return dynamic_cast<const SqliteError*>(err.Detail()); }
const PgError* AsPg(const Error& err) { return dynamic_cast<const PgError*>(err.Detail()); }
}  // namespace

bool isUniqueConstraintError(const Error& err) {
  if (const auto* s = AsSqlite(err)) {
    // The primary code 19 also covers NOT NULL and CHECK failures, so the extended code has to
    // decide.
    return s->Code == kSqliteConstraint &&
           (s->ExtendedCode == kSqliteConstraintPrimaryKey || s->ExtendedCode == kSqliteConstraintUnique);
  }
  if (const auto* p = AsPg(err)) return p->Code == "23505";
  return false;
}

bool isForeignKeyConstraintError(const Error& err) {
  if (const auto* s = AsSqlite(err)) {
    return s->Code == kSqliteConstraint && s->ExtendedCode == kSqliteConstraintForeignKey;
  }
  if (const auto* p = AsPg(err)) return p->Code == "23503";
  return false;
}

bool IsPostgresErrTransient(const Error& err) {
  // Codes are matched whole, not by class: 57P01 is found here, while a serialization failure,
  // 40001, is not.
  static constexpr std::array<std::string_view, 16> kTransient = {
      "53000", "53100", "53200", "53300", "53400",                   // insufficient resources
      "57000", "57014", "57P01", "57P02", "57P03", "57P04", "57P05",  // operator intervention
      "58000", "58030", "58P01", "58P02",                             // system error
  };
  if (const auto* p = AsPg(err)) {
    for (auto code : kTransient) {
      if (p->Code == code) return true;
    }
    // For a server error the table has the last word; the checks below are for failures without a
    // PgError.
    return false;
  }
  if (dynamic_cast<const NetError*>(err.Detail()) != nullptr) return true;
  return err.SameAs(ErrUnexpectedEOF);
}

}  // namespace halyard::store
