// PostgreSQL connections through libpq. A connection URL is turned into
// libpq keywords; its query parameters that libpq does not know (timezone,
// search_path, ...) become run-time parameters of the session.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/internal/driver.h"

namespace halyard::store::internal {

// The connection settings of one database.
struct PgConfig {
  // libpq keywords and values (host, port, dbname, user, password, ...).
  std::vector<std::pair<std::string, std::string>> keywords;
  // Run-time parameters set for every session (timezone=UTC, ...).
  std::vector<std::pair<std::string, std::string>> runtime;

  void SetPassword(std::string password);
};

// Reads a postgres:// or postgresql:// URL.
[[nodiscard]] Result<PgConfig> ParsePgConfig(std::string_view url);

// Runs before every new physical connection; may change the settings (the
// password of a token-authenticated database).
using BeforeConnect = std::function<Status(PgConfig&)>;

[[nodiscard]] Result<std::unique_ptr<DriverConn>> OpenPgConn(PgConfig config);

}  // namespace halyard::store::internal
