// CSV records written with the quoting rules of the system's exports and
// read back with RFC 4180 quoting (doubled quotes, quoted line breaks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::util {

// "bare \" in non-quoted-field"
extern const Error ErrCSVBareQuote;
// "extraneous or missing \" in quoted-field"
extern const Error ErrCSVQuote;
// "wrong number of fields"
extern const Error ErrCSVFieldCount;
// "csv: invalid field or comment delimiter"
extern const Error ErrCSVInvalidDelim;

// Where a record failed to parse; wraps one of the ErrCSV sentinels.
// Message: "parse error on line 2, column 5: <err>", with "record on line
// 1; " in front when the record began on an earlier line, and "record on
// line 3: wrong number of fields" for a field-count error.
class CSVParseError final : public ErrorDetail {
 public:
  CSVParseError(int startLine, int line, int column, Error err)
      : startLine(startLine), line(line), column(column), err(std::move(err)) {}
  std::string Message() const override;

  int startLine;
  int line;
  int column;  // 1-based, in bytes
  Error err;
};

// One record as a line: a field is quoted when it holds the separator, a
// quote, \r or \n, begins with a blank (any Unicode space), or is exactly
// "\." ; quotes inside are doubled. Empty fields stay bare. The line ends
// with "\n", or "\r\n" with useCRLF (which also turns line feeds inside
// quoted fields into "\r\n"). Fails with ErrCSVInvalidDelim for a separator
// that is a quote, a line end, NUL or not a valid rune.
[[nodiscard]] Result<std::string> FormatCSVRecord(const std::vector<std::string>& record,
                                                  uint32_t comma = ',', bool useCRLF = false);

// Writes each record to w at once (nothing is buffered, no flush needed).
class CSVWriter {
 public:
  explicit CSVWriter(std::shared_ptr<io::Writer> w) : w_(std::move(w)) {}

  uint32_t comma = ',';  // the field separator, a rune
  bool useCRLF = false;

  [[nodiscard]] Status Write(const std::vector<std::string>& record);
  [[nodiscard]] Status WriteAll(const std::vector<std::vector<std::string>>& records);

 private:
  std::shared_ptr<io::Writer> w_;
};

// Reads records; "\r\n" counts as "\n", empty lines are skipped.
class CSVReader {
 public:
  explicit CSVReader(std::shared_ptr<io::Reader> r);

  uint32_t comma = ',';
  uint32_t comment = 0;  // lines starting with this rune are skipped (0: none)
  // > 0: every record must have this many fields; 0: as many as the first
  // record (set by the first Read); < 0: no check.
  int fieldsPerRecord = 0;
  bool lazyQuotes = false;        // accept quotes inside fields
  bool trimLeadingSpace = false;  // drop leading blanks of each field

  // The next record; io::ErrEOF at the end. Parse failures carry a
  // CSVParseError wrapping the ErrCSV sentinel.
  [[nodiscard]] Result<std::vector<std::string>> Read();
  // Every remaining record; stops at the first error.
  [[nodiscard]] Result<std::vector<std::vector<std::string>>> ReadAll();

 private:
  struct lineResult {
    std::string line;
    std::optional<Error> err;
  };
  lineResult readLine();

  std::shared_ptr<io::Reader> r_;
  std::string buf_;
  size_t pos_ = 0;
  std::optional<Error> readErr_;
  int numLine_ = 0;
};

}  // namespace halyard::util
