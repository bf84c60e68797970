// halyard-session: runs one content program from a sealed payload, with
// timestamped output, pings, metrics and a clean stop.
#include <sodium.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "session/logger.h"
#include "session/run.h"
#include "session/supervise.h"
#include "util/signals.h"

extern char** environ;

int main(int argc, char** argv) {
  halyard::session::NoteInheritedDescriptors();
  // Nobody may read the payload key out of this process's memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  halyard::util::signals::BlockProcessSignals();
  if (sodium_init() < 0) return 1;
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  if (!halyard::util::signals::StartSignalThread()) return 1;
  halyard::session::DefaultSignalsUntilSession();

  auto stderrW = halyard::session::FdWriter(2);
  auto stdoutW = halyard::session::FdWriter(1);
  halyard::session::SessionLogger logger(stderrW, true);
  halyard::session::SessionLogger debug(stderrW, false);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  int status = halyard::session::RunMain(logger, debug, argv[0], args, 0, stdoutW, stderrW, env,
                                         halyard::session::RunHalyardSession);
  ::_exit(status);  // tasks blocked on a descendant's pipe must not hold the exit
}
