#include "api/bundles/v1/fetch.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "util/fmt.h"
#include "util/outbound_guard.h"
#include "util/url.h"

namespace halyard::api::bundles::v1 {

const Error ErrFetchStatus = errors::New("fetch answered with a status other than 200");

namespace {

constexpr int kMaxRedirects = 10;
// The callback pauses the transfer past this much unread data.
constexpr std::size_t kBufferLimit = 1 << 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One hop's transfer, driven by a multi handle so the body can be read as a
// stream after the head has arrived.
class transfer final : public io::Reader {
 public:
  ~transfer() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (resolve_ != nullptr) curl_slist_free_all(resolve_);
  }

  Status Start(const std::string& url, const std::string& host, int port, const std::vector<std::string>& addrs,
               std::chrono::milliseconds timeout) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Unexpected(errors::New("cannot set up the HTTP client"));
    // The checked addresses are the only ones the name may resolve to.
    std::string pin = Sprintf("%s:%d:", host, port);
    for (std::size_t i = 0; i < addrs.size(); i++) {
      if (i > 0) pin += ",";
      pin += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
    }
    resolve_ = curl_slist_append(nullptr, pin.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy would connect where the check never looked.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &transfer::onData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_multi_add_handle(multi_, easy_);
    // Until the head is complete (or the transfer ends without one).
    while (!headDone_ && !done_) {
      HY_TRY(perform());
      if (!headDone_ && !done_) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    if (done_ && result_ != CURLE_OK) return Unexpected(transportError());
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    if (status_ >= 300 && status_ < 400) {
      // The redirect's target is known once its response has ended; its body
      // is dropped, and a long one ends the fetch.
      std::size_t dropped = 0;
      while (!done_) {
        dropped += buf_.size() - off_;
        buf_.clear();
        off_ = 0;
        if (dropped > kBufferLimit) return Unexpected(errors::New(Sprintf("Get %q: redirect body too long", url)));
        if (paused_) {
          paused_ = false;
          curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
        HY_TRY(perform());
        if (!done_ && buf_.empty() && !paused_) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
      if (result_ != CURLE_OK) return Unexpected(transportError());
    }
    return Ok();
  }

  long HTTPStatus() const { return status_; }
  std::string RedirectURL() const {
    char* u = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &u);
    return u != nullptr ? u : "";
  }

  io::IOResult Read(std::span<char> out) override {
    while (off_ >= buf_.size()) {
      buf_.clear();
      off_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      if (done_) {
        if (result_ != CURLE_OK) return {0, transportError()};
        return {0, io::ErrEOF};
      }
      if (auto s = perform(); !s) return {0, s.error()};
      if (buf_.size() <= off_ && !done_ && !paused_) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    const std::size_t n = std::min(out.size(), buf_.size() - off_);
    std::memcpy(out.data(), buf_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  Status perform() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return Unexpected(errors::New("HTTP client failure"));
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    return Ok();
  }

  Error transportError() const {
    const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_);
    return errors::New(Sprintf("Get %q: %s", currentURL(), detail));
  }
  std::string currentURL() const {
    char* u = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &u);
    return u != nullptr ? u : "";
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<transfer*>(self);
    const std::size_t len = size * n;
    // Interim 1xx heads are followed by the real one.
    if (len == 2 && data[0] == '\r' && data[1] == '\n') {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t->headDone_ = true;
    }
    return len;
  }
  static std::size_t onData(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<transfer*>(self);
    t->headDone_ = true;
    if (t->buf_.size() - t->off_ >= kBufferLimit) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(data, size * n);
    return size * n;
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string buf_;
  std::size_t off_ = 0;
  bool headDone_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
};

}  // namespace

Result<std::unique_ptr<io::Reader>> FetchURL(const std::string& url, std::chrono::milliseconds timeout) {
  globalInit();
  std::string next = url;
  for (int hop = 0;; hop++) {
    HY_TRY_ASSIGN(util::URL u, util::ParseURL(next));
    if (u.Scheme != "http" && u.Scheme != "https") {
      return Unexpected(errors::New(Sprintf("Get %q: unsupported protocol scheme %q", next, u.Scheme)));
    }
    const std::string host = u.Hostname();
    const std::string portText = u.Port();
    const int port = !portText.empty() ? std::atoi(portText.c_str()) : (u.Scheme == "https" ? 443 : 80);
    HY_TRY_ASSIGN(auto addrs, util::CheckOutboundHost(host));
    auto t = std::make_unique<transfer>();
    HY_TRY(t->Start(next, host, port, addrs, timeout));
    const long status = t->HTTPStatus();
    if (status >= 300 && status < 400 && !t->RedirectURL().empty()) {
      if (hop + 1 >= kMaxRedirects) return Unexpected(errors::New(Sprintf("Get %q: stopped after 10 redirects", url)));
      next = t->RedirectURL();
      continue;
    }
    if (status != 200) return Unexpected(errors::Wrap(Sprintf("status %d", status), ErrFetchStatus));
    return std::unique_ptr<io::Reader>(std::move(t));
  }
}

}  // namespace halyard::api::bundles::v1
