#include "util/tabwriter.h"

#include <algorithm>

#include "util/utf8.h"

namespace halyard::util {

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      lines_.back().emplace_back();
    } else if (c == '\n') {
      lines_.push_back(Line{std::string()});
    } else {
      lines_.back().back().push_back(c);
    }
  }
}

// The cells of each column are padded to the widest of the run of lines
// that share the column; a line without the column ends the run, and the
// lines inside it are formatted one column further in.
size_t TabWriter::format(std::string& out, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t at = line0; at < line1; at++) {
    if (column + 1 >= lines_[at].size()) continue;
    writeLines(out, line0, at);
    line0 = at;
    size_t width = 0;
    for (; at < line1 && column + 1 < lines_[at].size(); at++) {
      width = std::max(width, RuneCount(lines_[at][column]) + 1);
    }
    widths_.push_back(width);
    format(out, line0, at);
    widths_.pop_back();
    line0 = at;
    if (at == line1) break;
  }
  writeLines(out, line0, line1);
  return line1;
}

void TabWriter::writeLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      out += line[j];
      if (j < widths_.size() && j + 1 < line.size()) out.append(widths_[j] - RuneCount(line[j]), ' ');
    }
    // Every line but the open last one ended with a line feed.
    if (i + 1 < lines_.size()) out.push_back('\n');
  }
}

Status TabWriter::Flush() {
  std::string out;
  format(out, 0, lines_.size());
  lines_.assign(1, Line{std::string()});
  if (out.empty()) return Ok();
  io::IOResult r = out_->Write(out);
  if (!r) return Unexpected(*r.err);
  return Ok();
}

}  // namespace halyard::util
