/*
 * Builds the argument list that starts the session helper, appending options in a fixed order.
 * CommandPrefix opens a trace span, lets buildPrefix make the list, and notes a failure on the
 * span before returning the same result. buildPrefix asks the host porter for the helper's own
 * address and the proxy configurator for its options, and an error from either ends the build
 * without a partial list. Which configurator a caller holds is settled earlier, by
 * ProxyConfiguratorFactory.
 */
#include "job/session/command.h"

#include <time.h>

#include <cstdio>

#include "otel/api/tracer.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::job::session {

namespace {

std::string joinHostPort(const std::pair<std::string, int>& hp) {
  // An IPv6 literal needs brackets to keep its colons apart from the port's.
  if (hp.first.find(':') != std::string::npos) return Sprintf("[%s]:%d", hp.first, hp.second);
  return Sprintf("%s:%d", hp.first, hp.second);
}

// Integer division drops the fraction: 90.7 seconds become 90, and 500 milliseconds become 0.
int64_t wholeSeconds(const config::Duration& d) { return d.Get().ns / 1'000'000'000; }

}  // namespace

// Either address can fail, and the first error is returned as it is, so a caller gets both pairs
// of words or none.
Result<std::vector<std::string>> DefaultProxyConfigurator::SessionArgs() const {
  HY_TRY_ASSIGN(auto proxy, proxyHostPorter_->ListenHostPort());
  HY_TRY_ASSIGN(auto server, serverHostPorter_->ListenHostPort());
  return std::vector<std::string>{"-pa", joinHostPort(proxy), "-ca", joinHostPort(server)};
}

Result<std::shared_ptr<const ProxyConfigurator>> ProxyConfiguratorFactory::New(
    std::shared_ptr<const ListenHostPorter> proxy, std::shared_ptr<const ListenHostPorter> server) const {
  // Checked before the switch, so a missing host porter is an error even when the proxy is turned
  // off.
  if (!proxy || !server) return Unexpected(errors::New("proxy and server host porters must be set"));
  if (!proxyEnabled_) return std::shared_ptr<const ProxyConfigurator>(std::make_shared<NoopProxyConfigurator>());
  return std::shared_ptr<const ProxyConfigurator>(
      std::make_shared<DefaultProxyConfigurator>(std::move(proxy), std::move(server)));
}

// Formats through gmtime_r, so the host's time zone has no effect on the text.
std::string FormatStartTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // The remainder takes the sign of the dividend, so times before 1970 need a borrow. One
  // nanosecond before the epoch gives secs 0 and frac -1, which become -1 and 999999999, or
  // 1969-12-31T23:59:59.999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  // A four-digit year makes 29 characters plus the terminator; snprintf would cut a longer text
  // rather than run past the buffer.
  char buf[48];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

namespace {

Result<std::vector<std::string>> buildPrefix(const config::ApplicationConfig& settings,
                                               const worker::appspec::Breadcrumbs& breadcrumbs,
                                               const worker::appspec::WarningMessages& warnings,
                                               const std::string& runtimeDir, const std::string& jobDir,
                                               const ListenHostPorter* sessionHostPorter, bool writePids,
                                               const ProxyConfigurator& proxy,
                                               std::chrono::system_clock::time_point startTime, bool keyOnStdin) {
  // An empty list is a success here, and it is returned before the proxy is asked, so a failing
  // proxy does not matter in this case.
  if (sessionHostPorter == nullptr) return std::vector<std::string>{};
  std::vector<std::string> args = {util::JoinPath(runtimeDir, "ext/halyard-session"), "-d", jobDir};
  // writePids takes precedence: if keyOnStdin is set as well, the key is still announced on
  // descriptor 3.
  if (writePids) {
    // Descriptor 3 holds the payload key before the helper reports the child's id on it.
    args.insert(args.end(), {"-p", "-key-fd", "3"});
  } else if (keyOnStdin) {
    // Off this host the runner writes the key ahead of the payload.
    args.insert(args.end(), {"-key-fd", "0"});
  }
  if (settings.RuntimeSessionVerbose) args.push_back("-v");
  HY_TRY_ASSIGN(auto listen, sessionHostPorter->ListenHostPort());
  args.insert(args.end(), {"-a", joinHostPort(listen)});
  // Presence is decided on nanoseconds but the value is in whole seconds, here and in the next two
  // options. A grace of 500 milliseconds is therefore written as "-g 0", while an exact zero
  // leaves the option out.
  if (int64_t s = wholeSeconds(settings.RuntimeSessionIdle); settings.RuntimeSessionIdle.Get().ns != 0) {
    args.insert(args.end(), {"-i", std::to_string(s)});
  }
  if (int64_t s = wholeSeconds(settings.RuntimeSessionGrace); settings.RuntimeSessionGrace.Get().ns != 0) {
    args.insert(args.end(), {"-g", std::to_string(s)});
  }
  if (int64_t s = wholeSeconds(settings.RuntimeSessionStdinTimeout); settings.RuntimeSessionStdinTimeout.Get().ns != 0) {
    args.insert(args.end(), {"-st", std::to_string(s)});
  }
  if (settings.RuntimeSessionRecordStartTime) args.insert(args.end(), {"-t", FormatStartTime(startTime)});
  // Handled by hand rather than with HY_TRY_ASSIGN, because this error gets a prefix that tells it
  // apart from one of the host porter.
  auto proxyArgs = proxy.SessionArgs();
  if (!proxyArgs) return Unexpected(Errorf("error creating session proxy args: %w", proxyArgs.error()));
  args.insert(args.end(), proxyArgs->begin(), proxyArgs->end());
  // Each breadcrumb is a "-b" with key:value; an empty text or a zero id counts as unset and is
  // skipped.
  if (!breadcrumbs.ContentGUID.empty()) args.insert(args.end(), {"-b", "content-guid:" + breadcrumbs.ContentGUID});
  if (breadcrumbs.ContentId != 0) args.insert(args.end(), {"-b", Sprintf("content-id:%d", breadcrumbs.ContentId)});
  if (breadcrumbs.BundleId.Int64() != 0) args.insert(args.end(), {"-b", "bundle-id:" + breadcrumbs.BundleId.String()});
  if (breadcrumbs.VariantId.Int64() != 0) {
    args.insert(args.end(), {"-b", "variant-id:" + breadcrumbs.VariantId.String()});
  }
  if (!breadcrumbs.JobKey.empty()) args.insert(args.end(), {"-b", "job-key:" + breadcrumbs.JobKey.String()});
  for (const std::string& w : warnings.CommandArgs()) args.push_back(w);
  return args;
}

}  // namespace

Result<std::vector<std::string>> CommandPrefix(const Context& ctx, const config::ApplicationConfig& settings,
                                               const worker::appspec::Breadcrumbs& breadcrumbs,
                                               const worker::appspec::WarningMessages& warnings,
                                               const std::string& runtimeDir, const std::string& jobDir,
                                               const ListenHostPorter* sessionHostPorter, bool writePids,
                                               const ProxyConfigurator& proxy,
                                               std::chrono::system_clock::time_point startTime, bool keyOnStdin) {
  // Looked up on the first call and shared by later ones; initialising a local static is
  // thread-safe.
  static const auto tracer = otel::api::GetTracer("halyard/job/session");
  otel::api::SpanStartOptions opts;
  opts.attributes = {otel::api::StringAttr("job.key", breadcrumbs.JobKey.String()),
                     otel::api::Int64Attr("content.id", breadcrumbs.ContentId),
                     otel::api::StringAttr("content.guid", breadcrumbs.ContentGUID),
                     otel::api::Int64Attr("content.bundle.id", breadcrumbs.BundleId.Int64()),
                     otel::api::Int64Attr("content.variant.id", breadcrumbs.VariantId.Int64())};
  auto [spanCtx, span] = tracer->Start(ctx, "session.command.build", opts);
  auto args = buildPrefix(settings, breadcrumbs, warnings, runtimeDir, jobDir, sessionHostPorter, writePids, proxy,
                          startTime, keyOnStdin);
  // The failure goes on the span and is still returned to the caller. It must be recorded before
  // End, since an ended span takes no more changes.
  if (!args) {
    span->RecordError(args.error());
    span->SetStatus(otel::api::StatusCode::Error, args.error().Message());
  }
  span->End();
  return args;
}

}  // namespace halyard::job::session
