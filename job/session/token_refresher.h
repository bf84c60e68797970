// Keeps a short-lived content session token in the job directory's
// ".halyard/session-token" for content that calls the server's integration
// endpoints. The file is replaced by a rename, so a reader sees a whole
// token, old or new.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "job/jogger/listening_logger.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::auth::jwt {
class ContentSessionTokenCreator;
}

namespace halyard::job::session {

inline constexpr std::string_view kTokenDirName = ".halyard";
inline constexpr std::string_view kTokenFileName = "session-token";

// Writes token to jobDir/.halyard/session-token, both owned by jobDir's
// owner: the directory (0700) made when missing, the token through a 0600
// temporary file that is renamed over the old one, and removed again when
// a later step fails.
[[nodiscard]] Status WriteTokenFile(const std::string& jobDir, const std::string& token);

class TokenRefresher {
 public:
  TokenRefresher(std::shared_ptr<jogger::SimpleLogger> logger,
                 std::shared_ptr<auth::jwt::ContentSessionTokenCreator> tokenCreator, std::string jobDir,
                 int64_t appId, std::string appGUID, std::string jobKey, Duration refreshInterval);
  ~TokenRefresher();

  // Writes the first token now ("failed to write initial token: CAUSE" and
  // nothing started), then refreshes every interval in a task that ends
  // with ctx; the destructor waits for that task.
  [[nodiscard]] Status Run(const Context& ctx);

 private:
  Status refresh();

  std::shared_ptr<jogger::SimpleLogger> logger_;
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> tokenCreator_;
  std::string jobDir_;
  int64_t appId_;
  std::string appGUID_;
  std::string jobKey_;
  Duration refreshInterval_;
  struct task;
  std::unique_ptr<task> task_;
};

// Content session tokens for serverAddress signed with this process's host
// key, looked up on every token so a reset key is picked up.
std::shared_ptr<auth::jwt::ContentSessionTokenCreator> NewHostTokenCreator(std::string_view serverAddress);

// The refresher of a content job when the settings ask for one
// (Applications.OAuthIntegrationsEnabled and a positive
// Applications.ContentSessionTokenRefreshInterval), signing with the host
// key for Server.Address; null otherwise.
std::unique_ptr<TokenRefresher> NewContentTokenRefresher(std::shared_ptr<jogger::SimpleLogger> logger,
                                                         std::string jobDir, int64_t appId, std::string appGUID,
                                                         std::string jobKey);

}  // namespace halyard::job::session
