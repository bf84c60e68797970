// The collector's translation between OTLP protobuf and OTLP JSON for the
// three export requests, driven by one table of the messages' fields. The
// collector works on the JSON form: its processors edit it, the file
// exporter writes it, the HTTP exporter encodes it again.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/nlohmann_json.h"

namespace halyard::otelcol {

enum class Signal { kTraces, kLogs, kMetrics };

// "traces", "logs", "metrics".
std::string_view SignalName(Signal s);

// The request's top-level list: "resourceSpans", "resourceLogs", "resourceMetrics".
std::string_view ResourceKey(Signal s);

// Decodes an Export*ServiceRequest body into OTLP JSON (lowerCamelCase
// keys, ids in hex, 64-bit integers as strings). Fields the table does not
// know are skipped; a body that is not well-formed protobuf fails.
[[nodiscard]] Result<nlohmann::json> DecodeProtobuf(Signal s, std::string_view body);

// Reads an OTLP JSON body into the same form as DecodeProtobuf gives (keys
// in lowerCamelCase or snake_case, integers as numbers or strings).
[[nodiscard]] Result<nlohmann::json> DecodeJSON(Signal s, std::string_view body);

// The protobuf body of the request j holds.
std::string EncodeProtobuf(Signal s, const nlohmann::json& j);

}  // namespace halyard::otelcol
