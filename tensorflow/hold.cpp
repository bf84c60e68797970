/*
 * Keeps at most one TensorFlow installation and answers each lookup with it. Add merges the new
 * ones with the held one and keeps the newest. Get and Match ignore their argument and share held,
 * which turns an empty holder into an error, while Latest returns a null pointer then.
 */
#include "tensorflow/hold.h"

namespace halyard::tensorflow {

namespace {

class holdTensorFlow final : public HoldTensorFlow {
 public:
  void Add(const std::vector<versioning::InstallationPtr>& ins) override {
    std::vector<versioning::InstallationPtr> all = ins;
    // The held one competes too, so adding 2.9.1 after 2.11.0 leaves 2.11.0 in place.
    if (installation_) all.push_back(installation_);
    // back() below needs a non-empty vector.
    if (all.empty()) return;
    versioning::InstallationSlice(all).Sort();
    installation_ = all.back();
  }
  std::vector<versioning::InstallationPtr> All() const override {
    if (!installation_) return {};
    return {installation_};
  }
  Result<versioning::InstallationPtr> Get(std::string_view) const override { return held(); }
  versioning::InstallationPtr Latest() const override { return installation_; }
  Result<versioning::InstallationPtr> Match(const versioning::VersionConstraint&) const override { return held(); }
  versioning::Matching Matching() const override { return "nearest"; }

 private:
  Result<versioning::InstallationPtr> held() const {
    if (!installation_) return Unexpected(errors::New("No known TensorFlow installation"));
    return installation_;
  }
  versioning::InstallationPtr installation_;
};

}  // namespace

std::shared_ptr<HoldTensorFlow> NewHoldTensorFlow() { return std::make_shared<holdTensorFlow>(); }

std::shared_ptr<HoldTensorFlow> DisabledHoldTensorFlow() {
  // Built on the first call and shared by later callers; initialising a function-local static is
  // thread-safe.
  static const auto disabled = std::make_shared<versioning::DisabledHolder<HoldTensorFlow>>(
      "Can't get installation because TensorFlow is disabled", "Can't match installation because TensorFlow is disabled");
  return disabled;
}

}  // namespace halyard::tensorflow
