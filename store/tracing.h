// The hook through which database statements become tracing spans. The
// telemetry layer installs an SqlTracer; the store calls it for statement
// executions and queries and for transaction begin, commit and rollback,
// never for pings, session resets, preparation, row iteration or connects.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::store {

// The attributes every span carries: db.system ("sqlite" or "postgresql")
// and pool.name (the table set, "core" or "instrumentation").
struct SpanAttributes {
  std::string system;
  std::string pool;
};

class SqlTracer {
 public:
  virtual ~SqlTracer() = default;
  // Starts a span for operation ("exec", "query", "begin", "commit",
  // "rollback") and returns the function that ends it with the outcome.
  virtual std::function<void(const Status&)> Start(std::string_view operation, std::string_view statement,
                                                   const SpanAttributes& attributes) = 0;
};

}  // namespace halyard::store
