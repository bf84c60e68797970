// Our local telemetry collector, run by the server as ext/otelcol-contrib:
// reads the configuration the server writes (--config FILE), receives
// OTLP/HTTP (protobuf or JSON) on the receiver's address, passes each
// signal through its pipelines and answers GET / on the health address
// once running. SIGINT or SIGTERM sends what the batches hold and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "flag/flag.h"
#include "http/server.h"
#include "httpclient/httpclient.h"
#include "libexec/otelcol/config.h"
#include "libexec/otelcol/gzip.h"
#include "libexec/otelcol/pipeline.h"
#include "util/fmt.h"
#include "util/signals.h"

namespace halyard::otelcol {
namespace {

// 64 MiB (67108864 bytes). receive applies it twice: to the body as it arrives and again to what a
// gzip body inflates to.
constexpr size_t kMaxBody = 64 << 20;

// The collector's own log: each line to every configured output (error
// lines to the error outputs too), standard error when none is.
class logSink {
 public:
  explicit logSink(const Config& c) {
    for (const std::string& p : c.logPaths) open(p, out_);
    for (const std::string& p : c.errorLogPaths) open(p, err_);
  }
  // The line is built before the lock is taken, so mu_ covers just the output. Warnings go to the
  // error outputs as well as errors, and the stamp is UTC.
  void Log(const std::string& level, const std::string& message) {
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string line = Sprintf("%s\t%s\t%s\n", std::string(stamp), level, message);
    std::lock_guard lock(mu_);
    // With no usable log path the line goes to standard error, and an error or warning still
    // reaches the error outputs below.
    if (out_.empty()) std::fputs(line.c_str(), stderr);
    std::vector<int> fds = out_;
    if (level == "error" || level == "warn") {
      for (int fd : err_) {
        // A path named in both lists shares one descriptor (see open), so this test keeps an error
        // line from appearing twice in that file.
        if (std::find(fds.begin(), fds.end(), fd) == fds.end()) fds.push_back(fd);
      }
    }
    for (int fd : fds) (void)!::write(fd, line.data(), line.size());
  }

 private:
  void open(const std::string& path, std::vector<int>& into) {
    if (auto same = paths_.find(path); same != paths_.end()) {
      into.push_back(same->second);
      return;
    }
    // O_APPEND puts each write at the current end of the file, O_NOFOLLOW refuses a path whose
    // last part is a symbolic link, and a new file is readable by its owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A path that cannot be opened is left out without failing the start; if no log path opens,
    // Log falls back to standard error.
    if (fd < 0) return;
    paths_[path] = fd;
    into.push_back(fd);
  }
  std::mutex mu_;
  std::map<std::string, int> paths_;
  std::vector<int> out_;
  std::vector<int> err_;
};

void reply(http::ResponseWriter& w, int status, const std::string& type, const std::string& body) {
  w.Header().Set("Content-Type", type);
  w.WriteHeader(status);
  (void)w.Write(body);
}

// One POST to /v1/<signal>.
void receive(const std::vector<std::unique_ptr<Pipeline>>& pipelines, http::ResponseWriter& w, http::Request& r) {
  static const std::map<std::string, Signal, std::less<>> paths = {
      {"/v1/traces", Signal::kTraces}, {"/v1/logs", Signal::kLogs}, {"/v1/metrics", Signal::kMetrics}};
  // The query is cut off before the lookup. Without a '?' find gives npos, and substr then keeps
  // the whole target.
  const auto path = paths.find(r.Target.substr(0, r.Target.find('?')));
  if (path == paths.end()) return reply(w, 404, "text/plain", "404 page not found\n");
  if (r.Method != "POST") return reply(w, 405, "text/plain", "405 method not allowed, supported: [POST]\n");
  // Parameters after the media type are dropped: "application/json; charset=utf-8" is compared as
  // "application/json".
  const std::string type = r.Header.Get("Content-Type").substr(0, r.Header.Get("Content-Type").find(';'));
  const bool proto = type == "application/x-protobuf";
  if (!proto && type != "application/json") {
    return reply(w, 415, "text/plain", Sprintf("415 unsupported media type, supported: [%s, %s]\n",
                                                "application/json", "application/x-protobuf"));
  }
  const std::string enc = r.Header.Get("Content-Encoding");
  const bool gzipped = enc == "gzip";
  if (!gzipped && !enc.empty() && enc != "identity") {
    return reply(w, 400, "text/plain", Sprintf("unsupported Content-Encoding %q\n", enc));
  }
  auto body = httpclient::ReadAll(r.Body(), kMaxBody);
  if (!body) return reply(w, 400, "text/plain", body.error().Message() + "\n");
  if (gzipped) {
    body = Gunzip(*body, kMaxBody);
    if (!body) return reply(w, 400, "text/plain", body.error().Message() + "\n");
  }
  // Both decoders give the same request form, so from here on the pipelines need not know which
  // encoding arrived.
  auto request = proto ? DecodeProtobuf(path->second, *body) : DecodeJSON(path->second, *body);
  if (!request) return reply(w, 400, "text/plain", request.error().Message() + "\n");
  // Each pipeline of this signal gets the request. With none configured the request is still
  // answered 200.
  for (const auto& p : pipelines) {
    if (p->signal() == path->second) p->Consume(*request);
  }
  // The reply uses the request's encoding: an empty protobuf message is zero bytes long, and its
  // JSON form is {}.
  if (proto) return reply(w, 200, "application/x-protobuf", "");
  reply(w, 200, "application/json", "{}");
}

int run(int argc, char** argv) {
  // Must come before any thread starts: new threads inherit the signal mask, and the sigwait below
  // needs SIGINT and SIGTERM blocked in all of them.
  util::signals::BlockProcessSignals();
  std::string configPath;
  flag::FlagSet set("otelcol-contrib", flag::ErrorHandling::kContinueOnError);
  set.StringVar(&configPath, "config", "", "the configuration file");
  if (Status st = set.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    return errors::Is(st.error(), flag::ErrHelp) ? 0 : 2;
  }
  if (configPath.empty()) {
    std::fprintf(stderr, "Error: --config is required\n");
    return 2;
  }
  auto config = LoadConfig(configPath);
  if (!config) {
    std::fprintf(stderr, "Error: invalid configuration: %s\n", config.error().Message().c_str());
    return 1;
  }
  auto sink = std::make_shared<logSink>(*config);
  LogFunc log = [sink](const std::string& level, const std::string& message) { sink->Log(level, message); };

  std::map<std::string, std::shared_ptr<Exporter>> exporters;
  // One exporter per id, shared by the pipelines that name it. The at() below relies on the parser
  // having refused undefined names.
  for (const auto& [id, e] : config->exporters) exporters[id] = NewExporter(e, log);
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (const PipelineConfig& p : config->pipelines) {
    std::vector<std::shared_ptr<Exporter>> used;
    for (const std::string& id : p.exporters) used.push_back(exporters.at(id));
    pipelines.push_back(std::make_unique<Pipeline>(p, *config, std::move(used), log));
  }

  auto runtime = http::NewRuntime(2, 64);
  auto receiverListener = http::ListenTCP(config->receiverEndpoint);
  if (!receiverListener) {
    log("error", "cannot listen for OTLP: " + receiverListener.error().Message());
    return 1;
  }
  // The receiver is served before the health address, so a 200 from the health check means that
  // OTLP requests are already accepted.
  auto receiver = http::Serve(runtime, std::move(*receiverListener),
                              [&pipelines](http::ResponseWriter& w, http::Request& r) { receive(pipelines, w, r); });
  if (!receiver) {
    log("error", receiver.error().Message());
    return 1;
  }
  // Shared with the health handler by reference; set once a signal arrives, it turns the 200
  // answer into a 503.
  std::atomic<bool> stopping{false};
  auto healthListener = http::ListenTCP(config->healthEndpoint);
  if (!healthListener) {
    log("error", "cannot listen for health checks: " + healthListener.error().Message());
    return 1;
  }
  auto health = http::Serve(runtime, std::move(*healthListener), [&stopping](http::ResponseWriter& w, http::Request& r) {
    if (r.Target != "/") return reply(w, 404, "text/plain", "404 page not found\n");
    if (stopping) return reply(w, 503, "application/json", R"({"status":"Server not available"})");
    reply(w, 200, "application/json", R"({"status":"Server available"})");
  });
  if (!health) {
    log("error", health.error().Message());
    return 1;
  }
  log("info", Sprintf("Everything is ready. Begin running and processing data. (OTLP on %s, health on %s)",
                      (*receiver)->Address(), (*health)->Address()));

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  int sig = 0;
  while (sigwait(&wanted, &sig) != 0) {
  }
  log("info", Sprintf("Received signal from OS: %s", sig == SIGINT ? "interrupt" : "terminated"));
  stopping = true;
  using Clock = std::chrono::steady_clock;
  (void)(*receiver)->Shutdown(Clock::now() + std::chrono::seconds(1));
  // The server kills a collector still running 5 s after the interrupt.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(3500));
  // Receiver, pipelines, exporters, in that order: no new requests first, then the batches are
  // handed on, then the exporters finish what they were given. Both loops share one deadline, so
  // the whole stop takes about 1 + 3.5 + 0.2 = 4.7 s at most, inside the server's 5 s.
  for (const auto& p : pipelines) p->Stop(ctx);
  for (const auto& [id, e] : exporters) e->Shutdown(ctx);
  cancel();
  (void)(*health)->Shutdown(Clock::now() + std::chrono::milliseconds(200));
  log("info", "Shutdown complete.");
  return 0;
}

}  // namespace
}  // namespace halyard::otelcol

int main(int argc, char** argv) { return halyard::otelcol::run(argc, argv); }
