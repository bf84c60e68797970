// The named values attached to log lines, and the entry a formatter and the
// hooks receive.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "util/value.h"
#include "zqlog/level.h"

namespace halyard::zqlog {

// Field name to value, kept sorted by name (the order lines write them in).
using Fields = std::map<std::string, Value>;

// a's pairs and then b's: a key present in both takes b's value.
Fields Concat(const Fields& a, const Fields& b);

class BaseLogger;

// One entry on its way to the output. `fields` points into the writer that
// made it and is valid only for the duration of the call it is handed to.
struct Entry {
  const BaseLogger* logger = nullptr;
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  const Fields* fields = nullptr;
};

}  // namespace halyard::zqlog
