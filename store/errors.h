// The store's error values, the driver errors they are recognised from, and
// the tests record operations use to turn driver failures into them.
// Compare with errors::Is; the driver tests look at the error itself, not
// at errors that wrap it.
#pragma once

#include <cstdint>
#include <string>

#include "util/errors.h"

namespace halyard::store {

// "record does not exist": a lookup of one record found no row.
extern const Error ErrorNotFound;
// "no rows affected": an update or delete matched no row.
extern const Error ErrorNoRowsAffected;
// "unique constraint violation".
extern const Error ErrorUniqueConstraint;
// "foreign key constraint violation".
extern const Error ErrorForeignKeyConstraint;

// "multiple environments exist with the same name": an environment
// definition without a GUID names more than one environment.
extern const Error ErrAmbiguousEnvironmentName;

// API errors 76, 129 and 131 of the API error table, made once.
extern const Error DuplicateUserKey;
extern const Error BlankUserKey;
extern const Error DuplicateGroupKey;

// The job and work-queue families: "queue: no entries" (nothing to pop or
// report), "duplicate queue item", "queue: age must be positive", "No
// metrics exist yet" and "job_killorders: invalid batch size (must be >= 1)".
extern const Error ErrQueueNoEntries;
extern const Error ErrDuplicateQueueItem;
extern const Error ErrQueueInvalidAge;
extern const Error ErrJobMetricsUpdateNothing;
extern const Error ErrKillOrdersInvalidBatchSize;

// "schema not present": the metadata table does not exist.
extern const Error ErrSchemaNotPresent;
// "unsupported Postgres version": the server is older than the schema needs.
extern const Error ErrUnsupportedPostgresVersion;

// "uuid: incorrect UUID length", "uuid: incorrect UUID format in string",
// "uuid: invalid UUID format" and "uuid: cannot convert": the causes of the
// GUID parse and scan errors.
extern const Error ErrIncorrectLength;
extern const Error ErrIncorrectFormatInString;
extern const Error ErrInvalidFormat;
extern const Error ErrCannotConvert;

// "sql: no rows in result set": Get found no row.
extern const Error ErrNoRows;
// "sql: database is closed".
extern const Error ErrDatabaseClosed;
// "unexpected EOF": the server closed the connection while a reply was read.
extern const Error ErrUnexpectedEOF;

// s with ErrNoRows (a Get that found no row) turned into missing, or into
// the API user error of code (made only then); success and other failures
// unchanged.
[[nodiscard]] Status NoRowsAs(Status s, const Error& missing);
[[nodiscard]] Status NoRowsAs(Status s, int32_t code);

// A failure reported by SQLite: its primary and extended result codes and
// its message (sqlite3_errmsg).
class SqliteError final : public ErrorDetail {
 public:
  SqliteError(int code, int extendedCode, std::string message)
      : Code(code), ExtendedCode(extendedCode), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int Code;
  int ExtendedCode;

 private:
  std::string message_;
};

// An error reported by the PostgreSQL server.
class PgError final : public ErrorDetail {
 public:
  PgError(std::string severity, std::string code, std::string message, std::string detail = {})
      : Severity(std::move(severity)), Code(std::move(code)), Text(std::move(message)), Detail(std::move(detail)) {}
  // "ERROR: <message> (SQLSTATE <code>)".
  std::string Message() const override;
  std::string Severity;
  std::string Code;  // SQLSTATE
  std::string Text;
  std::string Detail;
};

// A failed dial, read or write of the socket under a PostgreSQL connection.
class NetError final : public ErrorDetail {
 public:
  NetError(std::string op, std::string message) : Op(std::move(op)), message_(std::move(message)) {}
  std::string Message() const override { return Op + ": " + message_; }
  std::string Op;

 private:
  std::string message_;
};

// The error is a unique or primary-key violation (SQLite extended codes
// 1555 and 2067, SQLSTATE 23505).
bool isUniqueConstraintError(const Error& err);
// The error is a foreign-key violation (SQLite 787, SQLSTATE 23503).
bool isForeignKeyConstraintError(const Error& err);
// The error itself is a PostgreSQL error of classes 53, 57 or 58, a socket
// failure, or the end of input while a reply was read.
bool IsPostgresErrTransient(const Error& err);

}  // namespace halyard::store
