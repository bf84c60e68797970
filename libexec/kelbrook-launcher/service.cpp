/*
 * Answers signed HTTP requests about jobs and keeps the job table that the plug-in's events bring
 * up to date. A request is read whole, checked and then routed; a submitted job is stored and sent
 * to the plug-in, whose events come back through OnPluginMessage on another thread. Both sides
 * meet in the jobState objects under mu_: a change the streams should see raises version and wakes
 * changed_, on which they wait. Expire has to be called regularly, or ended jobs and their output
 * directories pile up.
 */
#include "libexec/kelbrook-launcher/service.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "http/request.h"
#include "http/response_writer.h"
#include "httpclient/httpclient.h"
#include "util/cookie.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/random.h"

namespace halyard::kelbrook {

namespace {

// A request's Date may differ from this clock by this much, either way.
constexpr std::chrono::minutes kDateWindow{5};
// Counted from the end of the job. The launcher calls Expire about once a minute, so a job that
// ended at 12:00 is gone by about 13:01.
constexpr std::chrono::hours kKeepEnded{1};
// Bodies larger than this are refused: a job is a few kilobytes.
constexpr size_t kMaxBody = 4 << 20;
// The longest an info request is held while the account list is still to come.
constexpr std::chrono::seconds kAccountsWait{20};

// A template so that the ordered JSON from visible keeps its field order on the way out.
template <class J>
void reply(http::ResponseWriter& w, int status, const J& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump() + "\n");
}

// Lets callers pass a braced list, from which the template could not deduce its type.
void reply(http::ResponseWriter& w, int status, const nlohmann::json& body) { reply<nlohmann::json>(w, status, body); }

void fail(http::ResponseWriter& w, int status, const std::string& message) {
  reply(w, status, {{"error", message}});
}

std::string nowText() { return launcher::FormatHTTPDate(std::chrono::system_clock::now()); }

// rfind with position 0 tests the start only and does not search the rest of the string.
bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

Service::Service(LauncherConf conf, std::shared_ptr<launcher::RSAKey> verifyKey, std::string cookieKey,
                 std::shared_ptr<LineChannel> plugin)
    : conf_(std::move(conf)), verifyKey_(std::move(verifyKey)), cookieKey_(std::move(cookieKey)),
      plugin_(std::move(plugin)) {}

// Returns the reason for refusing, or an empty string when the request may go on. The signature is
// checked before seen_ is touched, so unsigned requests cannot fill that table.
std::string Service::refusal(const http::Request& r, const std::string& body) {
  const std::string date = r.Header.Get("Date");
  const std::string sig = r.Header.Get("X-ZQ-Message-Signature");
  if (date.empty() || sig.empty()) return "the request is not signed";
  auto t = launcher::ParseHTTPDate(date);
  if (!t) return "the request's Date is not an HTTP date";
  const auto now = std::chrono::system_clock::now();
  if (*t < now - kDateWindow || *t > now + kDateWindow) return "the request's Date is not current";
  if (!launcher::VerifyMessage(*verifyKey_, date, body, sig)) return "the request's signature does not verify";
  if (conf_.AuthorizationEnabled) {
    auto cookies = util::ReadCookies(r.Header, "user-id");
    if (cookies.empty()) return "the request carries no user-id cookie";
    auto user = launcher::VerifyUserCookie(cookies.front().value, cookieKey_, now);
    if (!user) return user.error().Message();
    if (*user != conf_.ServerUser) return "the user-id cookie names another user";
  }
  // The signature covers the date and the body only: a request is its
  // signature on its method and target, taken once.
  std::lock_guard lock(mu_);
  // An entry must outlast the time in which its Date is accepted. A request dated 12:00 passes
  // until 12:05 and its entry stays until 12:10, so it cannot be forgotten while it would still be
  // current.
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = it->second < now - 2 * kDateWindow ? seen_.erase(it) : std::next(it);
  }
  // emplace does not insert a key that is already there, so the test and the record are one step
  // under the lock.
  if (!seen_.emplace(r.Method + " " + r.Target + " " + sig, *t).second) return "the request was seen before";
  return "";
}

void Service::Handle(http::ResponseWriter& w, http::Request& r) {
  // Asking for one byte over the limit tells a body of exactly 4 MiB, which is accepted, from a
  // larger one.
  auto body = httpclient::ReadAll(r.Body(), kMaxBody + 1);
  if (!body || body->size() > kMaxBody) return fail(w, 400, "the request body cannot be read");
  if (const std::string why = refusal(r, *body); !why.empty()) {
    // Who knocks without the key is worth a line; the headers are not.
    std::fprintf(stderr, "kelbrook-launcher: refused %s %s from %s: %s\n", r.Method.c_str(), r.Target.c_str(),
                 r.RemoteAddr.c_str(), why.c_str());
    return fail(w, 401, why);
  }
  if (conf_.LogLevel == "debug" || conf_.LogLevel == "trace") {
    std::fprintf(stderr, "kelbrook-launcher: %s %s\n", r.Method.c_str(), r.Target.c_str());
  }

  const std::string& path = r.URL.Path;
  if (r.Method == "GET" && path == "/v1/status") return reply(w, 200, {{"status", "running"}});
  if (r.Method == "GET" && path == "/v1/info") return info(w);
  if (path == "/v1/jobs") {
    if (r.Method != "POST") return fail(w, 405, "method not allowed");
    return submit(w, *body);
  }
  if (!startsWith(path, "/v1/jobs/")) return fail(w, 404, "not found");
  // The prefix is 9 characters long: "/v1/jobs/ab12/output" leaves "ab12" in rest and "output" in
  // op, and a path without a further slash leaves op empty.
  std::string rest = path.substr(9);
  std::string op;
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    op = rest.substr(slash + 1);
    rest.resize(slash);
  }
  if (!find(rest)) return fail(w, 404, "job not found");
  if (op.empty() && r.Method == "GET") {
    auto s = find(rest);
    std::lock_guard lock(mu_);
    return reply(w, 200, visible(s->job));
  }
  if (op == "status" && r.Method == "GET") return streamStatus(w, r, rest);
  if (op == "output" && r.Method == "GET") return streamOutput(w, r, rest);
  if (op == "network" && r.Method == "GET") return network(w, rest);
  if (op == "control" && r.Method == "POST") return control(w, rest, *body);
  fail(w, 404, "not found");
}

std::shared_ptr<Service::jobState> Service::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// The caller must hold mu_. endedAt is set only with a status that counts as done, and Expire
// reads it only for such jobs.
void Service::setStatus(jobState& s, std::string status, std::string message) {
  s.job.Status = std::move(status);
  s.job.StatusMessage = std::move(message);
  s.job.LastUpdateTime = nowText();
  if (s.job.IsDone()) s.endedAt = std::chrono::steady_clock::now();
  s.version++;
  changed_.notify_all();
}

// Works on a copy, so the stored job keeps its input and values. Environment names stay in the
// answer; only their values are blanked.
nlohmann::ordered_json Service::visible(const launcher::Job& job) const {
  launcher::Job shown = job;
  // What the job was given to read stays with the job.
  shown.Stdin.clear();
  if (shown.Environment.values) {
    for (launcher::EnvironmentValue& v : *shown.Environment.values) v.Value.clear();
  }
  return nlohmann::ordered_json::parse(launcher::MarshalJob(shown));
}

void Service::submit(http::ResponseWriter& w, const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.empty()) return fail(w, 400, "the request holds no job");
  auto job = launcher::UnmarshalJob(body);
  if (!job) return fail(w, 400, "the request holds no job: " + job.error().Message());
  if (job->Exe.empty() && job->Command.empty()) return fail(w, 400, "the job names no program");
  if (job->User.empty() || ::getpwnam(job->User.c_str()) == nullptr) {
    return fail(w, 400, Sprintf("unknown user %q", job->User));
  }
  // A job with only a command line becomes /bin/sh -c COMMAND, and any Args sent with it are
  // replaced. If Exe is given, Command is not used here.
  if (job->Exe.empty()) {
    job->Exe = "/bin/sh";
    job->Args = std::vector<std::string>{"-c", job->Command};
  }
  auto random = util::CryptoRandomBytes(8);
  if (!random) return fail(w, 500, "cannot make a job id");
  auto s = std::make_shared<jobState>();
  s->job = std::move(*job);
  // Eight random bytes give 16 hex digits, which can serve as a directory name and as a path
  // segment without escaping.
  s->job.Id = util::HexEncode(*random);
  s->job.Cluster = conf_.ClusterName;
  s->job.Status = std::string(launcher::StatusPending);
  s->job.StatusMessage = "";
  s->job.SubmissionTime = nowText();
  s->job.LastUpdateTime = s->job.SubmissionTime;
  // A cluster publishes the ports once the job's service is up.
  if (!kubernetes()) {
    s->job.Host = "localhost";
    // A local job has no port mapping, so target port 8080 is also published as 8080.
    if (s->job.ExposedPorts) {
      for (launcher::ExposedPort& p : *s->job.ExposedPorts) p.PublishedPort = p.TargetPort;
    }
  }
  s->outputDir = conf_.ScratchPath + "/" + conf_.ClusterName + "/" + s->job.Id;
  std::error_code ec;
  std::filesystem::create_directories(s->outputDir, ec);
  if (ec) return fail(w, 500, "cannot make the job's output directory");
  // Once s is in jobs_ other threads may change it under mu_. This copy can be sent and shown
  // without the lock.
  const launcher::Job job0 = s->job;
  {
    std::lock_guard lock(mu_);
    // Stored before the start order is sent; otherwise a quick event from the plug-in would find
    // no job and be dropped.
    jobs_[s->job.Id] = s;
  }
  // Carries the job itself and not the visible form, because the plug-in needs the input and the
  // environment values.
  nlohmann::json start = {{"op", "start"}, {"id", job0.Id}, {"job", nlohmann::json::parse(launcher::MarshalJob(job0))}};
  if (auto sent = plugin_->Send(start); !sent) {
    std::lock_guard lock(mu_);
    setStatus(*s, "Failed", "the plug-in is not running");
  }
  reply(w, 200, visible(job0));
}

// The launcher calls this from its one receiving thread, so events take effect in the order the
// plug-in sent them.
void Service::OnPluginMessage(const nlohmann::json& m) {
  const std::string event = m.value("event", "");
  // This event belongs to no job, so it has to be handled before the lookup by id.
  if (event == "accounts") {
    std::vector<std::string> names;
    if (auto it = m.find("names"); it != m.end() && it->is_array()) {
      for (const auto& n : *it) {
        if (n.is_string()) names.push_back(n.get<std::string>());
      }
    }
    std::lock_guard lock(mu_);
    accounts_ = std::move(names);
    changed_.notify_all();
    return;
  }
  auto s = find(m.value("id", ""));
  // Events for a job no longer in the table, such as one that has expired, are ignored.
  if (!s) return;
  std::lock_guard lock(mu_);
  if (event == "started") {
    s->job.Pid = m.value("pid", int64_t{0});
    // Any other status here means that control changed it while the start was under way.
    if (s->job.Status == launcher::StatusPending) {
      setStatus(*s, std::string(launcher::StatusRunning), "");
    } else {
      // Cancelled before it began: it must not run on.
      (void)plugin_->Send({{"op", "signal"}, {"id", s->job.Id}, {"signal", SIGKILL}});
    }
  } else if (event == "failed") {
    // A job that is already done keeps the status it ended with.
    if (!s->job.IsDone()) setStatus(*s, "Failed", m.value("message", ""));
  } else if (event == "output") {
    piece p{m.value("data", ""), m.value("type", "stdout")};
    // The file is opened for append and closed again for each piece, so a piece is written out
    // before the streams are told of it. This must come before the move below, which empties p.
    std::ofstream(s->outputDir + "/output.jsonl", std::ios::app)
        << nlohmann::json{{"output", p.output}, {"outputType", p.type}}.dump() << "\n";
    s->output.push_back(std::move(p));
    s->version++;
    changed_.notify_all();
  } else if (event == "network") {
    const int64_t target = m.value("targetPort", int64_t{0});
    const int64_t port = m.value("port", int64_t{0});
    const std::string host = m.value("host", "");
    // Without a port, a host and exposed ports there is nothing to publish.
    if (port <= 0 || host.empty() || !s->job.ExposedPorts) return;
    for (launcher::ExposedPort& p : *s->job.ExposedPorts) {
      if (p.TargetPort == target) p.PublishedPort = port;
    }
    // The first host reported stays; later events only add ports and endpoints.
    if (s->job.Host.empty()) s->job.Host = host;
    // An IPv6 address needs brackets to set it apart from the port: fd00::1 with 8080 becomes
    // [fd00::1]:8080.
    s->endpoints.push_back(host.find(':') != std::string::npos ? Sprintf("[%s]:%d", host, port)
                                                               : Sprintf("%s:%d", host, port));
    s->version++;
    changed_.notify_all();
  } else if (event == "exit") {
    const int sig = m.value("signal", 0);
    // Stored before the check below, so a job that is already done still gets its exit code.
    s->job.ExitCode = m.value("code", int64_t{0});
    if (s->job.IsDone()) return;
    // Killed needs both a request to stop and a death by signal. A job that catches SIGTERM and
    // exits by itself is Finished, and so is one that dies of a signal nobody asked for here.
    if (sig != 0 && s->stopRequested) {
      setStatus(*s, std::string(launcher::StatusKilled), Sprintf("ended by signal %d", sig));
    } else {
      setStatus(*s, std::string(launcher::StatusFinished), "");
    }
  }
}

void Service::control(http::ResponseWriter& w, const std::string& id, const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // A body that is not a JSON object gives an empty operation and ends in the 400 at the bottom.
  const std::string op = j.is_object() ? j.value("operation", "") : "";
  auto s = find(id);
  // Held from the status check to the change, so a "started" event cannot slip in between.
  std::lock_guard lock(mu_);
  if (op == "Cancel") {
    if (s->job.Status != launcher::StatusPending) return fail(w, 409, "only a pending job can be cancelled");
    // No order goes to the plug-in yet, as the job may still be starting; OnPluginMessage kills it
    // when "started" arrives.
    setStatus(*s, "Canceled", "canceled before it started");
    return reply(w, 200, {{"statusMessage", "Job canceled"}, {"operationComplete", true}});
  }
  if (op == "Stop" || op == "Kill") {
    if (s->job.Status != launcher::StatusRunning) return fail(w, 409, "the job is not running");
    s->stopRequested = true;
    (void)plugin_->Send({{"op", "signal"}, {"id", id}, {"signal", op == "Stop" ? SIGTERM : SIGKILL}});
    // Not complete yet: the status changes only when the plug-in reports the exit.
    return reply(w, 200, {{"statusMessage", op == "Stop" ? "Job stopping" : "Job killed"}, {"operationComplete", false}});
  }
  fail(w, 400, Sprintf("unknown operation %q", op));
}

void Service::streamStatus(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  auto s = find(id);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Flush();
  // The first event is the current status, sent at once.
  uint64_t sent = ~uint64_t{0};
  std::string last;
  for (;;) {
    nlohmann::json event;
    bool done = false;
    {
      std::unique_lock lock(mu_);
      // Nothing wakes changed_ when the client leaves, so the one-second limit is what gets r.Ctx
      // looked at again.
      changed_.wait_for(lock, std::chrono::seconds(1), [&] { return s->version != sent || r.Ctx.Done(); });
      if (r.Ctx.Done()) return;
      sent = s->version;
      // Output and network events raise version too, and a timeout changes nothing, so only a new
      // status is written. Steps that pass between two looks merge: a short job may show Pending
      // and then Finished.
      if (s->job.Status == last) continue;
      last = s->job.Status;
      event = {{"id", s->job.Id}, {"status", s->job.Status}, {"statusMessage", s->job.StatusMessage},
               {"name", s->job.Name}};
      done = s->job.IsDone();
    }
    // Written after mu_ is released, so a slow client does not hold up the other requests.
    if (!w.Write(event.dump() + "\n")) return;
    if (done) return;
  }
}

void Service::streamOutput(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  auto s = find(id);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Flush();
  size_t next = 0;
  for (;;) {
    std::vector<piece> batch;
    bool done = false;
    {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, std::chrono::seconds(1),
                        [&] { return s->output.size() > next || s->job.IsDone() || r.Ctx.Done(); });
      if (r.Ctx.Done()) return;
      // output only grows, so next stays a valid index. After a timeout with nothing new the batch
      // is empty.
      batch.assign(s->output.begin() + static_cast<std::ptrdiff_t>(next), s->output.end());
      next = s->output.size();
      done = s->job.IsDone();
    }
    for (const piece& p : batch) {
      if (!w.Write(nlohmann::json{{"output", p.output}, {"outputType", p.type}}.dump() + "\n")) return;
    }
    // A done job gets one more pass after its last batch, so pieces added while that batch was
    // being written still go out.
    if (done && batch.empty()) return;
  }
}

void Service::network(http::ResponseWriter& w, const std::string& id) {
  auto s = find(id);
  std::lock_guard lock(mu_);
  if (kubernetes()) {
    nlohmann::json addresses = nlohmann::json::array();
    // Until the plug-in has reported a host, the address list stays empty.
    if (!s->job.Host.empty()) addresses.push_back(s->job.Host);
    return reply(w, 200, {{"host", s->job.Host}, {"ipAddresses", addresses}, {"endpoints", s->endpoints}});
  }
  nlohmann::json endpoints = nlohmann::json::array();
  for (const launcher::ExposedPort& p : s->job.ExposedPorts.value_or(std::vector<launcher::ExposedPort>{})) {
    endpoints.push_back(Sprintf("127.0.0.1:%d", p.PublishedPort));
  }
  reply(w, 200, {{"host", "localhost"}, {"ipAddresses", {"127.0.0.1"}}, {"endpoints", endpoints}});
}

void Service::info(http::ResponseWriter& w) {
  nlohmann::json config = nlohmann::json::array();
  if (kubernetes()) {
    std::unique_lock lock(mu_);
    // The plug-in lists the accounts once it watches the namespace.
    if (!changed_.wait_for(lock, kAccountsWait, [&] { return accounts_.has_value(); })) {
      // Released first, so that writing the error does not hold mu_.
      lock.unlock();
      return fail(w, 503, "the Kubernetes plug-in has not listed the service accounts yet");
    }
    std::string names;
    // Two accounts "default" and "build" become "default,build"; an empty list gives an empty
    // value.
    for (const std::string& n : *accounts_) names += (names.empty() ? "" : ",") + n;
    config.push_back({{"name", "serviceAccountName"}, {"valueType", "enum"}, {"value", names}});
  }
  reply(w, 200, {{"clusters", nlohmann::json::array({{{"name", conf_.ClusterName}, {"config", config}}})}});
}

// Takes the jobs out under the lock and deletes their directories after it, since removing many
// files can be slow. A stream still open on such a job keeps its jobState through its own shared
// pointer.
void Service::Expire() {
  const auto cutoff = std::chrono::steady_clock::now() - kKeepEnded;
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second->job.IsDone() && it->second->endedAt < cutoff) {
        dirs.push_back(it->second->outputDir);
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& d : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

}  // namespace halyard::kelbrook
