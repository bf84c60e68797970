// The check that no content account can read the proxy provider's secret,
// made again by the job runners before content starts on this host.
#pragma once

#include <string_view>

#include "util/errors.h"

namespace halyard::config {

class Configuration;

// Fails when account, with the shared content group its processes are
// given, may read the proxy secret's file by its mode bits; the message
// names the file, the account and how. Ok when no proxy secret is in use or
// the file is gone. The file's status is read anew each time: its mode or
// group may have changed since start-up. A failed lookup fails.
[[nodiscard]] Status CheckProxySecretHiddenFrom(const Configuration& c, std::string_view account);

}  // namespace halyard::config
