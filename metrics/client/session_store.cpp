/*
 * Fills a new session entry from the request's parameters through the table's callback form of
 * GetOrAdd; an existing entry keeps its first ones.
 */
#include "metrics/client/session_store.h"

namespace halyard::metrics::client {

std::shared_ptr<SessionInfo> SessionStore::GetOrAdd(const std::string& id, const proxy::extractor::Parameters& params,
                                                    bool* added) {
  return GetOrAdd(id, [&params](SessionInfo& in) { in.Parameters = params; }, added);
}

std::shared_ptr<SessionStore> NewSessionStore(Duration lifetime) { return std::make_shared<SessionStore>(lifetime); }

}  // namespace halyard::metrics::client
