// Reading the end of a log file, for showing the latest output of a job or
// process without loading the whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

struct TailText {
  std::string text;
  // The whole file fitted into the requested size.
  bool whole = false;
};

// The whole file when it is at most size bytes; otherwise its last size
// bytes without the partial first line (everything up to and including the
// first line feed). Status (following links), open and read failures are
// returned.
[[nodiscard]] Result<TailText> ReadTail(std::string_view filename, int64_t size);

}  // namespace halyard::util
