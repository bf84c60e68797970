/*
 * Posts one encoded batch and decides from each outcome whether to finish, fail at once or try
 * again. Export keeps its pause and last error in local variables and only reads the options, so
 * calls do not affect one another.
 */
#include "otel/otlp/exporter.h"

#include <algorithm>

#include "httpclient/httpclient.h"
#include "util/fmt.h"

namespace halyard::otel::otlp {

const Error ErrExportFailed = errors::New("OTLP export failed");

namespace {

bool retryableStatus(int status) { return status == 429 || (status >= 502 && status <= 504); }

}  // namespace

Status HTTPExporter::Export(const Context& ctx, std::string_view body) const {
  std::chrono::milliseconds backoff = o_.FirstBackoff;
  std::string last;
  // Retries counts the attempts after the first: the default 5 allows six requests, with pauses of
  // 1, 2, 4, 8 and 16 seconds between them.
  for (int attempt = 0; attempt <= o_.Retries; ++attempt) {
    if (attempt > 0) {
      if (ctx.Wait(backoff)) break;
      backoff = std::min(backoff * 2, o_.MaxBackoff);
    }
    httpclient::Request req;
    req.Method = "POST";
    req.URL = o_.URL;
    req.Headers.Set("Content-Type", "application/x-protobuf");
    // Copied for every attempt, because the request is moved into Do.
    req.Body = std::string(body);
    req.Ctx = ctx;
    req.Timeout = o_.Timeout;
    req.ConnectTimeout = o_.Timeout;
    req.ResponseHeaderTimeout = o_.Timeout;
    req.MaxResponseBytes = 1 << 20;
    req.MaxRedirects = 0;
    req.CheckOutbound = o_.CheckOutbound;
    auto resp = httpclient::Do(std::move(req));
    if (!resp) {
      if (errors::Is(resp.error(), httpclient::ErrPermanent)) {
        return Unexpected(Errorf("export to %s: %w: %s", o_.URL, ErrExportFailed, resp.error().Message()));
      }
      last = resp.error().Message();
      continue;
    }
    const int status = (*resp)->Status;
    (void)httpclient::ReadAll((*resp)->Body(), 1 << 20);
    (*resp)->Close();
    if (status >= 200 && status < 300) return Ok();
    last = "status " + std::to_string(status);
    if (!retryableStatus(status)) {
      return Unexpected(Errorf("export to %s: %w: %s", o_.URL, ErrExportFailed, last));
    }
  }
  return Unexpected(Errorf("export to %s: %w: %s, batch dropped", o_.URL, ErrExportFailed, last));
}

}  // namespace halyard::otel::otlp
