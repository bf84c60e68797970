// Beast's message parser with a bound on each header and trailer field,
// which keeps the head's fields only.
// Beast keeps a field's name and value lengths in 16 bits and throws
// std::length_error from inside a read when one is longer; this parser
// refuses such a field with error::header_limit first, so outside input
// never raises. Used by the listeners and the proxy, in place of
// request_parser and response_parser.
#pragma once

#include <cstddef>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace halyard::http::internal {

// The longest field name or value Beast can store.
inline constexpr std::size_t kMaxFieldBytes = 65535 - 2;

// Beast asserts, where assertions are on (the sanitizer build), that the
// input after a last-chunk line it has seen holds at least five bytes, so a
// body "0\r\n\r\n" sent a byte at a time would abort the process there. A
// chunked body, a client's or a worker's, is offered to the parser only with
// this many bytes, which an unfinished chunked body always has still to come.
inline constexpr std::size_t kMinChunkedInput = 5;

template <bool isRequest, class Body, class Allocator>
class BoundedParser : public boost::beast::http::parser<isRequest, Body, Allocator> {
  using Base = boost::beast::http::parser<isRequest, Body, Allocator>;

 public:
  using Base::Base;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    // Trailer fields are checked and dropped: a head read again after the
    // body (a handler's run on the pool) must not hold them, nor a proxy
    // forward them as fields of the head.
    if (this->is_header_done()) return;
    this->get().insert(name, nameString, value);
  }
};

template <class Body, class Allocator>
using BoundedRequestParser = BoundedParser<true, Body, Allocator>;
template <class Body, class Allocator>
using BoundedResponseParser = BoundedParser<false, Body, Allocator>;

}  // namespace halyard::http::internal
