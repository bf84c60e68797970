// The Kubernetes plug-in of our job launcher: each job becomes a cluster Job
// with its Service (through the kubernetes package, as the server's direct
// back end makes them), followed until its pod ends. It takes its orders on
// descriptor 3 from the launcher service and tells it what the cluster did:
// the pod running, its log, the address of each exposed port, its exit, and
// the namespace's service accounts.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kubernetes/config.h"
#include "kubernetes/context.h"
#include "kubernetes/errors.h"
#include "kubernetes/objects.h"
#include "kubernetes/resources.h"
#include "kubernetes/waits.h"
#include "launcher/job.h"
#include "launcher/service_accounts.h"
#include "launcher/wait.h"
#include "libexec/kelbrook-launcher/account.h"
#include "libexec/kelbrook-launcher/conf.h"
#include "libexec/kelbrook-launcher/protocol.h"
#include "logger/debug/regions.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/outbound_guard.h"
#include "util/url.h"
#include "zqlog/debug_logger.h"

namespace halyard::kelbrook {
namespace {

constexpr int kChannelFd = 3;
constexpr std::chrono::seconds kAccountsRefresh{60};
constexpr std::chrono::seconds kSignalTimeout{30};
// How long the log may run on once the pod has ended.
constexpr std::chrono::seconds kLogDrain{5};
const Duration kInformerResync{std::chrono::minutes(3)};

void logf(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The session helper reads its payload key from standard input when told so.
bool keyOnStdin(const launcher::Job& job) {
  const auto args = job.Args.value_or(std::vector<std::string>{});
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "-key-fd" && args[i + 1] == "0") return true;
  }
  return false;
}

// Pieces of the pod's log, handed to the service as they come.
class outputTracer final : public launcher::JobOutputTracer {
 public:
  outputTracer(LineChannel& ch, std::string id) : ch_(ch), id_(std::move(id)) {}
  void Trace(const launcher::JobOutput& o) override {
    (void)ch_.Send({{"event", "output"}, {"id", id_}, {"type", o.OutputType}, {"data", o.Output}});
  }
  void Close() override {}

 private:
  LineChannel& ch_;
  std::string id_;
};

// Ends when the log does or, once the pod has ended, after kLogDrain.
class logFollower {
 public:
  void Finished() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class plugin {
 public:
  plugin(LineChannel& ch, std::shared_ptr<const kubernetes::Context> k8s, Duration expiry)
      : ch_(ch), k8s_(std::move(k8s)), expiry_(expiry) {}

  void SetKey(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }

  // Runs the job to its end; called on a thread of its own.
  void Run(const std::string& id, const launcher::Job& job) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (auto s = run(ctx, id, job); !s) {
      (void)ch_.Send({{"event", "failed"}, {"id", id}, {"message", s.error().Message()}});
    }
    cancel();
  }

  void Signal(const std::string& id, int sig) {
    std::string name;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(id);
      if (it == jobs_.end()) return;
      it->second.signalled = true;
      name = it->second.name;
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration(kSignalTimeout));
    if (auto s = kubernetes::SendJobPodSignalByJobName(ctx, *k8s_, name, sig); !s) {
      logf(Sprintf("cannot signal job %s: %s", name, s.error().Message()));
    }
    cancel();
  }

  // The Jobs still followed, deleted: with the service gone nothing could
  // watch or stop them.
  void DeleteAll() {
    std::vector<std::string> names;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, t] : jobs_) names.push_back(t.name);
    }
    for (const std::string& name : names) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), Duration(kSignalTimeout));
      if (auto d = k8s_->Client->DeleteJob(ctx, name, "Background"); !d && !kubernetes::IsNotFound(d.error())) {
        logf(Sprintf("cannot delete job %s: %s", name, d.error().Message()));
      }
      cancel();
    }
  }

  // Deletes each ended Job once its expiry has passed: one pass for every
  // job, woken by the earliest, instead of a sleeping thread per job.
  void ExpireEnded() {
    std::unique_lock lock(expiryMu_);
    for (;;) {
      if (expiring_.empty()) {
        expiryCv_.wait(lock);
        continue;
      }
      const auto first = expiring_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        expiryCv_.wait_until(lock, first->first);
        continue;
      }
      const std::string name = first->second;
      expiring_.erase(first);
      lock.unlock();
      auto [ctx, cancel] = WithTimeout(Context::Background(), Duration(kSignalTimeout));
      if (auto d = k8s_->Client->DeleteJob(ctx, name, "Background"); !d && !kubernetes::IsNotFound(d.error())) {
        logf(Sprintf("cannot delete job %s: %s", name, d.error().Message()));
      }
      cancel();
      lock.lock();
    }
  }

  // Lists the namespace's accounts for the service, now and then every
  // kAccountsRefresh; a failed listing keeps the last list.
  void ReportAccounts() {
    for (;;) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), Duration(std::chrono::seconds(30)));
      auto listed = k8s_->Client->ListServiceAccounts(ctx, {});
      cancel();
      if (listed) {
        std::vector<std::string> names;
        if (auto items = listed->find("items"); items != listed->end() && items->is_array()) {
          for (const kubernetes::Object& a : *items) names.push_back(kubernetes::Name(a));
        }
        (void)ch_.Send({{"event", "accounts"}, {"names", names}});
      } else {
        logf("cannot list service accounts: " + listed.error().Message());
      }
      std::this_thread::sleep_for(kAccountsRefresh);
    }
  }

 private:
  struct tracked {
    std::string name;
    bool signalled = false;
  };

  Status run(const Context& ctx, const std::string& id, const launcher::Job& job) {
    // The launcher client names the shared group by its id.
    HY_TRY_ASSIGN(std::string groupName, GroupName(static_cast<gid_t>(job.Container.RunAsGroupId)));
    std::string stdinText = job.Stdin;
    if (keyOnStdin(job)) {
      std::lock_guard lock(mu_);
      if (key_.size() != 32) return Unexpected(errors::New("the launcher holds no payload key"));
      stdinText = key_ + stdinText;
    }
    HY_TRY_ASSIGN(kubernetes::CreatedJobAndService created,
                  kubernetes::CreateJobAndService(ctx, *k8s_, groupName, job));
    const kubernetes::Object k8sJob = created.Job;
    const std::string name = kubernetes::Name(k8sJob);
    {
      std::lock_guard lock(mu_);
      jobs_[id] = tracked{name};
    }
    for (const launcher::ExposedPort& p : job.ExposedPorts.value_or(std::vector<launcher::ExposedPort>{})) {
      const int target = static_cast<int>(p.TargetPort);
      std::thread([this, ctx, id, name, target] {
        auto hp = kubernetes::WaitForJobService(ctx, *k8s_, name, target);
        if (!hp) return;  // the job ended first
        (void)ch_.Send({{"event", "network"}, {"id", id}, {"targetPort", target}, {"host", hp->first},
                        {"port", hp->second}});
      }).detach();
    }

    // A short job may have ended before its pod was seen running.
    auto seen = kubernetes::WaitForJobPodCondition(ctx, *k8s_, k8sJob, {"Running", "Succeeded", "Failed"});
    std::optional<kubernetes::Object> finished;
    Status waited = Ok();
    auto follower = std::make_shared<logFollower>();
    if (!seen) {
      waited = Unexpected(Errorf("failed while waiting for pod to start: %w", seen.error()));
    } else {
      const std::string pod = kubernetes::Name(*seen);
      const bool running = kubernetes::StringAt(*seen, {"status", "phase"}) == "Running";
      (void)ch_.Send({{"event", "started"}, {"id", id}, {"pid", 0}});
      if (running) {
        if (auto s = kubernetes::WriteContentPodStdin(ctx, *k8s_, pod, stdinText); !s) {
          waited = Unexpected(Errorf("failed to write job data to content pod stdin: %w", s.error()));
        }
      }
      std::thread([this, ctx, id, pod, follower] {
        outputTracer tracer(ch_, id);
        (void)kubernetes::TracePodLogs(ctx, *k8s_, pod, tracer);
        follower->Finished();
      }).detach();
      if (waited) {
        auto ended = kubernetes::WaitForPodToFinish(ctx, *k8s_, k8sJob, pod);
        if (ended) {
          finished = std::move(*ended);
        } else {
          waited = Unexpected(Errorf("failed while waiting for job pod to complete: %w", ended.error()));
        }
      }
    }
    // Output comes before the exit, or the service's readers miss it.
    (void)follower->WaitFor(kLogDrain);
    if (!waited) logf(Sprintf("job %s: %s", name, waited.error().Message()));
    auto [code, known] = kubernetes::GetExitCode(finished, waited);
    if (!known) code = 256;
    int sig = 0;
    {
      std::lock_guard lock(mu_);
      if (jobs_[id].signalled && code > 128 && code < 128 + 65) sig = code - 128;
      jobs_.erase(id);
    }
    (void)ch_.Send({{"event", "exit"}, {"id", id}, {"code", code}, {"signal", sig}});
    expire(name);
    return Ok();
  }

  // The ended Job, its pod and Service stay for the expiry, as the
  // service keeps the job itself; ExpireEnded deletes them.
  void expire(const std::string& name) {
    std::lock_guard lock(expiryMu_);
    expiring_.emplace(std::chrono::steady_clock::now() + expiry_.chrono(), name);
    expiryCv_.notify_one();
  }

  LineChannel& ch_;
  std::shared_ptr<const kubernetes::Context> k8s_;
  Duration expiry_;
  std::mutex mu_;
  std::string key_;
  std::map<std::string, tracked> jobs_;
  std::mutex expiryMu_;
  std::condition_variable expiryCv_;
  // Ended Jobs by the time they are deleted.
  std::multimap<std::chrono::steady_clock::time_point, std::string> expiring_;
};

Result<kubernetes::ClientConfig> clientConfig(ConfFile& conf) {
  auto& p = conf[""];
  std::string url = p["api-url"];
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return kubernetes::InClusterConfig();
  kubernetes::ClientConfig cfg;
  cfg.Host = url;
  cfg.BearerToken = p["auth-token"];
  // A token sent in the clear is anyone's on the path; loopback has no path.
  if (!cfg.BearerToken.empty() && util::ClearTextLeavesHost(url)) {
    return Unexpected(errors::New(
        Sprintf("auth-token is not sent over plain http: api-url %s must use https, or name a loopback address", url)));
  }
  if (const std::string& ca = p["certificate-authority"]; !ca.empty()) {
    auto pem = util::Base64Decode(ca);
    if (!pem) return Unexpected(Errorf("certificate-authority is not base64: %w", pem.error()));
    cfg.TLS.CAPEM = *pem;
  }
  // Nothing here talks TLS without checking the peer.
  auto parsed = util::ParseURL(url);
  if (p["verify-ssl-certs"] == "0" && parsed && parsed->Scheme == "https") {
    return Unexpected(errors::New("verify-ssl-certs=0 is not supported: give the cluster's CA as certificate-authority"));
  }
  return cfg;
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelbrook-kubernetes-launcher PLUGIN-CONF\n");
    return 2;
  }
  auto conf = ReadConfFile(argv[1]);
  if (!conf) {
    logf(conf.error().Message());
    return 1;
  }
  auto cfg = clientConfig(*conf);
  if (!cfg) {
    logf(cfg.error().Message());
    return 1;
  }
  std::string ns = (*conf)[""]["kubernetes-namespace"];
  if (ns.empty()) ns = "default";
  double hours = 0.25;
  if (const std::string& e = (*conf)[""]["job-expiry-hours"]; !e.empty()) hours = std::atof(e.c_str());
  const Duration expiry{std::chrono::nanoseconds(static_cast<int64_t>(hours * 3600e9))};
  // The cluster needs no root: once the file is read the plug-in runs as
  // the server's account.
  if (const std::string& user = (*conf)[""]["server-user"]; ::geteuid() == 0 && !user.empty()) {
    if (auto s = BecomeUser(user); !s) {
      logf(s.error().Message());
      return 1;
    }
  }

  auto client = kubernetes::NewKubernetesClient(ns, *cfg);
  // The server checked the accounts against the list this plug-in reports.
  auto accounts = std::make_shared<launcher::StaticServiceAccountManager>("", std::vector<std::string>{}, false, true);
  auto k8s = std::make_shared<kubernetes::Context>(*cfg, client, ns,
                                                   std::make_shared<kubernetes::FileResourceReader>("", ""), accounts,
                                                   zqlog::NewDebugLogger(logger::debug::Kubernetes), kInformerResync);
  if (auto s = k8s->Run(Context::Background()); !s) {
    logf(Sprintf("cannot watch namespace %s: %s", ns, s.error().Message()));
    return 1;
  }

  LineChannel ch(kChannelFd);
  // The launcher answers no request before the cluster is watched.
  if (auto s = ch.Send({{"event", "ready"}}); !s) return 1;
  auto p = std::make_shared<plugin>(ch, k8s, expiry);
  std::thread([p] { p->ReportAccounts(); }).detach();
  std::thread([p] { p->ExpireEnded(); }).detach();
  for (;;) {
    auto m = ch.Receive();
    if (!m) {
      p->DeleteAll();
      std::_Exit(0);
    }
    const std::string op = m->value("op", "");
    if (op == "init") {
      auto key = util::HexDecode(m->value("key", ""));
      if (key) p->SetKey(std::move(*key));
    } else if (op == "start") {
      const std::string id = m->value("id", "");
      auto job = launcher::UnmarshalJob((*m)["job"].dump());
      if (!job) {
        (void)ch.Send({{"event", "failed"}, {"id", id}, {"message", job.error().Message()}});
        continue;
      }
      std::thread([p, id, j = std::move(*job)] { p->Run(id, j); }).detach();
    } else if (op == "signal") {
      const std::string id = m->value("id", "");
      const int sig = m->value("signal", 0);
      std::thread([p, id, sig] { p->Signal(id, sig); }).detach();
    }
  }
}

}  // namespace
}  // namespace halyard::kelbrook

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return halyard::kelbrook::run(argc, argv);
}
