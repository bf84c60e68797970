// Fuzz target for the listeners' request parser and chunked decoder, and
// the proxy's parser of worker answers: arbitrary bytes, fed in pieces as a
// socket would deliver them, must give a message, a refusal or a need for
// more, never a crash, an exception or a body larger than its input. The
// first byte chooses the piece size, the side (0x80: a worker's answer) and
// whether the rest is a whole message or a chunked body behind a fixed
// head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include "http/internal/request_parser.h"

namespace bhttp = boost::beast::http;

namespace {

// As the listener sets it up: the head bound, no body bound.
constexpr size_t kHeadLimit = 1 << 20;
constexpr std::string_view kChunkedHead = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kChunkedAnswerHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

template <class Parser>
void parse(std::string_view input, size_t piece) {
  Parser p;
  p.header_limit(kHeadLimit);
  p.body_limit(boost::none);
  std::string pending;
  std::string body;
  char window[512];
  [[maybe_unused]] bool framingChecked = false;
  for (size_t at = 0; at < input.size() && !p.is_done();) {
    const size_t n = std::min(piece, input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
    for (;;) {
      // As the listener and the proxy do it.
      if (p.is_header_done() && p.chunked() && pending.size() < halyard::http::internal::kMinChunkedInput) break;
      p.get().body().data = window;
      p.get().body().size = sizeof window;
      p.get().body().more = true;
      boost::beast::error_code ec;
      const size_t used = p.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      body.append(window, sizeof window - p.get().body().size);
      if constexpr (Parser::is_request::value) {
        if (p.is_header_done() && !framingChecked) {
          framingChecked = true;
          (void)halyard::http::internal::BadFraming(p.get().base());
        }
      }
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more) break;
      if (ec || p.is_done()) return;
      if (used == 0 || pending.empty()) break;
    }
    // What a body can never be: longer than the bytes it came in.
    if (body.size() > input.size()) std::abort();
  }
  if (body.size() > input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // 1 to 64 bytes a piece, or everything at once.
  const size_t piece = (mode & 0x3f) == 0x3f ? rest.size() + 1 : (mode & 0x3f) + 1;
  using Request = halyard::http::internal::RequestParser<bhttp::buffer_body, std::allocator<char>>;
  using Answer = halyard::http::internal::BoundedResponseParser<bhttp::buffer_body, std::allocator<char>>;
  try {
    if (mode & 0x80) {
      parse<Answer>((mode & 0x40) ? std::string(kChunkedAnswerHead) + std::string(rest) : std::string(rest), piece);
    } else if (mode & 0x40) {
      parse<Request>(std::string(kChunkedHead) + std::string(rest), piece);
    } else {
      parse<Request>(rest, piece);
    }
  } catch (...) {
    // Outside input must never raise: the listener would end.
    std::abort();
  }
  return 0;
}
