// The compression layer of the file services: the body is gzip- or
// deflate-encoded when the client asks for either, "Vary: Accept-Encoding"
// always. Range (206), 304 and 204 answers go out unencoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/request.h"
#include "http/response_writer.h"

namespace halyard::services::common {

// A callable the compression layer calls while it serves, referred to
// rather than copied: an answer on the I/O thread allocates nothing for
// it. The callable must outlive the call it is passed to.
template <class Sig>
class CallbackRef;
template <class R, class... Args>
class CallbackRef<R(Args...)> {
 public:
  CallbackRef() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CallbackRef> && std::is_invocable_r_v<R, const F&, Args...>)
  CallbackRef(const F& f)  // NOLINT: made implicitly from the callable, as a std::function would be
      : obj_(&f), call_([](const void* obj, Args... args) -> R {
          return (*static_cast<const F*>(obj))(std::forward<Args>(args)...);
        }) {}

  explicit operator bool() const { return call_ != nullptr; }
  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  const void* obj_ = nullptr;
  R (*call_)(const void*, Args...) = nullptr;
};

using FileHandler = CallbackRef<void(http::ResponseWriter& w, const http::Request& r)>;

// The body of the file inner sends, already encoded ("gzip" or "deflate")
// as Encode makes it, when length is the whole file's; null otherwise.
using EncodedBody = CallbackRef<std::shared_ptr<const std::string>(std::string_view encoding, int64_t length)>;

// Serves r through inner with the first "gzip" or "deflate" entry of
// Accept-Encoding (quality values are not read), at zlib's default level.
// An Upgrade request, or one naming neither, passes unchanged. The encoding
// stays set when inner removes "Content-Encoding" before it writes (an error
// answer), so the header matches the body; "Content-Length" is dropped.
// Accept-Encoding is removed from r before inner sees it. A whole file that
// inner sends is taken from encoded when it has it, not compressed again.
void ServeCompressed(http::ResponseWriter& w, http::Request& r, FileHandler inner, EncodedBody encoded = {});

// data encoded ("gzip" or "deflate") byte for byte as ServeCompressed
// encodes a file of that content; empty when zlib fails (an encoded stream
// never is).
std::string Encode(std::string_view encoding, std::string_view data);

// Whether the peer address (with its port) is an IPv4 loopback one, whose
// answers are never compressed: the bytes would only cross this host.
bool LocalPeer(std::string_view remoteAddr);

}  // namespace halyard::services::common
