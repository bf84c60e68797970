// The ClickHouse tables of the three signals: their columns, the statements
// that create them on a given server version, and the rows of an OTLP
// request as JSONEachRow lines. Servers before 22 hold no Map, DateTime64,
// Bool, codecs, skipping indexes or TTL (18.16 is Debian 12's): there maps
// are JSON text, times whole seconds, and rows are kept without a TTL.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libexec/otelcol/codec.h"
#include "util/nlohmann_json.h"

namespace halyard::otelcol::clickhouse {

enum class Dialect { kLegacy, kCurrent };

// The dialect of the answer to SELECT version() ("18.16.1", "24.3.2.23").
Dialect DialectOf(std::string_view version);

// `name` with backquotes, backslashes and backquotes escaped.
std::string QuoteIdentifier(std::string_view name);

// CREATE DATABASE, then CREATE TABLE of every table, each IF NOT EXISTS.
// A ttl of 0 keeps rows; the legacy dialect keeps them whatever it is.
std::vector<std::string> SchemaStatements(Dialect d, const std::string& database, std::chrono::seconds ttl);

// The rows of one request by table, in table order, tables without rows
// left out: each body is JSONEachRow lines.
std::vector<std::pair<std::string, std::string>> Rows(Dialect d, Signal s, const nlohmann::json& request);

}  // namespace halyard::otelcol::clickhouse
