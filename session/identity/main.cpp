// halyard-session-identity: the one outbound request of a workload-identity
// step, for the statically linked session helper, which cannot link the
// HTTP client. Reads {"method","url","headers","body"} on standard input,
// sends it (30 s in all, 1 MiB of answer, no redirects, the system's roots
// or SSL_CERT_FILE's) and prints {"status","body"} or {"error"}.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "httpclient/httpclient.h"
#include "util/nlohmann_json.h"

namespace {

int answer(const nlohmann::json& j) {
  std::cout << j.dump() << "\n";
  return 0;
}

}  // namespace

int main() {
  using namespace halyard;
  const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto req = nlohmann::json::parse(in, nullptr, false);
  if (!req.is_object() || !req.value("url", nlohmann::json()).is_string()) {
    return answer({{"error", "malformed request to the identity helper"}});
  }
  httpclient::Request r;
  r.Method = req.value("method", "POST");
  r.URL = req["url"].get<std::string>();
  r.Body = req.value("body", "");
  if (req.contains("headers") && req["headers"].is_object()) {
    for (const auto& [k, v] : req["headers"].items()) {
      if (v.is_string()) r.Headers.Set(k, v.get<std::string>());
    }
  }
  // An outside endpoint that never answers must not hold the session.
  r.Timeout = std::chrono::seconds(30);
  r.ResponseHeaderTimeout = std::chrono::seconds(30);
  r.MaxResponseBytes = 1 << 20;
  r.MaxRedirects = 0;
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') r.TLS.CAFile = roots;
  auto resp = httpclient::Do(std::move(r));
  if (!resp) return answer({{"error", resp.error().Message()}});
  auto body = httpclient::ReadAll((*resp)->Body(), 1 << 20);
  const int status = (*resp)->Status;
  (*resp)->Close();
  if (!body) return answer({{"error", body.error().Message()}});
  return answer({{"status", status}, {"body", *body}});
}
