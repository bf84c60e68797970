/*
 * Runs HTTP requests on libcurl and returns each response once its head is in, leaving the body to
 * be pulled on demand. Do checks the scheme and, if asked, the host of each hop, starts a transfer
 * for it, and either returns that transfer as the Response or goes on to the redirect target. A
 * transfer has no thread of its own: curl advances only inside Start and Read, where its callbacks
 * fill the header set and the body buffer. The context's end reaches a waiting transfer through
 * the waker they share. ReadAll and JSONStream work on an io::Reader, such as a response's body.
 */
#include "httpclient/httpclient.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "httpclient/internal/curl_options.h"
#include "util/fmt.h"
#include "util/outbound_guard.h"
#include "util/url.h"

namespace halyard::httpclient {

// Do and Read return these wrapped in a longer text, so callers must test with errors::Is and not
// compare messages.
const Error ErrResponseTooLarge = errors::New("response body too large");
const Error ErrResponseHeaderTimeout = errors::New("timeout awaiting response headers");
// Do wraps this with a text naming the limit in force, which may be lower than 10.
const Error ErrTooManyRedirects = errors::New("stopped after 10 redirects");
const Error ErrPermanent = errors::New("request cannot succeed");

namespace internal {

// Expects a new handle. curl copies string options, so req and url need to live only for this
// call. A caller may override an option afterwards, as the websocket does with the HTTP version.
// The connect limit is one budget for two phases: the defaults give 30000 + 10000 = 40000 ms, and
// a slow TCP connect may use more than 30000 of them.
void ApplyConnectionOptions(CURL* easy, const Request& req, const std::string& url) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to Do, so that each hop passes its scheme and outbound checks; curl
  // following them by itself would skip those.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Proxies named by the environment are never used.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Together with the next option this gives each transfer a connection of its own: none is taken
  // from a cache and none is left behind.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  // HTTP/2 is offered only over TLS; a plain http URL stays on HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // curl's connect phase ends with the TLS handshake.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((req.ConnectTimeout + req.TLSHandshakeTimeout).count()));
  if (req.Timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout->count()));
  if (!req.UnixSocket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, req.UnixSocket.c_str());
  if (!req.TLS.CAFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.TLS.CAFile.c_str());
  if (!req.TLS.ExtraCAPEM.empty()) {
    curl_blob blob{const_cast<char*>(req.TLS.ExtraCAPEM.data()), req.TLS.ExtraCAPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!req.TLS.CertFile.empty()) curl_easy_setopt(easy, CURLOPT_SSLCERT, req.TLS.CertFile.c_str());
  if (!req.TLS.KeyFile.empty()) curl_easy_setopt(easy, CURLOPT_SSLKEY, req.TLS.KeyFile.c_str());
  if (!req.TLS.CAPEM.empty()) {
    // Only these roots: neither the system's file nor its directory.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    // CURL_BLOB_COPY makes curl take its own copy, so neither this local struct nor the PEM text
    // has to outlive the call.
    curl_blob blob{const_cast<char*>(req.TLS.CAPEM.data()), req.TLS.CAPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!req.TLS.CertPEM.empty()) {
    curl_blob blob{const_cast<char*>(req.TLS.CertPEM.data()), req.TLS.CertPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!req.TLS.KeyPEM.empty()) {
    curl_blob blob{const_cast<char*>(req.TLS.KeyPEM.data()), req.TLS.KeyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

}  // namespace internal

namespace {

constexpr int kRedirectLimit = 10;
// The write callback pauses the transfer past this much unread data.
constexpr size_t kBufferLimit = 1 << 20;
// How long one wait on the connection lasts before the clocks are looked at.
constexpr int kPollMillis = 50;

void globalInit() {
  // curl's global setup must happen once before its other calls, even when several threads send
  // their first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets the context's end wake a transfer that is waiting in curl_multi_poll;
// the transfer detaches before it frees the handle.
struct waker {
  // Held during the wakeup call too, so release cannot free the multi handle halfway through it.
  std::mutex m;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(m);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// The operation in failure texts, as Go's client names it: "Get", "Post".
std::string opName(std::string_view method) {
  std::string op(method);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  // Starting at 1 keeps the first letter and leaves an empty method alone.
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Picks the failures that transportError marks with ErrPermanent. Codes not listed, such as a
// timeout or a refused connection, stay unmarked because another try may succeed.
bool permanent(CURLcode c) {
  switch (c) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return true;
    default:
      return false;
  }
}

// One request on one connection, which is both the Response and its own body reader, so the reader
// lives only as long as the Response. curl holds pointers to this object and its members, so it
// must stay at one address from Start on; Do creates it on the heap for that.
class transfer final : public Response, public io::Reader {
 public:
  ~transfer() override { release(); }

  // Sends the request and drives curl until a final head is in or the transfer has ended. An error
  // return may leave the handles half set up, which release copes with.
  halyard::Status Start(const Request& req, const std::string& url, const std::vector<std::string>& pinned) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Unexpected(errors::New("cannot set up the HTTP client"));
    ctx_ = req.Ctx;
    method_ = req.Method;
    url_ = url;
    maxBytes_ = req.MaxResponseBytes;
    waker_ = std::make_shared<waker>();
    // Set before the callback is registered; otherwise a context ending right then would find no
    // handle to wake. The callback shares ownership of the waker, which may therefore outlive the
    // transfer.
    waker_->multi = multi_;
    onDone_ = ctx_.OnDone([w = waker_] { w->wake(); });
    // An already ended context fails here, before anything is sent.
    if (ctx_.Done()) return Unexpected(*ctx_.Err());

    if (!pinned.empty()) {
      auto u = util::ParseURL(url);
      if (!u) return Unexpected(u.error());
      const std::string portText = u->Port();
      const int port = !portText.empty() ? std::atoi(portText.c_str()) : (u->Scheme == "https" ? 443 : 80);
      // curl uses this entry in place of a DNS lookup and so connects only to the pinned
      // addresses. An https URL without a port and with addresses A and B gives "host:443:A,B"; an
      // address with a colon in it is IPv6 and goes in brackets.
      std::string pin = Sprintf("%s:%d:", u->Hostname(), port);
      for (size_t i = 0; i < pinned.size(); i++) {
        if (i > 0) pin += ",";
        pin += pinned[i].find(':') != std::string::npos ? "[" + pinned[i] + "]" : pinned[i];
      }
      resolve_ = curl_slist_append(nullptr, pin.c_str());
      curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
    }
    internal::ApplyConnectionOptions(easy_, req, url);
    if (req.Method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    // POST and PUT come here even with an empty body, so that they go out with a length of zero.
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
      // curl keeps only the pointer passed as POSTFIELDS, so the bytes live in a member that must
      // not change during the transfer. The size is passed as well because a body may contain zero
      // bytes.
      body_ = req.Body;
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      // POSTFIELDS switches the handle to POST, so another method such as PUT has to be named
      // again.
      if (req.Method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    for (const auto& [name, values] : req.Headers) {
      for (const std::string& v : values) headers_ = curl_slist_append(headers_, (name + ": " + v).c_str());
    }
    // curl adds no Accept of its own this way, and no Expect for small bodies.
    headers_ = curl_slist_append(headers_, "Accept:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &transfer::onData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_multi_add_handle(multi_, easy_);

    // The head's limit runs from the moment the request goes out, which
    // curl marks with its pre-transfer time; connecting has limits of its own.
    std::optional<std::chrono::steady_clock::time_point> headLimit;
    while (!headDone_ && !done_) {
      if (ctx_.Done()) return Unexpected(*ctx_.Err());
      if (!headLimit) {
        curl_off_t pre = 0;
        if (curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
          headLimit = std::chrono::steady_clock::now() + req.ResponseHeaderTimeout;
        }
      }
      // Looked at once per turn of the loop, so the timeout can be noticed about one 50 ms wait
      // late.
      if (headLimit && std::chrono::steady_clock::now() >= *headLimit) {
        return Unexpected(errors::Wrap(Sprintf("%s %q: timeout awaiting response headers", opName(method_), url_),
                                       ErrResponseHeaderTimeout));
      }
      HY_TRY(perform());
      // Skipped when perform has just brought the head, which would otherwise sit through a
      // needless wait.
      if (!headDone_ && !done_) curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
    // Only a failure before the head is reported here. When the head came and the transfer failed
    // after it, Read hands out the buffered bytes first and then the error.
    if (done_ && result_ != CURLE_OK && !headDone_) return Unexpected(transportError());
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    Status = static_cast<int>(status_);
    // A copy: later header lines, such as trailers after a chunked body, go to pending_ and leave
    // Headers as they are.
    Headers = pending_;
    return Ok();
  }

  // The Location of this response resolved against its URL. curl's own
  // redirect URL is known only once the whole transfer has ended, which a
  // server that keeps its connection after the head has not done yet.
  std::string RedirectURL() const {
    const std::string location = Headers.Get("Location");
    // With an empty result, for a missing or unparsable Location, Do returns the redirect itself
    // as the response.
    if (location.empty()) return "";
    auto base = util::ParseURL(url_);
    auto ref = util::ParseURL(location);
    if (!base || !ref) return "";
    return base->ResolveReference(*ref).String();
  }

  io::Reader& Body() override { return *this; }
  void Close() override {
    closed_ = true;
    release();
  }

  // Returns buffered bytes when there are some, and otherwise drives curl until data arrives or
  // the transfer ends. A transfer error therefore shows only after the bytes received before it,
  // and a call may return fewer bytes than out has room for.
  io::IOResult Read(std::span<char> out) override {
    if (closed_) return {0, io::ErrClosed};
    while (off_ >= buf_.size()) {
      buf_.clear();
      off_ = 0;
      if (ctx_.Done()) return {0, *ctx_.Err()};
      if (tooLarge_) return {0, errors::Wrap(Sprintf("%s %q: response body too large", opName(method_), url_),
                                             ErrResponseTooLarge)};
      if (paused_) {
        // curl may call onData from within curl_easy_pause, so the flag is cleared before that
        // call, and the loop starts over to look at the buffer before it waits.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      if (done_) {
        if (result_ != CURLE_OK) return {0, transportError()};
        return {0, io::ErrEOF};
      }
      if (auto s = perform(); !s) return {0, s.error()};
      // Waits only when perform brought neither data nor the end nor a pause; the waker cuts the
      // wait short.
      if (buf_.size() <= off_ && !done_ && !paused_) curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
    const size_t n = std::min(out.size(), buf_.size() - off_);
    std::memcpy(out.data(), buf_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  // Runs from both Close and the destructor, hence the null checks and resets. The waker is
  // detached first, under its lock, so a context ending now either finishes its wakeup while the
  // multi handle lives or finds null. The easy handle leaves the multi handle before both are
  // freed, and the lists go last because the easy handle refers to them.
  void release() {
    if (waker_) {
      ctx_.RemoveOnDone(onDone_);
      std::lock_guard lock(waker_->m);
      waker_->multi = nullptr;
    }
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (resolve_ != nullptr) curl_slist_free_all(resolve_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    easy_ = nullptr;
    multi_ = nullptr;
    resolve_ = nullptr;
    headers_ = nullptr;
  }

  // Lets curl do what it can without blocking, which is when onHeader and onData run. Only one
  // easy handle is attached, so a DONE message is about this transfer.
  halyard::Status perform() {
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
    if (tooLarge_) return errors::Wrap(Sprintf("%s %q: response body too large", opName(method_), url_), ErrResponseTooLarge);
    // curl fills errbuf_ for many failures but not for all, so the code's general text stands in
    // when it is empty.
    const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_);
    Error e = errors::New(Sprintf("%s %q: %s", opName(method_), url_, detail));
    return permanent(result_) ? Errorf("%w: %w", e, ErrPermanent) : e;
  }

  // curl passes one header line per call, line end included; returning anything but len would
  // abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<transfer*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->pending_ = util::Header();  // a new head (after an interim 1xx or a hop)
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      // An interim head such as 103 ends with a blank line too, but Start has to go on waiting for
      // the final one.
      if (code >= 200) t->headDone_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view v = util::TrimASCIISpace(line.substr(colon + 1));
      t->pending_.Add(util::TrimASCIISpace(line.substr(0, colon)), std::string(v));
    }
    return len;
  }
  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<transfer*>(self);
    t->headDone_ = true;
    const size_t len = size * n;
    // A chunk that would cross the limit is refused whole: with a limit of 10, 8 bytes received
    // and 3 arriving, 11 > 10, and the reader gets the 8 bytes before the error.
    if (t->maxBytes_ && t->received_ + static_cast<int64_t>(len) > *t->maxBytes_) {
      t->tooLarge_ = true;
      return 0;  // aborts the transfer
    }
    // Tested before the append, so unread data may pass 1 MiB by less than one chunk: with 1048575
    // bytes waiting, a further chunk is still taken.
    if (t->buf_.size() - t->off_ >= kBufferLimit) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Counted only when accepted. curl delivers a paused chunk again, and counting it at the pause
    // would charge it twice.
    t->received_ += static_cast<int64_t>(len);
    t->buf_.append(data, len);
    return len;
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* resolve_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Context ctx_;
  std::shared_ptr<waker> waker_;
  uint64_t onDone_ = 0;
  std::string method_, url_, body_;
  util::Header pending_;
  std::string buf_;
  // Start of the unread part of buf_; nothing is waiting when it equals the size.
  size_t off_ = 0;
  std::optional<int64_t> maxBytes_;
  int64_t received_ = 0;
  bool headDone_ = false;
  bool done_ = false;
  bool paused_ = false;
  bool closed_ = false;
  bool tooLarge_ = false;
  // Meaningful only once done_ is set.
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
};

}  // namespace

Result<std::unique_ptr<Response>> Do(Request req) {
  globalInit();
  // A request for 25 hops gets 10. With 2, up to three requests go out: at the third answer hop is
  // 2, and since 2 + 1 > 2 another redirect fails.
  const int hops = std::min(req.MaxRedirects, kRedirectLimit);
  std::string next = req.URL;
  for (int hop = 0;; hop++) {
    HY_TRY_ASSIGN(util::URL u, util::ParseURL(next));
    if (u.Scheme != "http" && u.Scheme != "https") {
      return Unexpected(Errorf("%w: %w", errors::New(Sprintf("%s %q: unsupported protocol scheme %q", opName(req.Method), next,
                                                             u.Scheme)),
                               ErrPermanent));
    }
    std::vector<std::string> pinned;
    // Repeated for each hop, because a host that passed may redirect to one that does not. Start
    // gets the addresses found here, so no second lookup can bring others.
    if (req.CheckOutbound) {
      HY_TRY_ASSIGN(pinned, util::CheckOutboundHost(u.Hostname()));
    }
    auto t = std::make_unique<transfer>();
    HY_TRY(t->Start(req, next, pinned));
    if (hops == 0 || t->Status < 300 || t->Status >= 400 || t->RedirectURL().empty()) {
      return std::unique_ptr<Response>(std::move(t));
    }
    if (hop + 1 > hops) {
      return Unexpected(errors::Wrap(Sprintf("%s %q: stopped after %d redirects", opName(req.Method), req.URL, hops),
                                     ErrTooManyRedirects));
    }
    // Taken before this turn ends, when t is destroyed and its connection closed with the body
    // unread.
    next = t->RedirectURL();
    // A 303, and a 301 or 302 after a POST, is followed with a bodiless GET.
    if (t->Status == 303 || ((t->Status == 301 || t->Status == 302) && req.Method == "POST")) {
      // Changes req itself, so later hops stay with GET. A 307 or 308 keeps the method and body.
      req.Method = "GET";
      req.Body.clear();
    }
  }
}

// Reaching the limit is no error, so the result alone does not tell a cut body from one that ended
// there. A limit of 20000 asks for at most 16384 bytes, then for what is left of the 20000. Any
// error but the end of the stream drops the text read so far.
Result<std::string> ReadAll(io::Reader& r, std::optional<size_t> limit) {
  std::string out;
  char chunk[16384];
  while (!limit || out.size() < *limit) {
    size_t want = sizeof chunk;
    if (limit) want = std::min(want, *limit - out.size());
    io::IOResult res = r.Read(std::span<char>(chunk, want));
    out.append(chunk, res.n);
    if (res.err) {
      if (errors::Is(*res.err, io::ErrEOF)) break;
      return Unexpected(*res.err);
    }
  }
  return out;
}

// Gives back the pushed byte first and refills the buffer only when it is used up. Bytes that
// arrive with an error are used first, so the reader has to report that error again on its next
// call.
Result<char> JSONStream::get() {
  if (pushed_) {
    char c = *pushed_;
    pushed_.reset();
    return c;
  }
  while (off_ >= buf_.size()) {
    buf_.resize(8192);
    off_ = 0;
    io::IOResult res = r_.Read(std::span<char>(buf_.data(), buf_.size()));
    buf_.resize(res.n);
    if (res.n > 0) break;
    if (res.err) return Unexpected(*res.err);
  }
  return buf_[off_++];
}

// Finds where a value ends without checking its grammar. Braces and brackets share one depth
// count, so "[}" also passes as a value and is left to the parser.
Result<std::string> JSONStream::Next() {
  char c = 0;
  for (;;) {
    HY_TRY_ASSIGN(c, get());
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
  }
  std::string out(1, c);
  auto unexpectedEOF = [](const Error& e) {
    return errors::Is(e, io::ErrEOF) ? errors::New("unexpected EOF") : e;
  };
  if (c == '{' || c == '[' || c == '"') {
    // A string starts at depth 0 with inString set, so the same loop ends at its closing quote. In
    // {"b":"}{"} the inner braces do not count, and depth returns to 0 only at the last byte.
    int depth = c == '"' ? 0 : 1;
    bool inString = c == '"';
    bool escaped = false;
    while (depth > 0 || inString) {
      auto next = get();
      if (!next) return Unexpected(unexpectedEOF(next.error()));
      c = *next;
      out.push_back(c);
      if (inString) {
        // Covers just the one byte after a backslash: in "x\\" the second backslash is used up by
        // the first, so the quote after it closes the string.
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        depth--;
      }
    }
    return out;
  }
  // A number or a literal runs to the next whitespace or structural byte.
  for (;;) {
    auto next = get();
    if (!next) {
      // The stream's end properly ends a number or literal; the next call then meets the end
      // itself.
      if (errors::Is(next.error(), io::ErrEOF)) return out;
      return Unexpected(next.error());
    }
    c = *next;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '[' || c == '"') {
      // This byte may open the next value, as the brace in 3{ does, so get hands it out again. One
      // slot is enough, since it is emptied before Next can fill it again.
      pushed_ = c;
      return out;
    }
    out.push_back(c);
  }
}

}  // namespace halyard::httpclient
