// Posts encoded OTLP batches to one receiver over HTTP: a time limit per
// attempt, no redirects, and retries of 429, 502-504 and connection errors
// with a doubling pause, after which the batch is given up.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"

namespace halyard::otel::otlp {

// The batch was refused, or every retry failed: "export to URL: DETAIL".
extern const Error ErrExportFailed;

struct ExporterOptions {
  // The whole URL of one signal: "http://127.0.0.1:4318/v1/metrics".
  std::string URL;
  std::chrono::milliseconds Timeout{10000};
  int Retries = 5;
  std::chrono::milliseconds FirstBackoff{1000};
  std::chrono::milliseconds MaxBackoff{30000};
  // Whether the receiver must pass the outbound address check; the local
  // collector is the server's own child on loopback and does not.
  bool CheckOutbound = false;
};

class HTTPExporter {
 public:
  explicit HTTPExporter(ExporterOptions o) : o_(std::move(o)) {}
  // POSTs body as application/x-protobuf. Pauses between retries end early
  // with ctx; ErrExportFailed once the batch is given up.
  [[nodiscard]] Status Export(const Context& ctx, std::string_view body) const;
  const std::string& URL() const { return o_.URL; }

 private:
  ExporterOptions o_;
};

}  // namespace halyard::otel::otlp
