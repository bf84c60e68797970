// The front handler's filter chain: a FilterChain whose filters may carry a
// hint of the requests they can act on (services/handler.h).
#pragma once

#include <memory>
#include <string>

#include "services/filter.h"
#include "services/handler.h"

namespace halyard::services::internal {

class HintedFilterChain : public FilterChain {
 public:
  // Add with the filter's hint; null: every request.
  virtual void AddHinted(std::string name, Filter filter, Blocking blocking, FilterApplies applies) = 0;
};

// As NewFilterChain.
std::unique_ptr<HintedFilterChain> NewHintedFilterChain(std::shared_ptr<const zqlog::DebugLogger> debug,
                                                        std::string name, RequestHandler& terminal);

}  // namespace halyard::services::internal
