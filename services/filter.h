// The front handler's filter chain: filters run in registration order, each
// either answering the request itself or passing it on through next; after
// the last one the chain's terminal handler runs. A step allocates nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"
#include "services/request_env.h"
#include "util/blocking.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

namespace halyard::services {

// Whether a step of the request path (a filter, a service, an API route)
// may block. A non-blocking one runs on the I/O thread inside a
// util::NonBlockingScope and returns util::ErrWouldBlock at any point where
// it would block (BlockingFromHere); a step that may block is never started
// there: the request moves to the blocking pool first.
enum class Blocking : uint8_t {
  kMay,
  kNever,
};

// Where a non-blocking step reaches work that may block (the store, bcrypt,
// a file, a child process): util::ErrWouldBlock inside a NonBlockingScope,
// so that the request moves to the pool and the step runs again there;
// otherwise Ok.
[[nodiscard]] inline Status BlockingFromHere() {
  if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
  return Ok();
}

// The continuation a filter calls to pass the request on. A non-owning
// reference to a callable: valid only during the call that received it, so
// a filter must not keep it.
class FilterTarget {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FilterTarget> &&
             std::is_invocable_r_v<Status, F&, http::ResponseWriter&, http::Request&, RequestEnv&>)
  FilterTarget(F& f)  // NOLINT(google-explicit-constructor): used like a function
      : obj_(static_cast<void*>(&f)), call_([](void* o, http::ResponseWriter& w, http::Request& r, RequestEnv& e) {
          return static_cast<Status>((*static_cast<F*>(o))(w, r, e));
        }) {}

  [[nodiscard]] Status operator()(http::ResponseWriter& w, http::Request& r, RequestEnv& env) const {
    return call_(obj_, w, r, env);
  }

 private:
  void* obj_;
  Status (*call_)(void*, http::ResponseWriter&, http::Request&, RequestEnv&);
};

// A filter: answers itself and returns without calling next, or changes the
// request or the environment and returns what next returns.
using Filter = std::function<Status(http::ResponseWriter&, http::Request&, RequestEnv&, FilterTarget next)>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  [[nodiscard]] virtual Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) = 0;
};

// A function of the handler's shape as a RequestHandler.
class RequestHandlerFunc final : public RequestHandler {
 public:
  using Func = std::function<Status(http::ResponseWriter&, http::Request&, RequestEnv&)>;
  explicit RequestHandlerFunc(Func f) : f_(std::move(f)) {}
  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override { return f_(w, r, env); }

 private:
  Func f_;
};

class FilterChain : public RequestHandler {
 public:
  // Appends a filter; registration happens before serving starts. Inside a
  // NonBlockingScope a filter that may block is not run: the chain returns
  // util::ErrWouldBlock in its place.
  virtual void Add(std::string name, Filter filter, Blocking blocking = Blocking::kMay) = 0;
};

// A chain named name (the debug texts use it) whose terminal handler runs
// after the last filter. terminal must outlive the chain.
std::unique_ptr<FilterChain> NewFilterChain(std::shared_ptr<const zqlog::DebugLogger> debug, std::string name,
                                            RequestHandler& terminal);

}  // namespace halyard::services
