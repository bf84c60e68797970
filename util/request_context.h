// The cancellable context of one request after another, on a connection:
// what WithCancelHandle(Context::Background()) gives, but its link and
// state are made once and serve the next request again once nothing holds
// the last request's context or handle any more; else they are made anew.
#pragma once

#include <memory>
#include <utility>

#include "util/context.h"

namespace halyard {

class RequestCancelContexts {
 public:
  // A new context, not done, without a deadline or values, and its handle.
  // Call the handle and let both go as the request ends. For one thread at a
  // time.
  std::pair<Context, CancelHandle> Next();

 private:
  std::shared_ptr<internal::ContextNode> node_;
  std::shared_ptr<internal::CancelState> cs_;
};

}  // namespace halyard
