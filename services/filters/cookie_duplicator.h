// Cookie copies for browsers that drop cookies marked SameSite=None: each
// of the server's own cookies is also set as "<name>-legacy" without the
// attribute, and a request carrying only the copy is read as carrying the
// cookie. Active only while Server.SameSite is "None".
#pragma once

#include <memory>

#include "http/request.h"
#include "http/response_writer.h"
#include "services/filter.h"
#include "util/request_sanitizer.h"

namespace halyard::services::filters {

// Wraps a response writer: just before the header goes out (first
// WriteHeader, Write, Flush or file body), every Set-Cookie of one of the
// sanitizer's cookies gets a "-legacy" twin without "; SameSite=None".
// Every other operation is forwarded unchanged. The filter below makes one
// only when it found Server.SameSite "None", so the setting is read once a
// request.
class CookieDuplicatingResponseWriter final : public http::ResponseWriter {
 public:
  CookieDuplicatingResponseWriter(http::ResponseWriter& w, const util::RequestSanitizer& cookies)
      : w_(w), cookies_(cookies) {}

  util::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  io::IOResult Write(std::string_view p) override;
  void Flush() override;
  void HoldUntil(std::chrono::steady_clock::time_point when) override { w_.HoldUntil(when); }
  Wake Requeue() override { return w_.Requeue(); }
  // The connection goes to the handler with no duplication.
  void TakeOver(http::TakeOverHandler handler) override { w_.TakeOver(std::move(handler)); }
  void SendFile(std::shared_ptr<void> keep, int fd, std::vector<http::FilePart> parts) override;
  void SendReader(std::shared_ptr<io::Reader> reader, int64_t length) override;

 private:
  void duplicateCookies();

  http::ResponseWriter& w_;
  const util::RequestSanitizer& cookies_;
  bool headerSent_ = false;
};

// Adds, for each "-legacy" cookie of the sanitizer's set whose plain twin
// the request lacks, a copy under the plain name to the "Cookie" header.
void injectCookie(http::Request& r, const util::RequestSanitizer& cookies);

// The "legacy-cookie" filter: with the live Server.SameSite "None", injects
// the cookies and wraps the writer; otherwise passes the request on as is.
// cookies defaults to the process-wide sanitizer.
Filter NewCookieDuplicator(const util::RequestSanitizer* cookies = nullptr);

}  // namespace halyard::services::filters
