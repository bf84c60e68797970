// Doubles the creators' tests share: fixed owners and a runner that keeps
// the job it is given.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/mounts/mounts.h"
#include "job/hostport/hostport.h"
#include "job/runners/context.h"
#include "job/runners/native.h"
#include "job/runners/runner.h"
#include "launcher/job.h"
#include "otel/api/testing/recording.h"
#include "otel/api/tracer.h"
#include "util/close_scope.h"
#include "util/fmt.h"
#include "util/ports.h"

namespace halyard::worker::testing {

class FixedOwners final : public job::mounts::OwnersService {
 public:
  Result<job::mounts::Owners> NewOwnersForRuntime(int64_t, std::string_view, std::string_view) override {
    job::mounts::Owners o;
    o.SharedGroup = {"nogroup", 65534};
    o.ProcessUser = o.RuntimeUser = o.BuildUser = {"nobody", 65534};
    o.ProcessGroup = o.RuntimeGroup = o.BuildGroup = {"nogroup", 65534};
    return o;
  }
};

// Keeps the job it was given; the test ends the process by hand.
class RecordingRunner final : public job::runners::ProcessRunner {
 public:
  std::optional<Error> startErr;
  std::optional<launcher::Job> job;
  job::runners::JobIdentity id;
  std::shared_ptr<job::runners::Process> last;
  // When set, each started process ends at once with this exit status (a
  // failed one with an error).
  std::optional<int> exitWith;
  Status Run(std::shared_ptr<job::jogger::Logger>, std::shared_ptr<job::hostport::HostPorter>,
             const job::runners::JobIdentity&, const launcher::Job&) override {
    return Ok();
  }
  Result<std::shared_ptr<job::runners::Process>> Start(std::shared_ptr<job::jogger::Logger> l,
                                                       const job::runners::JobIdentity& i, const launcher::Job& j,
                                                       const std::vector<jobopt::Option>& o) override {
    return StartWithContext(Context::Background(), std::move(l), i, j, o);
  }
  Result<std::shared_ptr<job::runners::Process>> StartWithContext(const Context&, std::shared_ptr<job::jogger::Logger>,
                                                                  const job::runners::JobIdentity& i,
                                                                  const launcher::Job& j,
                                                                  const std::vector<jobopt::Option>&) override {
    if (startErr) return Unexpected(*startErr);
    job = j;
    id = i;
    last = std::make_shared<job::runners::Process>(
        9, 99, "native-job", std::chrono::system_clock::now(), [] { return Status(Ok()); },
        [] { return Status(Ok()); });
    if (exitWith) {
      std::optional<Error> err;
      if (*exitWith != 0) err = errors::New("exit status " + std::to_string(*exitWith));
      last->finish(err, *exitWith, std::chrono::system_clock::now());
    }
    return last;
  }
};

class RunnerFactory final : public job::runners::ProcessRunnerFactory {
 public:
  explicit RunnerFactory(std::shared_ptr<job::runners::ProcessRunner> r) : r_(std::move(r)) {}
  std::shared_ptr<job::runners::ProcessRunner> NewProcessRunner(std::shared_ptr<zqlog::DebugLogger>,
                                                                std::shared_ptr<store::Store>,
                                                                std::shared_ptr<util::crypt::CA>,
                                                                std::shared_ptr<auth::passcache::PassGetter>) override {
    return r_;
  }

 private:
  std::shared_ptr<job::runners::ProcessRunner> r_;
};

// Host-porters of a runner context that says its jobs run in a cluster,
// listening locally all the same.
class ClusterHostPorters final : public job::hostport::HostPorterFactory {
 public:
  bool Kubernetes() const override { return true; }
  bool Native() const override { return false; }
  std::shared_ptr<job::hostport::HostPorter> NewHostPorter(
      std::string_view, int, const std::shared_ptr<util::LocalPortFinder>& finder) override {
    return job::hostport::NewLocalHostPorter(*finder);
  }
};

// A local runner context whose jobs go to runner.
inline std::shared_ptr<job::runners::Context> NewRunnerContext(std::shared_ptr<job::runners::ProcessRunner> runner,
                                                                const std::string& dataDir) {
  auto rc = std::make_shared<job::runners::Context>();
  rc->ProcessRunnerFactoryValue = std::make_shared<RunnerFactory>(std::move(runner));
  rc->HostPorterFactoryValue = job::hostport::NewLocalHostPorterFactory(true);
  rc->ConfigValue = job::runners::NewNativeRunnerConfig(dataDir);
  return rc;
}

// The tracer provider every creator test records its spans in, set once.
inline const std::shared_ptr<otel::api::testing::RecordingTracerProvider>& RecordingSpans() {
  return otel::api::testing::InstalledRecordingTracerProvider();
}

// A close scope that logs nowhere.
inline std::shared_ptr<util::CloseScope> NewTestScope() {
  return util::NewCloseScope([](std::string_view, std::span<const Value>) {});
}

// curl's status and body for one request to addr, with header when given.
inline std::pair<int, std::string> CurlGet(const util::HostPort& addr, const std::string& path,
                                           const std::string& header = "") {
  std::string cmd = Sprintf("curl -s -m 10 -o - -w '\\n%%{http_code}' %s 'http://%s:%d%s'",
                            header.empty() ? "" : "-H '" + header + "'", addr.host == "0.0.0.0" ? "127.0.0.1" : addr.host,
                            addr.port, path);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

}  // namespace halyard::worker::testing
