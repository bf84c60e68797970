/*
 * Checks that the environment holds a model server and logs its path and version; with none, Build
 * returns its error before logging.
 */
#include "builders/tensorflow/builder.h"

namespace halyard::builders::tensorflow {

namespace {

class defaultBuilder final : public Builder {
 public:
  Status Build(JobLog lgr, const cruntime::CompatibleEnvironment& compatible, const BuildMetadata&,
               store::BundleRecord, const manifest::Manifest&, bool, const std::vector<std::string>&) override {
    // Must stay ahead of the log call, which dereferences the pointer.
    if (compatible.TensorFlow == nullptr) return Unexpected(errors::New("Unexpected; require compatible TensorFlow"));
    lgr->Infof("Bundle using %s which has version %s", compatible.TensorFlow->Executable(),
               compatible.TensorFlow->Version().String());
    return {};
  }
  bool Buildable(const Requirements& req) const override { return AcceptsTensorFlow(req); }
};

}  // namespace

std::shared_ptr<Builder> NewBuilder() {
  // The builder has no state, so one instance can serve all callers, and C++ initialises a local
  // static once even under concurrent first calls.
  static const auto shared = std::make_shared<defaultBuilder>();
  return shared;
}

}  // namespace halyard::builders::tensorflow
