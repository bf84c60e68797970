// Starting the program and staying beside it until it ends: stop signals
// passed on, whatever it left ended with it, its status made ours.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace cellwarden {

// The stop signals a server sends, and SIGCHLD: what the supervisor waits for.
sigset_t handledSignals();

// Ends this process as the program ended: its exit code, or its signal.
[[noreturn]] void exitAs(int status);

// Starts command as our child and supervises it until it ends, with the stop
// signals blocked and programMask as the program's mask. As a process
// namespace's init (initLink >= 0) our end ends what the program left, and
// the program's status goes to the root process outside over initLink;
// otherwise we subreap and kill what it left ourselves.
[[noreturn]] void supervise(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
                            pid_t parent, int deathSignal, sigset_t programMask, int initLink);

}  // namespace cellwarden
