// The request parser of the listeners and the framing rules they add to
// Beast's: shared by the connection coroutine and the parser's fuzz target,
// so that both run exactly what outside input meets.
#pragma once

#include <cstddef>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "http/internal/bounded_parser.h"

namespace halyard::http::internal {

// The longest chunk extension accepted: extensions carry nothing the server
// uses, and an unbounded one is only a way to make it buffer.
inline constexpr std::size_t kMaxChunkExtensionBytes = 4096;

template <class Body, class Allocator>
class RequestParser final : public BoundedRequestParser<Body, Allocator> {
 public:
  using BoundedRequestParser<Body, Allocator>::BoundedRequestParser;

 private:
  // In place of the base's chunk-header callback, which is never set here.
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override {
    if (extensions.size() > kMaxChunkExtensionBytes) ec = boost::beast::http::error::bad_chunk_extension;
  }
};

// Whether a parsed head breaks a framing rule Beast leaves to the server:
// an HTTP/1.1 request needs exactly one Host and a request at most one;
// chunked is the only transfer coding (any other is refused rather than
// passed on undecoded).
template <class Fields>
bool BadFraming(const boost::beast::http::request_header<Fields>& head) {
  namespace bhttp = boost::beast::http;
  // One pass over the fields for both rules: a head has a few, and the
  // fields' index costs more to search than they do to walk.
  size_t hosts = 0;
  size_t codings = 0;
  for (const auto& f : head) {
    if (f.name() == bhttp::field::host) {
      if (++hosts > 1) return true;
      continue;
    }
    if (f.name() != bhttp::field::transfer_encoding) continue;
    for (const auto& coding : bhttp::token_list(f.value())) {
      if (++codings > 1 || !boost::beast::iequals(coding, "chunked")) return true;
    }
  }
  return hosts == 0 && head.version() >= 11;
}

}  // namespace halyard::http::internal
