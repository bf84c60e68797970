// What the SockJS API filter learnt from the first request of each SockJS
// session (its path parameters), kept while the session's requests run and
// for a short lifetime after the last one. Read by the metrics stream.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/extractor/extractor.h"
#include "util/refcounter.h"
#include "util/value.h"

namespace halyard::metrics::client {

struct SessionInfo {
  // Held by each request of the session; lifetime after the last release
  // it deletes this entry (and only this one).
  std::unique_ptr<util::DelayRefCounter> Counter;
  proxy::extractor::Parameters Parameters;
};

class SessionStore : public std::enable_shared_from_this<SessionStore> {
 public:
  explicit SessionStore(Duration lifetime) : lifetime_(lifetime) {}

  // The entry of id, made from params when there is none, in one locked
  // step: two first requests of one session share one entry. added tells
  // which happened.
  std::shared_ptr<SessionInfo> GetOrAdd(const std::string& id, const proxy::extractor::Parameters& params, bool* added);
  // The entry of id, or null.
  std::shared_ptr<SessionInfo> Get(const std::string& id) const;
  // Removes the entry of id when it is entry.
  void Delete(const std::string& id, const SessionInfo* entry);

 private:
  const Duration lifetime_;
  mutable std::mutex mu_;  // guards store_
  std::map<std::string, std::shared_ptr<SessionInfo>> store_;
};

// A store whose entries outlive their last request by lifetime (5 seconds
// in the server).
std::shared_ptr<SessionStore> NewSessionStore(Duration lifetime);

}  // namespace halyard::metrics::client
