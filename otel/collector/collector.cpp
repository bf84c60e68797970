/*
 * Runs an OpenTelemetry Collector as a child process under the metrics account. Start settles the
 * ports, looks up the account, writes a YAML configuration built from the server's settings,
 * spawns the binary and polls its health port until it answers. Stop interrupts the child, kills
 * it if it lingers, and gives the ports back. The child's pid and the two chosen ports are the
 * state these calls share: a pid of -1 means there is no child to signal or reap, and a port of 0
 * means none has been picked yet.
 */
#include "otel/collector/collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "config/runas.h"
#include "httpclient/httpclient.h"
#include "otel/collector/clickhouse_endpoint.h"
#include "util/encoding.h"
#include "util/child_process.h"
#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/ports.h"
#include "util/spawn.h"

// POSIX leaves it to the program to declare environ; Start copies it for the child.
extern char** environ;

namespace halyard::otel::collector {

namespace {

using Clock = std::chrono::steady_clock;

// YAML accepts JSON's double-quoted strings, so quoting configured text this way keeps a colon,
// hash or quote in a path or password from changing the document's structure.
std::string q(std::string_view s) { return util::JSONQuote(s, false); }

// Both the exporter definitions and the pipeline lists take their names from here, as a pipeline
// may only list an exporter that is defined. Endpoint "main" gives otlp_http/main_traces for
// traces.
std::string exporterName(const std::string& endpoint, std::string_view signal) {
  return "otlp_http/" + endpoint + "_" + std::string(signal);
}

// The exporters of one signal's pipeline, nop first.
std::string exporterList(const OTelCollectorConfigData& d, std::string_view signal, bool file, bool clickhouse,
                         bool endpoints) {
  // Starting with nop keeps the list from ever being empty, even for a signal that no destination
  // takes. With persistence, ClickHouse and an endpoint "main" that takes logs, the result for
  // logs is [nop, file/logs, clickhouse, otlp_http/main_logs].
  std::string out = "[nop";
  if (file && d.PersistenceEnabled) out += ", file/" + std::string(signal);
  if (clickhouse && d.ClickHouse) out += ", clickhouse";
  for (const auto& [name, e] : d.Endpoints) {
    if (!endpoints) break;
    // Any signal other than traces and logs is read as metrics.
    const bool on = signal == "traces" ? e.Traces : signal == "logs" ? e.Logs : e.Metrics;
    if (on) out += ", " + exporterName(name, signal);
  }
  return out + "]";
}

// Each signal gets its own file, named after the node: node n1 writes its traces to
// n1-traces.jsonl in the persistence directory. The leading spaces in the format are YAML nesting
// under "exporters:".
std::string fileExporter(const OTelCollectorConfigData& d, std::string_view signal) {
  return Sprintf(
      "  file/%s:\n    path: %s\n    format: json\n    rotation:\n      max_megabytes: %d\n      max_days: %d\n"
      "      max_backups: %d\n",
      std::string(signal), q(d.PersistenceDir + "/" + d.NodeName + "-" + std::string(signal) + ".jsonl"),
      d.PersistenceMaxSizeMb, d.PersistenceMaxDays, d.PersistenceNumBackups);
}

// The directory at path, made 0700 for the owner when missing; a link or a
// file there is refused. An open descriptor of it.
Result<int> ownedDirectory(const std::string& path, uid_t uid, gid_t gid) {
  // Only a directory made here is handed to the account; one that already exists keeps its owner
  // and mode. The caller must close the returned descriptor.
  if (::mkdir(path.c_str(), 0700) == 0) {
    if (::lchown(path.c_str(), uid, gid) != 0) return Unexpected(util::NewPathError("chown", path, errno));
  } else if (errno != EEXIST) {
    return Unexpected(util::NewPathError("mkdir", path, errno));
  }
  // O_NOFOLLOW refuses a symbolic link as the last part of the path and O_DIRECTORY refuses a
  // plain file. Later work through the descriptor stays in this directory even if the path is
  // renamed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(util::NewPathError("open", path, errno));
  return fd;
}

// The directory at path, made 0755 as the server's own when missing; one
// that is there keeps its owner and mode.
Status serverDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    // The mode asked for, whatever the umask.
    if (::chmod(path.c_str(), 0755) != 0) return Unexpected(util::NewPathError("chmod", path, errno));
  } else if (errno != EEXIST) {
    return Unexpected(util::NewPathError("mkdir", path, errno));
  }
  return Ok();
}

// A ClickHouse string literal: backslashes and quotes escaped.
std::string clickHouseText(std::string_view s) {
  // The text it's becomes 'it\'s', so a quote in a database name cannot end the literal early.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Whether the database exists, asked of the HTTP interface at base.
Result<bool> clickHouseDatabaseExists(const std::string& base, const ClickHouseExporterConfig& c) {
  httpclient::Request r;
  r.Method = "POST";
  r.URL = base + "/";
  r.Body = "SELECT count() FROM system.databases WHERE name = " + clickHouseText(c.Database);
  r.Headers.Set("Authorization", "Basic " + util::Base64Encode(c.Username + ":" + c.Password));
  r.ConnectTimeout = std::chrono::seconds(2);
  r.Timeout = std::chrono::seconds(5);
  HY_TRY_ASSIGN(auto resp, httpclient::Do(std::move(r)));
  // The body is read before the status is judged, because an error reply explains itself there.
  // The response is closed before either failure returns.
  auto text = httpclient::ReadAll(resp->Body(), 64 * 1024);
  const int status = resp->Status;
  resp->Close();
  if (!text) return Unexpected(text.error());
  std::string answer = *text;
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
  if (status != 200) return Unexpected(errors::New(Sprintf("HTTP %d: %s", status, answer)));
  // The reply is a count followed by a newline, trimmed above: "0\n" means the database is
  // missing, "1\n" that it exists.
  return answer != "0";
}

// Writes text as name inside the directory dirfd: a fresh file made there
// (never through a link), owned by uid and gid with mode 0600, renamed over
// the name.
Status replaceFile(int dirfd, const std::string& dir, const std::string& name, const std::string& text, uid_t uid,
                   gid_t gid) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Process id and attempt number make the name, such as .otelcol-n1.yaml.4242.0. O_EXCL fails
    // on an existing name, so a leftover file is skipped by trying the next number; any other
    // error ends the search at once.
    temp = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Unexpected(util::NewPathError("open", dir + "/" + temp, errno));
  }
  // Only 100 taken names in a row lead here, hence the fixed EEXIST.
  if (fd < 0) return Unexpected(util::NewPathError("open", dir + "/" + temp, EEXIST));
  util::FdCloser closer(fd);
  // Removes the temporary file on failure. The error code comes in as an argument because unlinkat
  // may overwrite errno.
  auto fail = [&](const char* op, int err) -> Status {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Unexpected(util::NewPathError(op, dir + "/" + name, err));
  };
  size_t done = 0;
  // write may accept only part of the text or be interrupted by a signal, so it goes on from the
  // bytes already done.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  int rc;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  // Ownership changes before the rename, so the final name never shows a file the account cannot
  // read. The words "failed to chown" matter: writeOTelCollectorConfig looks for them to pass this
  // error on unwrapped.
  if (rc != 0) {
    const int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Unexpected(Errorf("failed to chown collector config %s: %w", dir + "/" + name,
                             util::NewPathError("fchown", dir + "/" + name, err)));
  }
  // The rename replaces the old file in one step: a reader finds either the old configuration or
  // the complete new one.
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

// One GET / to the health port within the time limit: whether it answered 200.
bool healthy(int port, std::chrono::milliseconds limit) {
  // One deadline covers connecting and reading together; wait() gives each poll only what is left
  // of it.
  const Clock::time_point end = Clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  util::FdCloser closer(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  };
  // A non-blocking connect usually reports EINPROGRESS. The socket turning writable only says the
  // attempt has ended, so SO_ERROR is read to learn whether it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
  // could end the server.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string head;
  char buf[256];
  // Only the status line matters, and it may arrive in pieces. The size bound stops a peer that
  // never sends a line end.
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    if (!wait(POLLIN)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200");
}

}  // namespace

// Gathers the settings into plain data without touching disk or network. Callers that need only
// the ClickHouse part pass 0 for both ports, so no port is reserved for them.
OTelCollectorConfigData NewOTelCollectorConfigData(const config::Configuration& cfg, int receiverPort,
                                                   int healthCheckPort) {
  OTelCollectorConfigData d;
  const auto& o = cfg.OpenTelemetry;
  d.BindHost = o.CollectorBindHost;
  d.ReceiverPort = receiverPort;
  d.HealthCheckPort = healthCheckPort;
  d.NodeName = cfg.Server.NodeName;
  d.ConfigDir = cfg.Server.DataDir + "/otelcol";
  // A subfolder of the configured directory, so that the account can own it without owning its
  // parent.
  d.PersistenceDir = o.PersistenceDir + "/otelsignals";
  d.PersistenceEnabled = o.PersistenceEnabled;
  d.PersistenceNumBackups = o.PersistenceNumBackups;
  d.PersistenceMaxSizeMb = o.PersistenceMaxSizeMb;
  d.PersistenceMaxDays = o.PersistenceMaxDays;
  d.PublicTracesOnly = o.PublicTracesOnly;
  for (const auto& [name, e] : cfg.GetOTLPEndpoints()) d.Endpoints[name] = {e.Endpoint, e.Logs, e.Traces, e.Metrics};
  if (cfg.ClickHouse.Enabled) {
    // The settings start empty; the documented values stand in for them.
    const auto& c = cfg.ClickHouse;
    // Applies to every text field but the password, where empty stays empty.
    auto or_ = [](const std::string& v, const char* fallback) { return v.empty() ? std::string(fallback) : v; };
    d.ClickHouse = ClickHouseExporterConfig{or_(c.Endpoint, "tcp://localhost:9000"), or_(c.Database, "otel"),
                                            or_(c.Username, "default"), c.Password, c.CreateSchema,
                                            or_(c.TTL, "720h")};
  }
  return d;
}

// Builds the whole YAML text by appending sections in order. Nesting depends on the exact leading
// spaces in each literal, so edits must keep them.
Result<std::string> GenerateOTelCollectorConfig(const OTelCollectorConfigData& d) {
  if (!d.PersistenceEnabled && d.Endpoints.empty() && !d.ClickHouse) {
    return Unexpected(
        errors::New("no destination configured: enable persistence, configure an OTLP endpoint, or enable ClickHouse"));
  }
  // Checked only for its error, so that a bad endpoint stops the start here; the clickhouse
  // section below carries the endpoint as configured.
  if (d.ClickHouse) {
    if (auto http = ClickHouseHTTPEndpoint(d.ClickHouse->Endpoint); !http) return Unexpected(http.error());
  }
  std::string y;
  y += "extensions:\n  health_check:\n    endpoint: " + q(d.BindHost + ":" + std::to_string(d.HealthCheckPort)) + "\n";
  y += "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: " +
       q(d.BindHost + ":" + std::to_string(d.ReceiverPort)) + "\n";
  y += "processors:\n  batch:\n    timeout: 10s\n    send_batch_size: 1024\n";
  // The filter drops each span that matches its condition, meaning every span whose is_public is
  // not true, including spans without the attribute.
  if (d.PublicTracesOnly) {
    y += "  filter/customer_facing:\n    error_mode: ignore\n    traces:\n      span:\n"
         "        - 'attributes[\"is_public\"] != true'\n";
    y += "  transform/strip_is_public:\n    error_mode: ignore\n    trace_statements:\n      - context: span\n"
         "        statements:\n          - 'delete_key(attributes, \"is_public\")'\n";
  }
  y += "exporters:\n  nop:\n";
  if (d.PersistenceEnabled) {
    for (std::string_view s : {"traces", "logs", "metrics"}) y += fileExporter(d, s);
  }
  if (d.ClickHouse) {
    const auto& c = *d.ClickHouse;
    y += "  clickhouse:\n    endpoint: " + q(c.Endpoint) + "\n    database: " + q(c.Database) +
         "\n    username: " + q(c.Username) + "\n    password: " + q(c.Password) +
         "\n    create_schema: " + (c.CreateSchema ? "true" : "false") + "\n    ttl: " + q(c.TTL) +
         "\n    async_insert: true\n    compress: lz4\n    timeout: 5s\n    retry_on_failure:\n      enabled: true\n"
         "      initial_interval: 5s\n      max_interval: 30s\n      max_elapsed_time: 300s\n    sending_queue:\n"
         "      enabled: true\n      num_consumers: 10\n      queue_size: 1000\n";
  }
  for (const auto& [name, e] : d.Endpoints) {
    // Each signal the endpoint takes gets its own exporter, all with the same address. With traces
    // and logs on, "main" yields otlp_http/main_traces and otlp_http/main_logs.
    const std::pair<std::string_view, bool> signals[] = {{"traces", e.Traces}, {"logs", e.Logs}, {"metrics", e.Metrics}};
    for (const auto& [signal, on] : signals) {
      if (on) y += "  " + exporterName(name, signal) + ":\n    endpoint: " + q(e.Endpoint) + "\n";
    }
  }
  y += "service:\n  extensions: [health_check]\n  pipelines:\n";
  if (d.PublicTracesOnly) {
    // Every span stays local; only the public ones leave, without the mark.
    y += "    traces/internal:\n      receivers: [otlp]\n      processors: [batch]\n      exporters: " +
         exporterList(d, "traces", true, false, false) + "\n";
    // The filter must come before the strip step: with the mark already deleted, no span would
    // pass as public.
    y += "    traces/customer:\n      receivers: [otlp]\n      processors: [filter/customer_facing, "
         "transform/strip_is_public, batch]\n      exporters: " +
         exporterList(d, "traces", false, false, true) + "\n";
  } else {
    y += "    traces:\n      receivers: [otlp]\n      processors: [batch]\n      exporters: " +
         exporterList(d, "traces", true, true, true) + "\n";
  }
  // PublicTracesOnly does not touch these two signals; they go to every destination that takes
  // them.
  for (std::string_view s : {"logs", "metrics"}) {
    y += "    " + std::string(s) + ":\n      receivers: [otlp]\n      processors: [batch]\n      exporters: " +
         exporterList(d, s, true, true, true) + "\n";
  }
  // The log sits beside the configuration file, in the directory created for the account the
  // collector runs as.
  const std::string log = q(d.ConfigDir + "/otelcol-" + d.NodeName + ".log");
  y += "  telemetry:\n    logs:\n      output_paths: [" + log + "]\n      error_output_paths: [" + log + "]\n";
  return y;
}

OTelCollectorManager::OTelCollectorManager(std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<const config::Configuration> cfg, std::string binaryPath)
    : logger_(std::move(logger)), cfg_(std::move(cfg)), binaryPath_(std::move(binaryPath)) {
  receiverPort_ = static_cast<int>(cfg_->OpenTelemetry.CollectorReceiverPort);
  healthCheckPort_ = static_cast<int>(cfg_->OpenTelemetry.CollectorHealthCheckPort);
}

OTelCollectorManager::~OTelCollectorManager() { Stop(); }

// Port 0 means any free one: the first call asks the port finder and stores its answer, so later
// calls return the same port. On failure the result is -1 and the stored port stays 0, so the next
// call tries again.
int OTelCollectorManager::choose(int& port) {
  if (port != 0) return port;
  auto found = util::DefaultPortFinder().FindListenPort();
  if (!found) return -1;
  port = found->port;
  return port;
}

int OTelCollectorManager::ReceiverPort() { return choose(receiverPort_); }
int OTelCollectorManager::HealthCheckPort() { return choose(healthCheckPort_); }

// Can be called before Start: the port it picks is the one Start then uses. Empty when no port
// could be found.
std::string OTelCollectorManager::ReceiverEndpoint() {
  const int port = ReceiverPort();
  if (port < 0) return "";
  return Sprintf("http://%s:%d", cfg_->OpenTelemetry.CollectorAdvertiseHost, port);
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. The pid_ > 0 test
// must come first, since kill treats 0 and negative numbers as groups of processes.
bool OTelCollectorManager::Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

Result<OTelCollectorManager::account> OTelCollectorManager::metricsUser() const {
  const std::string& name = cfg_->Metrics.User;
  if (name.empty()) {
    return Unexpected(
        errors::New("Metrics.User is not configured; ensure configuration is resolved before starting the collector"));
  }
  auto user = config::LookupUser(name);
  if (!user) return Unexpected(Errorf("could not lookup metrics user %s: %w", name, user.error()));
  account a;
  // std::stoul throws on text that is not a number or is out of range; the exception becomes an
  // ordinary error here.
  try {
    a.uid = static_cast<uid_t>(std::stoul(user->Uid));
  } catch (const std::exception& e) {
    return Unexpected(Errorf("could not determine metrics user UID: %w", errors::New(e.what())));
  }
  try {
    a.gid = static_cast<gid_t>(std::stoul(user->Gid));
  } catch (const std::exception& e) {
    return Unexpected(Errorf("could not determine metrics user GID: %w", errors::New(e.what())));
  }
  auto group = config::LookupGroupId(user->Gid);
  if (!group) return Unexpected(Errorf("could not lookup group for gid %s: %w", user->Gid, group.error()));
  a.group = group->Name;
  return a;
}

// Returns the path of the written file. The text is generated before any directory is made, so
// settings that are refused leave nothing on disk.
Result<std::string> OTelCollectorManager::writeOTelCollectorConfig(const account& a) {
  const OTelCollectorConfigData data = NewOTelCollectorConfigData(*cfg_, ReceiverPort(), HealthCheckPort());
  auto text = GenerateOTelCollectorConfig(data);
  if (!text) return Unexpected(Errorf("failed to generate collector config: %w", text.error()));
  auto dir = ownedDirectory(data.ConfigDir, a.uid, a.gid);
  if (!dir) return Unexpected(Errorf("failed to create config directory %s: %w", data.ConfigDir, dir.error()));
  util::FdCloser dirCloser(*dir);
  if (data.PersistenceEnabled) {
    // Only the signal folder is the account's: its parents (the server's
    // log folder by default) may hold the server's own logs, so a missing
    // one is made as the server's, open to read, and one there is left be.
    std::vector<std::string> chain;
    // Walks up from the signal folder and inserts each parent in front, so parents are made first:
    // /var/log/h/otelsignals gives /var, /var/log, /var/log/h, /var/log/h/otelsignals.
    for (std::string p = data.PersistenceDir; !p.empty() && p != "/"; p = util::DirPath(p)) chain.insert(chain.begin(), p);
    for (const std::string& p : chain) {
      Status made;
      // Only the last entry goes to the account. Its descriptor is closed straight away, as
      // nothing is written there now.
      if (p != data.PersistenceDir) {
        made = serverDirectory(p);
      } else if (auto owned = ownedDirectory(p, a.uid, a.gid); owned) {
        ::close(*owned);
      } else {
        made = Unexpected(owned.error());
      }
      if (!made) {
        return Unexpected(Errorf("failed to create persistence directory %s: %w", data.PersistenceDir, made.error()));
      }
    }
  }
  const std::string name = "otelcol-" + data.NodeName + ".yaml";
  Status written = replaceFile(*dir, data.ConfigDir, name, *text, a.uid, a.gid);
  if (!written) {
    if (written.error().Message().starts_with("failed to chown")) return Unexpected(written.error());
    return Unexpected(Errorf("failed to write collector config: %w", written.error()));
  }
  return data.ConfigDir + "/" + name;
}

Status OTelCollectorManager::Start(const Context&) {
  if (Running()) return Unexpected(errors::New("collector already running"));
  const int port = ReceiverPort();
  if (port < 0) return Unexpected(errors::New("failed to allocate port for collector"));
  logger_->Infof("OTel Collector starting on 127.0.0.1:%d", port);
  // The account is needed before the configuration, because the files are handed to it.
  auto who = metricsUser();
  if (!who) return Unexpected(Errorf("failed to determine metrics user: %w", who.error()));
  HY_TRY_ASSIGN(configPath_, writeOTelCollectorConfig(*who));
  logger_->Debugf("OTel Collector config written to %s", configPath_);
  if (cfg_->ClickHouse.Enabled) {
    const std::string endpoint = NewOTelCollectorConfigData(*cfg_, 0, 0).ClickHouse->Endpoint;
    // Only a tcp:// endpoint is changed: an http(s) one is its own prefix.
    const std::string http = ClickHouseHTTPEndpoint(endpoint).value_or(endpoint);
    if (!endpoint.starts_with(http)) {
      logger_->Infof("ClickHouse endpoint %s names the native protocol; the collector writes to its HTTP interface at %s",
                     endpoint, http);
    }
  }
  // Checked ahead of the spawn so that a wrong path gives an error naming the binary.
  struct stat st{};
  if (::stat(binaryPath_.c_str(), &st) != 0) {
    return Unexpected(Errorf("collector binary not found at %s", binaryPath_));
  }

  checkClickHouseDatabase();

  util::Command cmd;
  cmd.path = binaryPath_;
  cmd.args = {binaryPath_, "--config", configPath_};
  // The server's environment less its own variables, which hold secrets
  // the metrics account must not read.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  cmd.env = util::RemoveHalyardEnvVars(env);
  util::CmdOwnProcessGroup(cmd);
  logger_->Infof("OTel Collector will run as user %s (uid=%d, gid=%d)", cfg_->Metrics.User, who->uid, who->gid);
  util::SafeCmdAsUser(cmd, who->uid, who->gid);
  auto pid = util::Spawn(cmd, util::SpawnFiles{});
  if (!pid) return Unexpected(Errorf("failed to start collector: %w", pid.error()));
  pid_ = *pid;
  logger_->Infof("OTel Collector started with PID %d", pid_);
  // pid_ must be set by now, as the wait both reaps and probes this child.
  Status ready = waitUntilReady(std::chrono::seconds(5));
  if (!ready) {
    // A failed start leaves no child behind and returns the ports. If the child has already
    // exited, pid_ is -1 and Stop only resets the ports.
    Stop();
    return Unexpected(Errorf("collector failed to become ready: %w", ready.error()));
  }
  return Ok();
}

// Without CreateSchema the collector only ever retries into a missing
// database, and says so in its own log alone: the server's log says it
// once, at start-up.
void OTelCollectorManager::checkClickHouseDatabase() {
  const config::ClickHouseConfig& c = cfg_->ClickHouse;
  if (!c.Enabled || c.CreateSchema || clickHouseChecked_) return;
  // Set before the query, so one that fails is not repeated by a later Start. Whatever the
  // outcome, it is only logged and the collector still starts.
  clickHouseChecked_ = true;
  const auto d = NewOTelCollectorConfigData(*cfg_, 0, 0).ClickHouse;
  const std::string base = ClickHouseHTTPEndpoint(d->Endpoint).value_or(d->Endpoint);
  auto exists = clickHouseDatabaseExists(base, *d);
  if (!exists) {
    logger_->Warnf("Cannot tell whether the ClickHouse database %s exists at %s: %s", d->Database, base,
                   exists.error());
  } else if (!*exists) {
    logger_->Errorf("The ClickHouse database %s does not exist at %s and ClickHouse.CreateSchema is off: the "
                    "collector writes nothing to ClickHouse until the database and its tables are made, or "
                    "ClickHouse.CreateSchema is turned on",
                    d->Database, base);
  }
}

// Polls until the child answers, exits or runs out of time. The limit is tested only at the start
// of a round, so the last probe and sleep can run past it by up to about 600 ms. On a timeout the
// child is still alive and the caller has to stop it.
Status OTelCollectorManager::waitUntilReady(std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    // Looking for an exit first reports a crash at once instead of after the full limit. Once
    // reaped, the pid may be reused by the system, so it is forgotten.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Unexpected(errors::New("collector process exited"));
    }
    if (healthy(HealthCheckPort(), std::chrono::milliseconds(500))) {
      logger_->Debugf("OTel Collector ready (health check passed)");
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Unexpected(errors::New("timeout waiting for collector health check"));
}

// May be called repeatedly and without a running child: the destructor and a failed Start both
// rely on that.
void OTelCollectorManager::Stop() {
  if (pid_ > 0) {
    int status = 0;
    // Collects a child that has already exited, so that no signal goes to a dead pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
    } else {
      logger_->Infof("Stopping OTel Collector (PID %d)", pid_);
      if (::kill(pid_, SIGINT) != 0) logger_->Debugf("Failed to send interrupt signal: %v", std::strerror(errno));
      const pid_t pid = pid_;
      // waitpid has no time limit, so a second thread blocks in it while this one waits at most
      // five seconds. It works on its own copy of the pid.
      auto exited = std::async(std::launch::async, [pid] {
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      });
      if (exited.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        logger_->Infof("OTel Collector stopped");
      } else {
        logger_->Warnf("OTel Collector did not stop gracefully, killing");
        ::kill(pid_, SIGKILL);
        // The kill ends the child, which lets the waiting thread reap it; pid_ is cleared only
        // after that.
        exited.wait();
      }
      pid_ = -1;
    }
  }
  // Released only once the child is gone, as it may hold the ports until then.
  if (receiverPort_ > 0) util::DefaultPortFinder().Release("127.0.0.1", receiverPort_);
  if (healthCheckPort_ > 0) util::DefaultPortFinder().Release("127.0.0.1", healthCheckPort_);
  // Back to the configured values: a port configured as 0 is chosen afresh at the next start.
  receiverPort_ = static_cast<int>(cfg_->OpenTelemetry.CollectorReceiverPort);
  healthCheckPort_ = static_cast<int>(cfg_->OpenTelemetry.CollectorHealthCheckPort);
}

}  // namespace halyard::otel::collector
