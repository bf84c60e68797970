// halyard-scrivel: renders a publishing-system project or document inside a
// render job, with the R and Python environment the bundle was built for.
#include <unistd.h>

#include <string>
#include <vector>

#include "scrivel-driver/configure.h"
#include "scrivel-driver/logger.h"
#include "scrivel-driver/run.h"

int main(int argc, char** argv) {
  using namespace halyard::scriveldriver;
  Logger logger(2);
  Logger debug(2);
  std::vector<std::string> args(argv + 1, argv + argc);
  halyard::Result<Configuration> config = Configure(logger, debug, argv[0], args);
  if (!config) {
    if (const ExitCodeError* e = AsExitCode(config.error())) return e->Code();
    logger.Printf("Error: %s", config.error());
    return 1;
  }
  if (halyard::Status st = Run(logger, debug, *config); !st) {
    if (const ExitCodeError* e = AsExitCode(st.error())) {
      debug.Printf("Program exit code: %d", static_cast<int64_t>(e->Code()));
      return e->Code() & 0xff;
    }
    logger.Printf("Error: %s", st.error());
    return 1;
  }
  debug.Printf("Program exited normally.");
  return 0;
}
