/*
 * Setup rebuilds both lists from nothing, so one helper can serve run after run. Plain variables
 * go to one list and the credential pair to the other; the git settings come last, numbered from 0
 * under a count. The order of the pushes is the order in which Values() gives them.
 */
#include "git/environment.h"

#include <utility>

#include "config/configuration.h"
#include "project/project.h"

namespace halyard::git {

void EnvironmentHelper::Setup(const config::Configuration& cfg, const GitCredentials& credentials,
                              const std::string& pin) {
  values_ = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", "/dev/null"}};
  // values_ is replaced above, but secrets_ is assigned only when both parts are set; without this
  // a call with no credentials would still hand out the previous ones.
  secrets_.clear();
  if (!credentials.Username.empty() && !credentials.Password.empty()) {
    values_.push_back({"GIT_ASKPASS", project::Path("scripts/git-askpass.sh")});
    secrets_ = {{"GIT_USERNAME", credentials.Username}, {"GIT_PASSWORD", credentials.Password}};
  }
  if (!cfg.Packages.HTTPProxy.empty()) values_.push_back({"HTTP_PROXY", cfg.Packages.HTTPProxy});
  if (!cfg.Packages.HTTPSProxy.empty()) values_.push_back({"HTTPS_PROXY", cfg.Packages.HTTPSProxy});
  values_.push_back({"GIT_TERMINAL_PROMPT", "0"});
  values_.push_back({"GIT_ALLOW_PROTOCOL", "http:https"});
  // A redirect would lead past the address check; a remote that stalls
  // below 1000 B/s for a minute is given up.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"http.followRedirects", "false"}, {"http.lowSpeedLimit", "1000"}, {"http.lowSpeedTime", "60"}};
  if (!pin.empty()) settings.emplace_back("http.curloptResolve", pin);
  // git reads only the pairs numbered below this count, so it is taken after the pin is added: 3
  // without one, 4 with.
  values_.push_back({"GIT_CONFIG_COUNT", std::to_string(settings.size())});
  for (size_t i = 0; i < settings.size(); ++i) {
    values_.push_back({"GIT_CONFIG_KEY_" + std::to_string(i), settings[i].first});
    values_.push_back({"GIT_CONFIG_VALUE_" + std::to_string(i), settings[i].second});
  }
}

}  // namespace halyard::git
