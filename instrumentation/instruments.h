// The instruments over the hub: the resource instrument the content
// handlers call per counted request, and the session instruments the
// SockJS layer keeps per interactive session.
#pragma once

#include <memory>

#include "http/request.h"
#include "instrumentation/hub.h"
#include "services/content/ondisk/instrument.h"
#include "services/request_env.h"
#include "util/http_header.h"

namespace halyard::instrumentation {

// The path below the content's prefix (null when the path lacks it), the
// raw query, the user agent and the two Sec-Fetch headers, each null when
// empty or missing.
RequestFacts GatherFacts(const worker::AppSpec& spec, const http::Request& r);

// Records a resource hit per call, as the confirmed user's (an unconfirmed
// user's hits are anonymous). Never fails.
std::shared_ptr<services::content::ondisk::ResourceInstrument> NewResourceInstrument(
    std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<Hub> hub);

class BriscaSessionInstrument {
 public:
  virtual ~BriscaSessionInstrument() = default;
  virtual void RecordStart() = 0;
  // Nothing without a prior start.
  virtual void RecordEnd() = 0;
  // Sec-Fetch values the session's own request lacked, from the token's
  // headers.
  virtual void SetHeadersFromToken(const util::Header& header) = 0;
};

class SessionInstrumentFactory {
 public:
  explicit SessionInstrumentFactory(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  // The session's instrument, as any signed-in user's; a no-op one for the
  // session that configures a document's parameters.
  std::unique_ptr<BriscaSessionInstrument> Create(const services::RequestEnv& env, const http::Request& r) const;

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace halyard::instrumentation
