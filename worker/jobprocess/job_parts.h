// Small pieces every job-based content creator shares.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "cruntime/environment.h"
#include "job/capabilities/command.h"
#include "job/capabilities/environment.h"
#include "otel/api/trace.h"
#include "worker/proxy/router_selector.h"

namespace halyard::worker {

// A listen-address helper seen as a content router.
class HelperRouter final : public proxy::ContentRouter {
 public:
  explicit HelperRouter(const job::capabilities::HostPorterHelper& h) : h_(h) {}
  std::vector<launcher::ExposedPort> ExposedPorts() const override { return h_.ExposedPorts(); }
  std::shared_ptr<job::hostport::HostPorter> HostPorter() const override { return h_.HostPorter(); }

 private:
  const job::capabilities::HostPorterHelper& h_;
};

// The chosen execution environment as the job's volume provider.
class EnvironmentVolumes final : public job::capabilities::VolumeProvider {
 public:
  explicit EnvironmentVolumes(cruntime::EnvironmentPtr env) : env_(std::move(env)) {}
  std::vector<store::VolumeRecord> Volumes() const override { return env_->Volumes(); }

 private:
  cruntime::EnvironmentPtr env_;
};

// Ends the span on every way out.
struct SpanEnd {
  std::shared_ptr<otel::api::Span> span;
  ~SpanEnd() {
    if (span) span->End();
  }
};

}  // namespace halyard::worker
