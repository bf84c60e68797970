// What the SockJS API filter learnt from the first request of each SockJS
// session (its path parameters), kept while the session's requests run and
// for a short lifetime after the last one. Read by the metrics stream.
#pragma once

#include <memory>
#include <string>

#include "proxy/extractor/extractor.h"
#include "util/delayed_table.h"
#include "util/refcounter.h"
#include "util/value.h"

namespace halyard::metrics::client {

struct SessionInfo {
  // Held by each request of the session; lifetime after the last release
  // it deletes this entry (and only this one).
  std::unique_ptr<util::DelayRefCounter> Counter;
  proxy::extractor::Parameters Parameters;
};

class SessionStore : public util::DelayedTable<SessionInfo> {
 public:
  using util::DelayedTable<SessionInfo>::DelayedTable;
  using util::DelayedTable<SessionInfo>::GetOrAdd;
  // The entry of id, made from params when there is none.
  std::shared_ptr<SessionInfo> GetOrAdd(const std::string& id, const proxy::extractor::Parameters& params, bool* added);
};

// A store whose entries outlive their last request by lifetime (5 seconds
// in the server).
std::shared_ptr<SessionStore> NewSessionStore(Duration lifetime);

}  // namespace halyard::metrics::client
