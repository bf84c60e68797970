#include "api/bundles/v1/fetch.h"

#include "httpclient/httpclient.h"
#include "util/fmt.h"

namespace halyard::api::bundles::v1 {

const Error ErrFetchStatus = errors::New("fetch answered with a status other than 200");

namespace {

constexpr int kMaxRedirects = 10;

// The body of a response, which it keeps open.
class bodyReader final : public io::Reader {
 public:
  explicit bodyReader(std::unique_ptr<httpclient::Response> r) : r_(std::move(r)) {}
  ~bodyReader() override { r_->Close(); }
  io::IOResult Read(std::span<char> out) override { return r_->Body().Read(out); }

 private:
  std::unique_ptr<httpclient::Response> r_;
};

}  // namespace

Result<std::unique_ptr<io::Reader>> FetchURL(const std::string& url, std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.URL = url;
  req.Timeout = timeout;
  req.MaxRedirects = kMaxRedirects;
  // Every hop's host is checked, and the connection goes only to the
  // addresses the check resolved.
  req.CheckOutbound = true;
  HY_TRY_ASSIGN(std::unique_ptr<httpclient::Response> r, httpclient::Do(std::move(req)));
  if (r->Status != 200) {
    const int status = r->Status;
    r->Close();
    return Unexpected(errors::Wrap(Sprintf("status %d", status), ErrFetchStatus));
  }
  return std::unique_ptr<io::Reader>(std::make_unique<bodyReader>(std::move(r)));
}

}  // namespace halyard::api::bundles::v1
