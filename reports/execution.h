// What a render is asked to do and the handles of a started render, shared
// by everything that starts renders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/jogger/jogger.h"
#include "jobopt/jobopt.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/variants.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/errors.h"
#include "worker/appspec/app_spec.h"
#include "worker/apptypes/app_mode.h"
#include "zqlog/fields.h"

namespace halyard::reports {

// Which content, bundle and variant a render is for.
struct ExecutionSource {
  std::string Name;
  int64_t AppId = 0;
  std::string AppGuid;
  store::storetypes::BundleId BundleId;
  store::storetypes::VariantId VariantId;
  worker::apptypes::AppMode AppMode;
};

// Why a render runs: "scheduled", "requested" or "deployed".
using ExecutionReason = std::string;

struct ExecutionControl {
  ExecutionSource Source;
  ExecutionReason Reason;
  // The finished rendering becomes the variant's active one.
  bool Activate = false;
  bool Email = false;
};

// The title, else the name, else "Untitled"; a variant other than the
// default adds " (<variant name>)".
std::string GetReportName(const store::AppRecord& app, const store::Variant& variant);

ExecutionSource NewExecutionSource(const store::AppRecord& app, const store::Variant& variant,
                                   const store::BundleRecord& bundle);

// The log fields of a render: content, bundle and variant, and "mode" unless
// the content's mode is the unknown mode 0.
zqlog::Fields LogFields(const store::AppRecord& app, const store::Variant& variant,
                        store::storetypes::BundleId bundleId);

// The step of a render that failed, named in error mails.
enum class ExecutionStage : int { kUnknown = 0, kRestore = 1, kRender = 2 };

// "restore", "render", and "unknown" for every other value.
std::string ExecutionStageString(ExecutionStage stage);

// A started render. Error is written before CloseChannel is closed and is
// read only after the close.
struct ReportJob {
  std::shared_ptr<util::Channel<bool>> CloseChannel = std::make_shared<util::Channel<bool>>();
  std::optional<halyard::Error> Error;
};

class ReportRunner {
 public:
  virtual ~ReportRunner() = default;
  // Starts the render job; systemChecks is empty for ordinary renders.
  [[nodiscard]] virtual Result<std::shared_ptr<ReportJob>> Run(const Context& ctx,
                                                               const std::vector<std::string>& systemChecks,
                                                               const std::vector<jobopt::Option>& options) = 0;
};

// Renders again after restoring the environment; Run returns only when the
// render has finished.
class RebuildingReportRunner {
 public:
  virtual ~RebuildingReportRunner() = default;
  [[nodiscard]] virtual Status Run(const Context& ctx, const std::vector<jobopt::Option>& options) = 0;
};

class RunnerFactory {
 public:
  virtual ~RunnerFactory() = default;
  // Never fails.
  virtual std::shared_ptr<RebuildingReportRunner> NewRebuildingReportRunner(
      std::shared_ptr<job::jogger::Logger> logger, const ExecutionControl& control) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ReportRunner>> NewReportRunner(
      const worker::AppSpec& spec, std::shared_ptr<job::jogger::Logger> logger, const ExecutionControl& control) = 0;
};

}  // namespace halyard::reports
