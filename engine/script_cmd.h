// The job description of a prepared content process as the engine runs it:
// the content's own command line, with no sandbox or session helper in
// front of it.
#pragma once

#include <memory>

#include "job/sandboxed_proc/proc.h"
#include "launcher/job.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::engine {

// An "engine-job" on "Local" as the process's run-as user: its working
// directory, its plain environment followed by the Python tracing variables,
// its command line and its standard input. The command-line builder's error
// is returned as it is.
[[nodiscard]] Result<launcher::Job> MakeScriptCmdDirect(const Context& ctx, const job::sandboxed_proc::Proc& proc);

// The script-command maker whose MakeScriptCmd is MakeScriptCmdDirect.
std::shared_ptr<const job::sandboxed_proc::ScriptCommandMaker> NewEngineScriptCommandMaker();

}  // namespace halyard::engine
