// The bracketed field preamble of plain log lines ("[id: 7; user: ann] "),
// used by loggers that write no structured fields.
#pragma once

#include <span>
#include <string>

#include "util/value.h"
#include "zqlog/fields.h"

namespace halyard::zqlog {

// values taken as name, value, name, value, ... each in its %v form:
// "[a: 1; b: 2] "; an odd count ends on a name ("[a: 1; b] "); no values
// give "".
std::string BuildPreamble(std::span<const Value> values);

// The preamble of the fields in ascending byte order of their names; ""
// for none.
std::string FieldsToPreamble(const Fields& fields);

}  // namespace halyard::zqlog
