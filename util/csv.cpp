#include "util/csv.h"

#include <array>

#include "util/fmt.h"
#include "util/utf8.h"

namespace halyard::util {

const Error ErrCSVBareQuote = errors::New("bare \" in non-quoted-field");
const Error ErrCSVQuote = errors::New("extraneous or missing \" in quoted-field");
const Error ErrCSVFieldCount = errors::New("wrong number of fields");
const Error ErrCSVInvalidDelim = errors::New("csv: invalid field or comment delimiter");

namespace {

bool validDelim(uint32_t r) {
  return r != 0 && r != '"' && r != '\r' && r != '\n' && r <= 0x10FFFF &&
         !(r >= 0xD800 && r < 0xE000) && r != kRuneError;
}

std::string runeText(uint32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

bool needsQuotes(std::string_view f, uint32_t comma, const std::string& commaText) {
  if (f.empty()) return false;
  // "\." alone on a line ends data in some bulk loaders.
  if (f == "\\.") return true;
  if (f.find_first_of("\n\r\"") != std::string_view::npos) return true;
  if (f.find(commaText) != std::string_view::npos) return true;
  (void)comma;
  return IsSpace(DecodeRune(f).rune);
}

size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// The first rune, or kRuneError for none.
uint32_t nextRune(std::string_view s) {
  return s.empty() ? kRuneError : DecodeRune(s).rune;
}

}  // namespace

std::string CSVParseError::Message() const {
  if (err.SameAs(ErrCSVFieldCount)) {
    return Sprintf("record on line %d: %v", line, err);
  }
  if (startLine != line) {
    return Sprintf("record on line %d; parse error on line %d, column %d: %v", startLine, line,
                   column, err);
  }
  return Sprintf("parse error on line %d, column %d: %v", line, column, err);
}

Result<std::string> FormatCSVRecord(const std::vector<std::string>& record, uint32_t comma,
                                    bool useCRLF) {
  if (!validDelim(comma)) return Unexpected(ErrCSVInvalidDelim);
  const std::string commaText = runeText(comma);
  std::string out;
  for (size_t n = 0; n < record.size(); n++) {
    if (n > 0) out += commaText;
    std::string_view field = record[n];
    if (!needsQuotes(field, comma, commaText)) {
      out += field;
      continue;
    }
    out.push_back('"');
    for (char c : field) {
      switch (c) {
        case '"':
          out += "\"\"";
          break;
        case '\r':
          if (!useCRLF) out.push_back('\r');
          break;
        case '\n':
          out += useCRLF ? "\r\n" : "\n";
          break;
        default:
          out.push_back(c);
      }
    }
    out.push_back('"');
  }
  out += useCRLF ? "\r\n" : "\n";
  return out;
}

Status CSVWriter::Write(const std::vector<std::string>& record) {
  HY_TRY_ASSIGN(std::string line, FormatCSVRecord(record, comma, useCRLF));
  if (io::IOResult r = w_->Write(line); r.err) return Unexpected(*r.err);
  return Ok();
}

Status CSVWriter::WriteAll(const std::vector<std::vector<std::string>>& records) {
  for (const auto& rec : records) HY_TRY(Write(rec));
  return Ok();
}

CSVReader::CSVReader(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}

CSVReader::lineResult CSVReader::readLine() {
  lineResult res;
  for (;;) {
    if (size_t nl = buf_.find('\n', pos_); nl != std::string::npos) {
      res.line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      break;
    }
    if (readErr_) {
      res.line = buf_.substr(pos_);
      pos_ = buf_.size();
      res.err = readErr_;
      break;
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    std::array<char, 4096> chunk;
    int empty = 0;
    for (;;) {
      io::IOResult r = r_->Read(chunk);
      buf_.append(chunk.data(), std::min(r.n, chunk.size()));
      if (r.err) {
        readErr_ = r.err;
        break;
      }
      if (r.n > 0) break;
      // A reader that keeps returning nothing must not spin for ever.
      if (++empty == 100) {
        readErr_ = errors::New("multiple Read calls return no data or error");
        break;
      }
    }
  }
  if (!res.line.empty() && res.err && errors::Is(*res.err, io::ErrEOF)) {
    res.err.reset();
    // A "\r" just before the end of input is dropped.
    if (res.line.back() == '\r') res.line.pop_back();
  }
  numLine_++;
  if (size_t n = res.line.size(); n >= 2 && res.line[n - 2] == '\r' && res.line[n - 1] == '\n') {
    res.line.erase(n - 2, 1);
  }
  return res;
}

Result<std::vector<std::string>> CSVReader::Read() {
  if (comma == comment || !validDelim(comma) || (comment != 0 && !validDelim(comment))) {
    return Unexpected(ErrCSVInvalidDelim);
  }
  // The next line that is neither empty nor a comment.
  lineResult lr;
  for (;;) {
    lr = readLine();
    if (comment != 0 && nextRune(lr.line) == comment) {
      if (lr.err) {
        lr.line.clear();
        break;
      }
      continue;
    }
    if (!lr.err && lr.line.size() == lengthNL(lr.line)) continue;
    break;
  }
  std::optional<Error> errRead = lr.err;
  if (errRead && errors::Is(*errRead, io::ErrEOF)) return Unexpected(*errRead);

  const std::string commaText = runeText(comma);
  const size_t commaLen = commaText.size();
  std::string_view line = lr.line;
  std::string keep;  // owns continuation lines of a quoted field
  const int recLine = numLine_;
  std::string record;
  std::vector<size_t> ends;
  int posLine = numLine_;
  int col = 1;
  std::optional<Error> err;
  auto parseError = [&](int l, int c, const Error& e) {
    // The sentinel is also a cause, so that errors::Is finds it.
    return Error(std::make_shared<const CSVParseError>(recLine, l, c, e), {e});
  };

  for (bool more = true; more;) {
    if (trimLeadingSpace) {
      size_t i = 0;
      while (i < line.size()) {
        DecodedRune r = DecodeRune(line.substr(i));
        if (!IsSpace(r.rune)) break;
        i += r.size;
      }
      if (i == line.size()) col -= static_cast<int>(lengthNL(line));
      line.remove_prefix(i);
      col += static_cast<int>(i);
    }
    if (line.empty() || line[0] != '"') {
      size_t i = line.find(commaText);
      std::string_view field = line;
      if (i != std::string_view::npos) {
        field = field.substr(0, i);
      } else {
        field.remove_suffix(lengthNL(field));
      }
      if (!lazyQuotes) {
        if (size_t j = field.find('"'); j != std::string_view::npos) {
          err = parseError(numLine_, col + static_cast<int>(j), ErrCSVBareQuote);
          break;
        }
      }
      record += field;
      ends.push_back(record.size());
      if (i == std::string_view::npos) break;
      line.remove_prefix(i + commaLen);
      col += static_cast<int>(i + commaLen);
      continue;
    }
    // Quoted field.
    line.remove_prefix(1);
    col += 1;
    for (;;) {
      size_t i = line.find('"');
      if (i != std::string_view::npos) {
        record += line.substr(0, i);
        line.remove_prefix(i + 1);
        col += static_cast<int>(i + 1);
        uint32_t rn = nextRune(line);
        if (!line.empty() && rn == '"') {
          record.push_back('"');
          line.remove_prefix(1);
          col += 1;
        } else if (!line.empty() && rn == comma) {
          line.remove_prefix(commaLen);
          col += static_cast<int>(commaLen);
          ends.push_back(record.size());
          break;  // next field
        } else if (lengthNL(line) == line.size()) {
          ends.push_back(record.size());
          more = false;
          break;
        } else if (lazyQuotes) {
          record.push_back('"');
        } else {
          err = parseError(numLine_, col - 1, ErrCSVQuote);
          more = false;
          break;
        }
      } else if (!line.empty()) {
        // The field goes on on the next line.
        record += line;
        if (errRead) {
          ends.push_back(record.size());
          more = false;
          break;
        }
        col += static_cast<int>(line.size());
        lineResult next = readLine();
        keep = std::move(next.line);
        line = keep;
        if (!line.empty()) {
          posLine++;
          col = 1;
        }
        errRead = next.err;
        if (errRead && errors::Is(*errRead, io::ErrEOF)) errRead.reset();
      } else {
        // Input ended inside the quotes.
        if (!lazyQuotes && !errRead) {
          err = parseError(posLine, col, ErrCSVQuote);
          more = false;
          break;
        }
        ends.push_back(record.size());
        more = false;
        break;
      }
    }
  }
  if (!err && errRead) return Unexpected(*errRead);
  if (err) return Unexpected(*err);

  std::vector<std::string> fields;
  fields.reserve(ends.size());
  size_t start = 0;
  for (size_t e : ends) {
    fields.push_back(record.substr(start, e - start));
    start = e;
  }
  if (fieldsPerRecord > 0) {
    if (static_cast<int>(fields.size()) != fieldsPerRecord) {
      return Unexpected(parseError(recLine, 1, ErrCSVFieldCount));
    }
  } else if (fieldsPerRecord == 0) {
    fieldsPerRecord = static_cast<int>(fields.size());
  }
  return fields;
}

Result<std::vector<std::vector<std::string>>> CSVReader::ReadAll() {
  std::vector<std::vector<std::string>> records;
  for (;;) {
    Result<std::vector<std::string>> rec = Read();
    if (!rec) {
      if (errors::Is(rec.error(), io::ErrEOF)) return records;
      return Unexpected(rec.error());
    }
    records.push_back(std::move(*rec));
  }
}

}  // namespace halyard::util
