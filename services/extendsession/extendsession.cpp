/*
 * Answers matching requests with a bare 200 from one service object, which is made along with the
 * factory and holds only the frame options.
 */
#include "services/extendsession/extendsession.h"

#include "util/response_headers.h"

namespace halyard::services::extendsession {
namespace {

class service final : public Service {
 public:
  explicit service(std::string frameOptions) : frameOptions_(std::move(frameOptions)) {}
  Status Authorize(http::Request&, RequestEnv&) override { return {}; }
  bool CanHandle(const http::Request& r, const RequestEnv&) override {
    return r.URL.Path.find("/__extendsession__") != std::string::npos;
  }
  Status HandleRequest(http::ResponseWriter& w, http::Request&, RequestEnv&) override {
    // Must come before WriteHeader, which sends the header as it stands.
    util::ConfigureFrameOptions(w.Header(), frameOptions_);
    w.WriteHeader(200);
    return {};
  }

 private:
  std::string frameOptions_;
};

}  // namespace

ServiceFactory NewServiceFactory(std::string frameOptions) {
  // One instance can serve concurrent requests because frameOptions_ is not changed after
  // construction.
  return SharedServiceFactory{std::make_shared<service>(std::move(frameOptions))};
}

}  // namespace halyard::services::extendsession
