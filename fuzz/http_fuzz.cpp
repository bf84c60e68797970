// Fuzz target for the listeners' request parser and chunked decoder, and
// the proxy's parser of worker answers: arbitrary bytes, fed in pieces as a
// socket would deliver them, must give a message, a refusal or a need for
// more, never a crash, an exception or a body larger than its input. The
// first byte chooses the piece size, the side (0x80: a worker's answer) and
// whether the rest is a whole message or a chunked body behind a fixed
// head. A head the listener splits without the parser (a plain one) must be
// one the parser reads whole, to the same request line and fields, with no
// body and kept alive by HTTP/1.1 alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include "http/internal/plain_head.h"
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

void checkPlainSplit(std::string_view input) {
  halyard::http::internal::PlainHead head;
  if (!halyard::http::internal::SplitPlainHead(input, kHeadLimit, head)) return;
  halyard::http::internal::RequestParser<bhttp::buffer_body, std::allocator<char>> p;
  p.header_limit(kHeadLimit);
  p.body_limit(boost::none);
  boost::beast::error_code ec;
  const size_t used = p.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !p.is_header_done() || used != head.size || halyard::http::internal::BadFraming(p.get().base())) std::abort();
  if (p.content_length().has_value() != head.sized || p.content_length().value_or(0) != head.length ||
      p.is_done() != (head.length == 0)) {
    std::abort();
  }
  if (p.keep_alive() != (head.version == 11) || p.get().method_string() != head.method ||
      p.get().target() != head.target || p.get().version() != head.version) {
    std::abort();
  }
  // The parser keeps fields of one name together; the header they fill
  // keeps each name's values in order, as both lists do.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  auto byName = [](Fields f) {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      return s;
    };
    std::stable_sort(f.begin(), f.end(), [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
    return f;
  };
  Fields parsed;
  Fields split;
  for (const auto& f : p.get()) parsed.emplace_back(std::string(f.name_string()), std::string(f.value()));
  for (size_t i = 0; i < head.count; i++) split.emplace_back(std::string(head.field(i).name), std::string(head.field(i).value));
  if (byName(parsed) != byName(split)) std::abort();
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
      checkPlainSplit(rest);
    }
  } catch (...) {
    // Outside input must never raise: the listener would end.
    std::abort();
  }
  return 0;
}
