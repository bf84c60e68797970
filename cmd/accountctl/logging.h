// The verbose hook of the commands: progress messages go through verbosef,
// which prints nothing until a command's verbose option switches it to the
// standard line logger.
#pragma once

#include <span>
#include <string_view>

#include "util/value.h"
#include "zqlog/logger.h"

namespace halyard::accountctl {

// Does nothing: the idle value of verbosef.
void nopLogf(std::string_view format, std::span<const Value> values);

// The process-wide hook; set at most once, before the command's work.
extern zqlog::PrintFunc verbosef;

// Points verbosef at the standard line logger (time-stamped lines on
// standard error, no preamble).
void EnableVerbose();

}  // namespace halyard::accountctl
