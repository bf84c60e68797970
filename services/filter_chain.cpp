/*
 * Runs a request through the registered filters by recursion: run picks the filter at a position
 * and hands it a continuation that calls run for the next position, until the list is used up and
 * the terminal handler answers. A filter that returns without calling its continuation ends the
 * walk, and statuses travel back through the same calls. The filter list is shared by all requests
 * and is not locked, so it must be complete before the first one.
 */
#include <string>
#include <vector>

#include "services/filter.h"
#include "services/internal/filter_chain.h"

namespace halyard::services {
namespace {

struct filterInfo {
  std::string Name;
  Filter Fn;
  Blocking Blocks;
  // Null means the filter is run for every request that reaches it. The test is skipped while
  // debug texts are on, so a filter must still pass on by itself a request its test would reject.
  FilterApplies Applies;
};

class filterChain final : public internal::HintedFilterChain {
 public:
  filterChain(std::shared_ptr<const zqlog::DebugLogger> debug, std::string name, RequestHandler& terminal)
      : debug_(std::move(debug)), name_(std::move(name)), terminal_(terminal) {}

  void Add(std::string name, Filter filter, Blocking blocking) override {
    AddHinted(std::move(name), std::move(filter), blocking, nullptr);
  }
  void AddHinted(std::string name, Filter filter, Blocking blocking, FilterApplies applies) override {
    filters_.push_back({std::move(name), std::move(filter), blocking, applies});
  }

  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    const bool dbg = debug_->Enabled();
    if (dbg) debug_->Debugf("starting %s filter chain for %v", name_, r.URL.String());
    Status st = run(0, dbg, w, r, env);
    if (dbg) debug_->Debugf("done with %s filter chain for %v", name_, r.URL.String());
    return st;
  }

 private:
  // The continuation for position n lives on the stack of the call that
  // runs filter n - 1, so a step costs no allocation. Whether the debug
  // texts are wanted is read once per request, not at every step.
  struct step {
    const filterChain* chain;
    size_t n;
    bool dbg;
    Status operator()(http::ResponseWriter& w, http::Request& r, RequestEnv& env) const {
      return chain->run(n, dbg, w, r, env);
    }
  };

  Status run(size_t n, bool dbg, http::ResponseWriter& w, http::Request& r, RequestEnv& env) const {
    // A filter that cannot act on the request costs a test, not a step.
    if (!dbg) {
      while (n < filters_.size() && filters_[n].Applies && !filters_[n].Applies(r, env)) n++;
    }
    // With three filters where the second does not apply, run(0) calls the first, run(1) moves on
    // to the third, and run(3) ends up here.
    if (n >= filters_.size()) return terminal_.HandleRequest(w, r, env);
    const filterInfo& f = filters_[n];
    // Tested before the filter is called, so a filter that may block has done nothing yet when the
    // request leaves the I/O thread.
    if (f.Blocks == Blocking::kMay && util::InNonBlockingScope()) {
      if (dbg) debug_->Debugf("filter %v may block: %v leaves the I/O thread", f.Name, r.URL.String());
      return Unexpected(util::ErrWouldBlock);
    }
    if (dbg) debug_->Debugf("running filter %v for %v", f.Name, r.URL.String());
    // FilterTarget keeps only a pointer to this local, which stays valid until f.Fn returns.
    step next{this, n + 1, dbg};
    return f.Fn(w, r, env, FilterTarget(next));
  }

  std::shared_ptr<const zqlog::DebugLogger> debug_;
  std::string name_;
  RequestHandler& terminal_;
  std::vector<filterInfo> filters_;
};

}  // namespace

std::unique_ptr<FilterChain> NewFilterChain(std::shared_ptr<const zqlog::DebugLogger> debug, std::string name,
                                            RequestHandler& terminal) {
  return std::make_unique<filterChain>(std::move(debug), std::move(name), terminal);
}

std::unique_ptr<internal::HintedFilterChain> internal::NewHintedFilterChain(
    std::shared_ptr<const zqlog::DebugLogger> debug, std::string name, RequestHandler& terminal) {
  return std::make_unique<filterChain>(std::move(debug), std::move(name), terminal);
}

}  // namespace halyard::services
