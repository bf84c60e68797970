// The one client through which every request reaches the job launcher: it
// signs each request (Date, X-ZQ-Message-Signature, the user-id cookie),
// retries with backoff and Retry-After, re-signing every attempt, and counts
// requests, retries and durations.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "httpclient/httpclient.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog
namespace halyard::otel::api {
class Meter;
}

namespace halyard::launcher {

struct RetryConfig {
  bool Enabled = false;
  // Retries after the first attempt.
  int MaxAttempts = 0;
  Duration MinWait{};
  Duration MaxWait{};
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends one logical request (method, URL, context and body of req; the
  // client sets the rest) with retries. Any status comes back as a
  // response; with retries on, a final status other than 200 carries at
  // most the first 1024 bytes of its body. Errors: the transport's, or the
  // context's when it ends before, during or between attempts.
  [[nodiscard]] virtual Result<std::unique_ptr<httpclient::Response>> Do(httpclient::Request req) = 0;
};

// The client signing with the PKCS#8 PEM signingKeyPEM; with a cookie key
// file, adding the user-id cookie for user; trusting launcherCAFile's
// certificates besides the system's. Errors: "cannot parse private key:
// %s", "cannot parse secure cookie file: %s", "cannot parse CA file: %s".
[[nodiscard]] Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<zqlog::Logger> logger,
                                                        std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                        const std::string& user, const std::string& secureCookieKeyFile,
                                                        const std::string& launcherCAFile, RetryConfig retryConfig,
                                                        const std::string& signingKeyPEM);

// Makes the four client instruments on meter once per process; later calls
// return the first call's result. Without it nothing is recorded.
[[nodiscard]] Status InitLauncherMetrics(std::shared_ptr<otel::api::Meter> meter);

}  // namespace halyard::launcher
