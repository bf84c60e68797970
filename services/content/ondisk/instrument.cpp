/*
 * Supplies a ResourceInstrument that records nothing: its visit calls ignore their arguments and
 * return success at once, so code that holds an instrument needs no separate path for when visits
 * are not kept.
 */
#include "services/content/ondisk/instrument.h"

namespace halyard::services::content::ondisk {
namespace {

class noOpInstrument final : public ResourceInstrument {
 public:
  Status Hit(const RequestEnv&, const http::Request&) override { return {}; }
  // blocking is never called, since there is nothing here that could wait.
  Status HitNoWait(const RequestEnv&, const http::Request&, const std::function<void(std::function<void()>)>&) override {
    return {};
  }
  Status XDMHit(const RequestEnv&, const http::Request&) override { return {}; }
  bool Records() const override { return false; }
};

}  // namespace

std::shared_ptr<ResourceInstrument> NewNoOpResourceInstrument() { return std::make_shared<noOpInstrument>(); }

}  // namespace halyard::services::content::ondisk
