#include "session/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "prom/registry.h"
#include "session/endpoint.h"
#include "session/output.h"
#include "session/payload.h"
#include "session/port_proxy.h"
#include "session/process_metrics.h"
#include "session/supervise.h"
#include "session/workload_identity.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/signals.h"

#ifndef HALYARD_SESSION_VERSION
#define HALYARD_SESSION_VERSION "0.0.0"
#endif
#ifndef HALYARD_SESSION_BUILD
#define HALYARD_SESSION_BUILD "unknown"
#endif

namespace halyard::session {

namespace {

double secondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A writer on descriptor 3 that names itself "fd/3 pipe" in its errors.
class pidPipeWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(3, p.data() + done, p.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, util::NewPathError("write", "fd/3 pipe", errno)};
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }
};

class fileWriter final : public io::Writer {
 public:
  explicit fileWriter(int fd) : inner_(FdWriter(fd)) {}
  io::IOResult Write(std::string_view p) override { return inner_->Write(p); }

 private:
  std::shared_ptr<io::Writer> inner_;
};

bool isHexLower(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool allZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

// Writes text to a pipe the child reads as its standard input; the read end
// is returned, the write end closes after the text.
Result<int> stdinPipe(const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(Errorf("Unable to create stdin pipe: %s", util::ErrnoText(errno)));
  // An empty pipe takes its whole capacity at once: no task is needed then.
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (capacity > 0 && text.size() <= static_cast<size_t>(capacity)) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    return fds[0];
  }
  std::thread([w = fds[1], text] {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(w, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(w);
  }).detach();
  return fds[0];
}

bool fd3Inherited = true;

}  // namespace

void NoteInheritedDescriptors() {
  fd3Inherited = ::fcntl(3, F_GETFD) >= 0;
  if (!fd3Inherited) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0 && fd != 3) {
      ::dup3(fd, 3, O_CLOEXEC);
      ::close(fd);
    }
  }
}

std::string TraceIDFromTraceparent(std::string_view tp) {
  if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return {};
  std::string_view version = tp.substr(0, 2), trace = tp.substr(3, 32), span = tp.substr(36, 16), flags = tp.substr(53, 2);
  if (!isHexLower(version) || version == "ff" || !isHexLower(trace) || !isHexLower(span) || !isHexLower(flags)) return {};
  if (version == "00" && tp.size() != 55) return {};
  if (tp.size() > 55 && tp[55] != '-') return {};
  if (allZero(trace) || allZero(span)) return {};
  return std::string(trace);
}

SessionResult RunHalyardSession(const SessionRun& run) {
  SessionLogger& logger = run.logger;
  SessionLogger& debug = run.debug;
  const Configuration& config = run.config;
  auto [ctx, cancel] = WithCancel(Context::Background());

  auto sigs = std::make_shared<util::Channel<int>>(1);
  TakeOverSignals(sigs);
  std::thread signalTask([&logger, sigs, cancel = cancel] { Signals(logger, sigs, cancel); });

  auto pings = std::make_shared<PingQueue>(0);
  ctx.OnDone([pings] { pings->Close(); });
  auto holder = std::make_shared<MetricsHolder>();
  auto reg = std::make_shared<prom::Registry>();
  std::vector<std::shared_ptr<const prom::Collector>> registered;
  auto registerMetric = [&](std::shared_ptr<const prom::Collector> c, const char* what) {
    if (Status st = reg->Register(c); !st) {
      logger.Printf("Unable to register Prometheus %s collector: %s", what, st.error());
      return;
    }
    registered.push_back(std::move(c));
  };
  prom::Labels labels = BreadcrumbsToPrometheusLabels(logger, config.Breadcrumbs);
  if (!labels.empty()) {
    auto info = std::make_shared<prom::Gauge>(prom::Opts{
        "halyard", "content", "build_info",
        "Build information showing labels that describe this job. Value will always be 1.", labels});
    info->Set(1);
    registerMetric(info, "contentInfo");
  }
  if (config.StartTime) {
    auto requested = std::make_shared<prom::Gauge>(prom::Opts{
        "halyard", "content", "requested", "When the job was requested by Halyard in fractional seconds since the epoch.", {}});
    requested->Set(secondsOf(*config.StartTime));
    registerMetric(requested, "timeStarted");
  }
  auto pingCount = std::make_shared<prom::Counter>(
      prom::Opts{"halyard", "content", "ping_count", "The number of times that a ping request has been received.", {}});
  registerMetric(pingCount, "pingCount");
  auto lastPing = std::make_shared<prom::Gauge>(prom::Opts{
      "halyard", "content", "last_ping", "The time that a ping request was last received since unix epoch in seconds.", {}});
  registerMetric(lastPing, "lastPing");

  std::vector<std::thread> tasks;
  auto finishRun = [&](SessionResult result) {
    cancel();
    for (std::thread& t : tasks) t.join();
    for (auto it = registered.rbegin(); it != registered.rend(); ++it) reg->Unregister(*it);
    util::signals::Stop(sigs);
    sigs->Close();
    signalTask.join();
    return result;
  };

  auto ping = std::make_shared<PingHandler>(PingHandler{logger, debug, ctx, config.Idle, pings, lastPing, pingCount, holder});
  auto metrics = std::make_shared<MetricsHandler>(reg);
  for (const auto& c : metrics->Collectors()) registered.push_back(c);
  auto listener = Listener::New(run.tls, config.Address);
  if (!listener) return finishRun({1, Errorf("Unable to listen to address %s: %w", config.Address, listener.error())});
  auto server = std::make_shared<HttpServer>(std::move(*listener), Routes(ping, metrics), &logger);
  tasks.emplace_back([&, server, cancel = cancel] { Server(ctx, logger, debug, cancel, server); });
  tasks.emplace_back([&, cancel = cancel] { Watcher(ctx, logger, debug, cancel, pings, config.Idle); });

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return finishRun({1, Errorf("Unable to create stdout pipe: %w", util::NewPathError("pipe", "", errno))});
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return finishRun({1, Errorf("Unable to create stderr pipe: %w", util::NewPathError("pipe", "", errno))});
  }
  auto in = stdinPipe(run.childStdin);
  if (!in) return finishRun({1, in.error()});
  auto child = StartChild(run.program, run.args, run.env, *in, outPipe[1], errPipe[1]);
  ::close(*in);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (!child) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return finishRun({1, child.error()});
  }
  const pid_t pid = (*child)->Pid();
  debug.Printf("Started session process: {SessionPid:%d ChildPid:%d}", ::getpid(), pid);
  unsigned char be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<unsigned char>(static_cast<uint64_t>(pid) >> (56 - 8 * i));
  if (io::IOResult w = run.pidWriter->Write(std::string_view(reinterpret_cast<char*>(be), sizeof be)); !w) {
    // The child dies with us through its parent-death signal.
    return finishRun({1, Errorf("Unable to write the child PID to caller: %s", *w.err)});
  }

  auto outLines = std::make_shared<LineQueue>(0);
  auto errLines = std::make_shared<LineQueue>(0);
  auto finish = std::make_shared<Signal>(0);
  auto outDone = std::make_shared<Signal>(0);
  auto errDone = std::make_shared<Signal>(0);
  // The scanners may stay blocked on a pipe that a descendant holds open.
  std::thread([&logger, fd = outPipe[0], outLines] {
    LineScanner(logger, "output", fd, outLines);
  }).detach();
  std::thread([&logger, fd = errPipe[0], errLines] {
    LineScanner(logger, "error", fd, errLines);
  }).detach();
  tasks.emplace_back([out = run.out, outLines, finish, outDone] { Outputter(out, outLines, finish, outDone); });
  tasks.emplace_back([err = run.err, errLines, finish, errDone] { Outputter(err, errLines, finish, errDone); });

  tasks.emplace_back([&, pid] { ProcessMonitor(ctx, logger, debug, config.Frequency, holder, pid); });
  // With both addresses the child's service is fronted, with TLS when the
  // session has a certificate; one of them alone starts nothing.
  if (!config.ProxyAddress.empty() && !config.ContentAddress.empty()) {
    ProxyTask proxy{config.ProxyAddress, config.ContentAddress, run.tls};
    tasks.emplace_back([&, proxy, cancel = cancel] { Proxy(ctx, logger, debug, cancel, proxy); });
  }
  registerMetric(NewChildProcessCollector(pid), "process");
  auto started = std::make_shared<prom::Gauge>(prom::Opts{
      "halyard", "content", "started", "When the process successfully started in fractional seconds since the epoch.", {}});
  started->Set(secondsOf(std::chrono::system_clock::now()));
  registerMetric(started, "timeReady");

  auto stopped = std::make_shared<util::Channel<int>>(0);
  auto sentSignal = std::make_shared<util::Channel<int>>(0);
  auto stopper = std::make_shared<Stopper>(Stopper{logger, debug, ctx, *child, config.Grace, stopped, sentSignal});
  tasks.emplace_back([stopper] { stopper->Run(); });

  Status waited = (*child)->Wait();
  finish->Close();
  (void)outDone->Receive();
  (void)errDone->Receive();
  // Lines the scanners still hold are dropped.
  outLines->Close();
  errLines->Close();
  SessionResult result = ExitCodeFromError(waited);
  stopped->Close();
  int sig = sentSignal->Receive().value_or(0);
  if (sig != 0) {
    // Whatever the child made of the signal, it did not finish on its own:
    // the status says so, as a shell's would.
    logger.Printf("Terminated subprocess with signal: %s", SignalDescription(sig));
    result = {128 + sig, std::nullopt};
  }
  return finishRun(result);
}

int RunMain(SessionLogger& logger, SessionLogger& debug, const std::string& invokedName,
            const std::vector<std::string>& args, int stdinFd, std::shared_ptr<io::Writer> stdoutW,
            std::shared_ptr<io::Writer> stderrW, const std::vector<std::string>& environ, const SessionRunner& runner) {
  ParseOutcome parsed = ParseOptions(invokedName, args, stderrW);
  if (!parsed.options) return parsed.status;
  Options& o = *parsed.options;
  if (o.version) {
    (void)stdoutW->Write(Sprintf("Version: %s\n", HALYARD_SESSION_VERSION));
    (void)stdoutW->Write(Sprintf("Build: %s\n", HALYARD_SESSION_BUILD));
    return 0;
  }
  if (o.frequencySeconds < 1) {
    logger.Printf("Error: The measurement frequency must be greater than zero.");
    return 1;
  }
  if (o.program.empty()) {
    logger.Printf("Error: Insufficient arguments. Try '%s --help' for more information.", invokedName);
    return 1;
  }
  if (!o.startTime.empty()) {
    auto t = ParseStartTime(o.startTime);
    if (!t) {
      logger.Printf("Error: Unable to parse the start-time argument: %s", t.error());
      return 1;
    }
    o.config.StartTime = *t;
  }
  const Configuration config = o.config;

  int stdoutFile = -1, stderrFile = -1;
  std::shared_ptr<io::Writer> sessionOut = stdoutW, sessionErr = stderrW;
  auto closeFiles = [&] {
    logger.SetOutput(stderrW);
    debug.SetOutput(stderrW);
    if (stderrFile >= 0 && ::close(stderrFile) != 0) {
      logger.Printf("Error: Unable to close stderr file: %s", util::NewPathError("close", "job.stderr", errno));
    }
    if (stdoutFile >= 0 && ::close(stdoutFile) != 0) {
      logger.Printf("Error: Unable to close stdout file: %s", util::NewPathError("close", "job.stdout", errno));
    }
  };
  if (o.outputDirGiven) {
    std::string dir = o.outputDir.empty() ? "" : o.outputDir + "/";
    stdoutFile = ::open((dir + "job.stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (stdoutFile < 0) {
      logger.Printf("Error: Unable to create stdout file: %s", util::NewPathError("open", dir + "job.stdout", errno));
      return 100;
    }
    stderrFile = ::open((dir + "job.stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (stderrFile < 0) {
      logger.Printf("Error: Unable to create stderr file: %s", util::NewPathError("open", dir + "job.stderr", errno));
      closeFiles();
      return 100;
    }
    sessionOut = TeeWriter(stdoutW, FdWriter(stdoutFile));
    sessionErr = TeeWriter(stderrW, FdWriter(stderrFile));
  }
  auto end = [&](int status) {
    closeFiles();
    return status;
  };
  logger.SetOutput(sessionErr);
  debug.SetOutput(sessionErr);
  if (config.Verbose) debug.SetEnabled(true);
  logger.Printf("Halyard Session v%s", HALYARD_SESSION_VERSION);

  std::shared_ptr<io::Writer> pidWriter = io::Discard();
  if (o.writePids) {
    if (!fd3Inherited || ::fcntl(3, F_GETFD) < 0) {
      logger.Printf("Error: Failed to open fd/3");
      return end(101);
    }
    pidWriter = std::make_shared<pidPipeWriter>();
  }

  std::optional<PayloadKey> key;
  if (o.keyFd >= 0) {
    auto k = ReadPayloadKey(o.keyFd, config.StdinTimeout);
    if (!k) {
      logger.Printf("Error: %s", k.error());
      return end(102);
    }
    key = *k;
  }
  debug.Printf("Waiting for STDIN to arrive...");
  auto payload = WaitForStdin(stdinFd, config.StdinTimeout);
  if (!payload) {
    logger.Printf("Error: %s", payload.error());
    if (key) sodium_memzero(key->data(), key->size());
    return end(102);
  }
  debug.Printf("Parsing STDIN");
  auto parsedEnv = ParseEnvPayload(key ? &*key : nullptr, payload->Environment);
  if (key) sodium_memzero(key->data(), key->size());
  if (!parsedEnv) {
    logger.Printf("Error: Unable to parse environment variables from STDIN: %s", parsedEnv.error());
    return end(102);
  }
  std::vector<std::string> env = environ;
  env.insert(env.end(), parsedEnv->environ.begin(), parsedEnv->environ.end());

  if (std::string traceID = TraceIDFromTraceparent(parsedEnv->traceparent); !traceID.empty()) {
    logger.Printf("Received trace context: traceID=%s", traceID);
  }
  for (const Breadcrumb& b : config.Breadcrumbs) logger.Printf("%s: %s", b.prettyKey, b.value);
  LogWarnings(logger, o.warnings);

  std::shared_ptr<TlsConfig> tls;
  const bool haveTLS = !parsedEnv->tlsCert.empty() && !parsedEnv->tlsKey.empty();
  if (o.requireTLS && !haveTLS) {
    logger.Printf("Error: TLS is required, but no TLS certificate or key was provided.");
    return end(103);
  }
  if (haveTLS) {
    auto t = TlsConfig::New(parsedEnv->tlsKey, parsedEnv->tlsCert);
    if (!t) {
      logger.Printf("Error: Unable to create TLS certificate pair: %s", t.error());
      return end(103);
    }
    tls = *t;
    logger.Printf("Successfully loaded TLS certificate and key.");
  }

  // The client of the server exists only to fetch workload identities;
  // without one the identity settings are ignored.
  const Sender send = CompanionSender(DefaultCompanionPath());
  std::shared_ptr<HalyardClient> client;
  if (auto c = NewHalyardClient(env, send); c) {
    client = *c;
  } else {
    logger.Printf("Warning: Failed to create Halyard client: %s", c.error());
    logger.Printf("Warning: Workload identities are disabled");
  }
  auto identities = SetupWorkloadIdentity(logger, client, env, send);
  if (!identities) {
    logger.Printf("Error: Failed to set up workload identity: %s", identities.error());
    return end(104);
  }
  env.insert(env.end(), identities->begin(), identities->end());

  SessionRun run{logger,     debug,      config, o.program.front(), std::vector<std::string>(o.program.begin() + 1, o.program.end()),
                 payload->Stdin, sessionOut, sessionErr, pidWriter, DedupEnv(env), tls};
  auto [status, err] = runner(run);
  if (err) logger.Printf("Error: %s", *err);
  debug.Printf("Exit code: %d", status);
  return end(status);
}

}  // namespace halyard::session
