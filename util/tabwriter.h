// Aligned columns for the tools' tables: text is cut into cells at tabs and
// into lines at line feeds; every cell ended by a tab is padded with blanks
// to the widest cell of its column plus one. A column runs over the
// consecutive lines that have a cell in it. Nothing is written before Flush.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::util {

class TabWriter {
 public:
  explicit TabWriter(std::shared_ptr<io::Writer> out) : out_(std::move(out)) {}

  // Buffers text; a line still open at Flush is written as it stands.
  void Write(std::string_view text);
  // Aligns and writes everything buffered in one write, then starts afresh;
  // the writer's failure is returned.
  [[nodiscard]] Status Flush();

 private:
  using Line = std::vector<std::string>;  // the cells; the last one has no tab
  size_t format(std::string& out, size_t line0, size_t line1);
  void writeLines(std::string& out, size_t line0, size_t line1);

  std::shared_ptr<io::Writer> out_;
  std::vector<Line> lines_{Line{std::string()}};
  std::vector<size_t> widths_;
};

}  // namespace halyard::util
