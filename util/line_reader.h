// Line readers for merging stored job output: a buffered reader of lines,
// a filter that drops whole lines, an ordered merge of two inputs, and a
// copy loop that writes the result. Used by one task at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::util {

// The line feed written after every finished line.
inline constexpr std::string_view EOL = "\n";

// One piece of a line, without its line end. A line longer than the
// reader's buffer comes in several pieces, all but the last with isPrefix.
// The end of input is err == io::ErrEOF with an empty line.
struct ReadLineResult {
  std::string line;
  bool isPrefix = false;
  std::optional<Error> err;
};

class ReadLineReader {
 public:
  virtual ~ReadLineReader() = default;
  virtual ReadLineResult ReadLine() = 0;
};

// Reads lines from r through a buffer of bufferSize bytes (at least 16).
// "\n" and "\r\n" both end a line; a last line without a line end is still
// returned before the end of input.
std::shared_ptr<ReadLineReader> NewBufferedReadLineReader(std::shared_ptr<io::Reader> r,
                                                          std::size_t bufferSize = 4096);

// Drops every line for which filter (called once per line, on its first
// piece) returns true, all its pieces included.
std::shared_ptr<ReadLineReader> NewFilteredReadLineReader(
    std::shared_ptr<ReadLineReader> in, std::function<bool(std::string_view)> filter);

// Merges two inputs line by line, taking the smaller next line in byte order
// (a on ties) and never splitting a long line with lines of the other input:
// time-stamped lines come out in time order.
std::shared_ptr<ReadLineReader> NewInterleavingReadLineReader(std::shared_ptr<ReadLineReader> a,
                                                              std::shared_ptr<ReadLineReader> b);

// Writes every piece of in to out, with EOL after each finished line, until
// the end of input. Returns the first other read error or write error.
[[nodiscard]] Status CopyReadLineToWriter(ReadLineReader& in, io::Writer& out);

}  // namespace halyard::util
