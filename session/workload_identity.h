// Workload identities for content: before the child starts, the content's
// session token is exchanged at the server for an identity token per
// integration, and turned into what the outside service's client software
// expects (a Vault token, or a token file kept fresh for Databricks and
// Azure). The requests themselves go through the companion program
// halyard-session-identity, which this static helper starts for each one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/logger.h"
#include "util/errors.h"

namespace halyard::session {

// "no content session token available to exchange".
extern const Error ErrNoContentSessionToken;

// One outbound request and its answer (status and body), or a transport
// failure.
struct OutboundRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct OutboundAnswer {
  int status = 0;
  std::string body;
};
using Sender = std::function<Result<OutboundAnswer>(const OutboundRequest&)>;

// Runs companion (a path) for each request.
Sender CompanionSender(std::string companion);
// The companion beside this program.
std::string DefaultCompanionPath();

struct IdentityToken {
  std::string token;
  int64_t lifetimeSeconds = 0;
};

class HalyardClient {
 public:
  virtual ~HalyardClient() = default;
  [[nodiscard]] virtual Result<IdentityToken> GetIdentityToken(const std::string& integration) = 0;
};

// From HALYARD_SERVER, HALYARD_API_KEY and HALYARD_CONTENT_SESSION_TOKEN
// of env (NAME=value entries, the first of a name counts, empty is absent).
[[nodiscard]] Result<std::shared_ptr<HalyardClient>> NewHalyardClient(const std::vector<std::string>& env,
                                                                      Sender send);

// The refresh wait for a token of that lifetime: the longest of the
// lifetime less five minutes, half the lifetime and 30 s.
std::chrono::seconds RefreshWait(int64_t lifetimeSeconds);

// Sets up every workload identity env asks for and returns the variables
// for the child (VAULT_TOKEN, DATABRICKS_OIDC_TOKEN_FILEPATH,
// AZURE_FEDERATED_TOKEN_FILE, in that order, each when on). Token files
// get refreshers that run until the helper exits. Without a client,
// nothing.
[[nodiscard]] Result<std::vector<std::string>> SetupWorkloadIdentity(SessionLogger& logger,
                                                                     std::shared_ptr<HalyardClient> client,
                                                                     const std::vector<std::string>& env, Sender send);

}  // namespace halyard::session
