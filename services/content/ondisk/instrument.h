// What the content handlers record per visit. The server's usage
// instrumentation plugs in here; without it visits are not recorded.
#pragma once

#include <functional>
#include <memory>

#include "http/request.h"
#include "services/request_env.h"
#include "util/errors.h"

namespace halyard::services::content::ondisk {

class ResourceInstrument {
 public:
  virtual ~ResourceInstrument() = default;
  // A visit of static content. Inside a util::NonBlockingScope a visit
  // that would wait is not recorded: util::ErrWouldBlock, for the pool.
  [[nodiscard]] virtual Status Hit(const RequestEnv& env, const http::Request& r) = 0;
  // Hit from a thread that must not block (a proxied exchange's I/O
  // thread): whatever would wait runs through blocking.
  [[nodiscard]] virtual Status HitNoWait(const RequestEnv& env, const http::Request& r,
                                         const std::function<void(std::function<void()>)>& blocking) = 0;
  // A visit of a rendered document, as Hit.
  [[nodiscard]] virtual Status XDMHit(const RequestEnv& env, const http::Request& r) = 0;
  // False when visits go nowhere: callers may then skip deciding them.
  virtual bool Records() const { return true; }
};

std::shared_ptr<ResourceInstrument> NewNoOpResourceInstrument();

}  // namespace halyard::services::content::ondisk
