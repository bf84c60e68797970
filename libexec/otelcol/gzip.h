// gzip bodies of the collector: OTLP requests that arrive compressed and
// inserts sent compressed to the database.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::otelcol {

// The data of a gzip stream (members one after another are joined); fails on
// a damaged or truncated stream, or once the output would pass limit bytes.
[[nodiscard]] Result<std::string> Gunzip(std::string_view in, size_t limit);

// in as one gzip member.
std::string Gzip(std::string_view in);

}  // namespace halyard::otelcol
