// GET /__api__/v1/system/diagnostics: the installed diagnostic script runs
// in a fresh private temporary directory and the archive it leaves there is
// the download. Administrators only; refused when content runs off host.
#pragma once

#include <chrono>
#include <string>

#include "api/router/invoker/invoker.h"
#include "util/value.h"

namespace halyard::api::system::diagnostics::v1 {

// A script still running after this is stopped with its process group:
// SIGTERM, then SIGKILL kKillGrace later.
inline constexpr std::chrono::minutes kScriptTimeLimit{10};
inline constexpr std::chrono::seconds kKillGrace{10};

struct Options {
  // The script to run; empty: the installed scripts/run-diagnostics.sh.
  std::string script;
  Duration timeLimit = kScriptTimeLimit;
  Duration killGrace = kKillGrace;
};

router::invoker::RawInvokerFactory NewDownloadFactory(Options options = {});

}  // namespace halyard::api::system::diagnostics::v1
