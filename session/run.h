// The helper's two run sequences: runMain (command line, job files, payload,
// environment, TLS) and the session proper, which starts the endpoint and
// the child, captures its output and ends it when the session is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/http_server.h"
#include "session/logger.h"
#include "session/options.h"

namespace halyard::session {

struct SessionRun {
  SessionLogger& logger;
  SessionLogger& debug;
  Configuration config;
  std::string program;
  std::vector<std::string> args;
  std::string childStdin;
  std::shared_ptr<io::Writer> out;
  std::shared_ptr<io::Writer> err;
  std::shared_ptr<io::Writer> pidWriter;
  std::vector<std::string> env;
  std::shared_ptr<TlsConfig> tls;  // null without TLS
};

// The exit status and the error to log, if any.
using SessionResult = std::pair<int, std::optional<Error>>;
using SessionRunner = std::function<SessionResult(const SessionRun&)>;

SessionResult RunHalyardSession(const SessionRun& run);

// Notes whether descriptor 3 was inherited and, when it was not, holds the
// number with /dev/null so that no descriptor the helper opens takes it.
// Call first in main.
void NoteInheritedDescriptors();

// The whole program; returns the exit status.
int RunMain(SessionLogger& logger, SessionLogger& debug, const std::string& invokedName,
            const std::vector<std::string>& args, int stdinFd, std::shared_ptr<io::Writer> stdoutW,
            std::shared_ptr<io::Writer> stderrW, const std::vector<std::string>& environ, const SessionRunner& runner);

// The trace identifier of a valid W3C traceparent, or empty.
std::string TraceIDFromTraceparent(std::string_view traceparent);

}  // namespace halyard::session
