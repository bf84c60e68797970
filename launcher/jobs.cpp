/*
 * Builds launcher requests, sends them through the caller's Client and turns the answers into
 * values or errors. CreateJob completes its job first (user ids, service account, then metadata or
 * tags) and writes it as JSON last, since a change made after MarshalJob would not be sent.
 * Creating and reading go through internal::Exchange, while control operations send their own
 * request so that the status code can choose the error. WaitForKubernetesService joins GetJob,
 * GetNetworkInfo and SplitEndpoint in a polling loop. The functions here keep nothing between
 * calls.
 */
#include "launcher/jobs.h"

#include <grp.h>

#include <charconv>
#include <thread>

#include "config/runas.h"
#include "job/jogger/listening_logger.h"
#include "launcher/errors.h"
#include "launcher/internal/request.h"
#include "logger/debug/regions.h"
#include "otel/api/tracer.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::launcher {

const halyard::Error JobNotFound = errors::New("job not found");
const halyard::Error JobConflictError = errors::New("job state conflict");

namespace {

// Accepts a whole decimal number and nothing else. from_chars stops at the first character it
// cannot use, so "12x" converts 12 but leaves p before the end and is refused. Empty text, leading
// blanks and values too large for int64_t fail through ec, all with the same message.
Result<int64_t> toInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Unexpected(errors::New(Sprintf("strconv.Atoi: parsing %q: invalid syntax", s)));
  }
  return v;
}

// The user's group ids as the user database lists them, primary first.
Result<std::vector<std::string>> groupIds(const config::UserRecord& u) {
  HY_TRY_ASSIGN(int64_t gid, toInt(u.Gid));
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  // getgrouplist returns -1 when the buffer is too small and leaves the needed count in n. With
  // 100 groups the first call fails with n = 100, the buffer grows to 200, and the second call
  // succeeds and sets n back to 100. Doubling leaves room for groups added between the two calls.
  while (::getgrouplist(u.Username.c_str(), static_cast<gid_t>(gid), groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n) * 2);
    n = static_cast<int>(groups.size());
  }
  std::vector<std::string> out;
  // Only the first n slots were filled; the rest of the buffer is spare room.
  for (int i = 0; i < n; i++) out.push_back(std::to_string(groups[static_cast<size_t>(i)]));
  return out;
}

// The job runs under the shared group, and the user's own groups, primary included, become
// supplemental. For uid 1001 with groups 1001 and 500 and a shared group of 500, the result is
// user 1001, group 500 and supplemental 1001. The ids are set only after every lookup has
// succeeded, though a bad supplemental id can still end the call with the job partly filled, so a
// failed job must not be submitted.
Status configureJobForUser(Job& job, const std::string& sharedGroup) {
  auto u = config::LookupUser(job.User);
  if (!u) return Unexpected(NewError("Cannot lookup target user", u.error()));
  auto ids = groupIds(*u);
  if (!ids) return Unexpected(NewError(Sprintf("Cannot lookup group IDs for user %s", job.User), ids.error()));
  auto g = config::LookupGroup(sharedGroup);
  if (!g) return Unexpected(NewError(Sprintf("Cannot lookup shared group %s", sharedGroup), g.error()));
  auto uid = toInt(u->Uid);
  if (!uid) return Unexpected(NewError(Sprintf("Cannot convert UID for user %s", job.User), uid.error()));
  auto gid = toInt(g->Gid);
  if (!gid) return Unexpected(NewError(Sprintf("Cannot convert GID for group %s", sharedGroup), gid.error()));
  job.Container.RunAsUserId = *uid;
  job.Container.RunAsGroupId = *gid;
  // The list may be null in a job that was read from JSON. Ids already in it are kept and the
  // user's are appended.
  if (!job.Container.SupplementalGroupIds) job.Container.SupplementalGroupIds.emplace();
  for (const std::string& id : *ids) {
    // The shared group is already the job's main group, so it is not listed a second time.
    if (id == g->Gid) continue;
    auto v = toInt(id);
    if (!v) return Unexpected(NewError(Sprintf("Cannot convert supplemental GID for user %s", job.User), v.error()));
    job.Container.SupplementalGroupIds->push_back(*v);
  }
  return Ok();
}

// A non-empty account already on the job always wins over the default. Without an entry the
// default is added; with an empty entry it is filled in where it stands.
Status configureJobForDefaultServiceAccount(job::jogger::SimpleLogger& logger, Job& job, const std::string& account) {
  if (account.empty()) return Unexpected(errors::New("Cannot use an empty string as a service account"));
  auto [entry, found] = job.GetConfig(ServiceAccountConfigName);
  if (found && !entry.Value.empty()) return Ok();
  if (!found) {
    job.AddConfig({std::string(ServiceAccountConfigName), "string", account});
    return Ok();
  }
  logger.Errorf("Invalid empty service account set on content. Using default service account instead.");
  // The empty entry is overwritten, not joined by a new one, because GetConfig returns the first
  // match and would go on finding the empty value. Every entry of that name is set, so duplicates
  // agree.
  for (JobConfig& c : *job.Config) {
    if (c.Name != ServiceAccountConfigName) continue;
    c.ValueType = "string";
    c.Value = account;
  }
  return Ok();
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped: ["a", 3, "b"] gives a and b.
std::vector<std::string> stringList(const nlohmann::json& o, const char* key) {
  std::vector<std::string> out;
  if (auto it = o.find(key); it != o.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// Sends one operation and traces it as one span. The result tells whether the launcher answered
// 200 with a JSON object; whether the operation has finished is a separate matter, held in
// OperationComplete.
Result<JobControlStatus> control(const Config& cfg, Client& client, const std::string& jobId, std::string_view op) {
  otel::api::SpanStartOptions opts;
  opts.attributes = {otel::api::StringAttr("launcher.job.id", jobId),
                     otel::api::StringAttr("control.operation", std::string(op))};
  auto [spanCtx, span] = otel::api::GetTracer("halyard/launcher")->Start(halyard::Context::Background(),
                                                                          "launcher.control.send", opts);
  // Ends the span on every way out of the function, the early error returns included.
  struct ender {
    std::shared_ptr<otel::api::Span> s;
    ~ender() { s->End(); }
  } endSpan{span};
  if (jobId.empty()) return Unexpected(errors::New("no job ID specified"));
  const std::string url = cfg.NewURL(Sprintf("/v1/jobs/%s/control", jobId));
  nlohmann::json body = {{"operation", std::string(op)}};
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  // The request carries the span's context, so that work done by the client can be tied to this
  // span.
  req.Ctx = spanCtx;
  req.Body = body.dump() + "\n";
  auto resp = client.Do(std::move(req));
  if (!resp) return Unexpected(Errorf("cannot post job control request for %s: %w", url, resp.error()));
  const int status = (*resp)->Status;
  if (status != 200) {
    (*resp)->Close();
    halyard::Error e = errors::New(Sprintf("cannot load job control response from %s; response code: %d", url, status));
    // Both errors are wrapped: the message starts with the URL and response code, and errors::Is
    // still finds the sentinel behind it. Other codes carry no sentinel.
    if (status == 409) return Unexpected(Errorf("%w: %w", e, JobConflictError));
    if (status == 404) return Unexpected(Errorf("%w: %w", e, JobNotFound));
    return Unexpected(e);
  }
  // The body has to be read before Close. The read error is looked at only afterwards, so the
  // response is closed on that path too.
  auto all = httpclient::ReadAll((*resp)->Body());
  (*resp)->Close();
  if (!all) return Unexpected(Errorf("cannot decode job control output from %s: %w", url, all.error()));
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  nlohmann::json j = nlohmann::json::parse(*all, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Unexpected(Errorf("cannot decode job control output from %s: %w", url,
                             errors::New("invalid character in job control status")));
  }
  // A member that is missing or has the wrong type keeps its default: an empty message, and not
  // complete.
  JobControlStatus out;
  if (auto it = j.find("statusMessage"); it != j.end() && it->is_string()) out.StatusMessage = it->get<std::string>();
  if (auto it = j.find("operationComplete"); it != j.end() && it->is_boolean()) out.OperationComplete = it->get<bool>();
  return out;
}

// The second operation is sent only when the first returns an error. A cancel that was accepted
// but is not yet complete is returned as it is.
Result<JobControlStatus> cancelOr(const Config& cfg, Client& client, const std::string& jobId,
                                  std::string_view second, std::string_view failure) {
  auto c = control(cfg, client, jobId, OperationCancel);
  if (c) return c;
  // The caller sees only the second failure, so the reason the cancel failed is kept in the debug
  // log alone.
  zqlog::Debugf("failed to cancel launcher job: %s", c.error());
  auto s = control(cfg, client, jobId, second);
  if (s) return s;
  return Unexpected(Errorf(failure, s.error()));
}

}  // namespace

Result<Job> CreateJob(job::jogger::SimpleLogger& logger, const Config& cfg, Client& client, Job job,
                      const std::string& sharedGroup) {
  // A job without a user keeps the ids it came with, and sharedGroup is then not looked up.
  if (!job.User.empty()) HY_TRY(configureJobForUser(job, sharedGroup));
  // With the setting at "default" the job goes out as it is, even with an empty account entry. An
  // empty setting does not skip the step; it makes the call fail.
  if (cfg.KubernetesDefaultServiceAccount != "default") {
    HY_TRY(configureJobForDefaultServiceAccount(logger, job, cfg.KubernetesDefaultServiceAccount));
  }
  // The job information travels in one of two forms, never both: structured metadata when the
  // configuration exposes it, otherwise flat "key=value" tags.
  if (cfg.ExposeContentJobMetadata) {
    job.MarshalJobInfoToMetadata();
  } else {
    job.ConvertJobInfoToTags();
  }
  const std::string body = MarshalJob(job);
  // The check spares the parsing and indenting when the region is off. ordered_json keeps the
  // members in the order in which they are sent.
  if (zqlog::Enabled(logger::debug::LauncherJobs)) {
    zqlog::NewDebugLogger(logger::debug::LauncherJobs)
        ->Debugf("Creating launcher job with data: \n%s", nlohmann::ordered_json::parse(body).dump(4));
  }
  HY_TRY_ASSIGN(std::string answer, internal::Exchange(client, "POST", cfg.NewURL("/v1/jobs"), body + "\n",
                                                       {"Cannot post", "Post was not OK", "Cannot decode job response"}));
  auto created = UnmarshalJob(answer);
  if (!created) return Unexpected(NewError("Cannot decode job response", created.error()));
  return created;
}

Result<Job> GetJob(const Config& cfg, Client& client, const std::string& jobId) {
  HY_TRY_ASSIGN(std::string answer, internal::Exchange(client, "GET", cfg.NewURL(Sprintf("/v1/jobs/%s", jobId)), "",
                                                       {"Cannot get job", "Job get was not OK", "Cannot decode job"}));
  auto j = UnmarshalJob(answer);
  if (!j) return Unexpected(NewError("Cannot decode job", j.error()));
  return j;
}

Result<NetworkInfo> GetNetworkInfo(const Config& cfg, Client& client, const std::string& jobId) {
  HY_TRY_ASSIGN(std::string answer,
                internal::Exchange(client, "GET", cfg.NewURL(Sprintf("/v1/jobs/%s/network", jobId)), "",
                                   {"Cannot get NetworkInfo", "NetworkInfo get was not OK", "Cannot decode NetworkInfo"}));
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Unexpected(NewError("Cannot decode NetworkInfo", errors::New("network information is not a JSON object")));
  }
  NetworkInfo n;
  if (auto it = j.find("host"); it != j.end() && it->is_string()) n.Host = it->get<std::string>();
  n.IpAddresses = stringList(j, "ipAddresses");
  n.Endpoints = stringList(j, "endpoints");
  return n;
}

Result<JobControlStatus> Control(const Config& cfg, Client& client, const std::string& jobId,
                                 std::string_view operation) {
  return control(cfg, client, jobId, operation);
}

Result<JobControlStatus> CancelOrStop(const Config& cfg, Client& client, const std::string& jobId) {
  return cancelOr(cfg, client, jobId, OperationStop, "failed to cancel or stop launcher job: %w");
}

Result<JobControlStatus> CancelOrKill(const Config& cfg, Client& client, const std::string& jobId) {
  return cancelOr(cfg, client, jobId, OperationKill, "failed to cancel or kill launcher job: %w");
}

// Splitting at the last colon lets a bare IPv6 address work: "fd00::7:3939" gives "fd00::7" and
// 3939. The port is required; without a colon its text is empty and the parse fails.
Result<std::pair<std::string, int>> SplitEndpoint(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  std::string_view host = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  const std::string portText(colon == std::string_view::npos ? "" : endpoint.substr(colon + 1));
  // The length check keeps a lone "[" from being cut. "[fd00::7]" becomes "fd00::7".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size()) {
    return Unexpected(errors::New(Sprintf("failed to parse port: strconv.Atoi: parsing %q: invalid syntax", portText)));
  }
  return std::pair{std::string(host), port};
}

Result<std::pair<std::string, int>> WaitForKubernetesService(const Config& cfg, Client& client,
                                                             const std::string& jobId, int targetPort,
                                                             std::chrono::system_clock::time_point deadline,
                                                             Duration delay) {
  // Kept across polls: once the port has been seen, later rounds only wait for a matching
  // endpoint.
  int published = 0;
  // The deadline is tested only between rounds. One already passed sends no request, and a request
  // or sleep under way is not cut short, so the call can return somewhat after it.
  while (std::chrono::system_clock::now() < deadline) {
    HY_TRY_ASSIGN(Job job, GetJob(cfg, client, jobId));
    for (const ExposedPort& p : job.ExposedPorts.value_or(std::vector<ExposedPort>{})) {
      // A published port of 0 means none has been assigned yet, so polling goes on.
      if (p.TargetPort == targetPort && p.PublishedPort != 0) published = static_cast<int>(p.PublishedPort);
    }
    if (published != 0) {
      HY_TRY_ASSIGN(NetworkInfo net, GetNetworkInfo(cfg, client, jobId));
      for (const std::string& e : net.Endpoints) {
        HY_TRY_ASSIGN(auto hp, SplitEndpoint(e));
        if (hp.second == published) return hp;
      }
    }
    std::this_thread::sleep_for(delay.chrono());
  }
  return Unexpected(ErrDeadlineExceeded);
}

}  // namespace halyard::launcher
