/*
 * Checks SplitPlainHead against the Boost.Beast based RequestParser. Heads it accepts are given to
 * both, and the request line, fields, body length and size must agree. Heads outside its narrow
 * form must be refused, even where they are valid HTTP. A new accepted form belongs in the first
 * test's list, where the parser has to confirm it, and a new refused one in the second's.
 */
#include "http/internal/plain_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "http/internal/request_parser.h"

namespace halyard::http::internal {
namespace {

namespace bhttp = boost::beast::http;
using Parser = RequestParser<bhttp::buffer_body, std::allocator<char>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// What the parser made of one text, copied into strings of its own because the parser is gone when
// beastParse returns. ok stays false on an error or an unfinished head, and the other members then
// mean nothing, except used.
struct Parsed {
  bool ok = false;
  std::string method, target;
  unsigned version = 0;
  bool keepAlive = false;
  bool done = false;
  boost::optional<uint64_t> length;
  size_t used = 0;
  Fields fields;
};

Parsed beastParse(std::string_view text) {
  Parsed out;
  Parser p;
  p.header_limit(1 << 20);
  // Without this the parser would refuse a large Content-Length by its default body limit, and the
  // 123456789012345 case could not be compared.
  p.body_limit(boost::none);
  boost::beast::error_code ec;
  // A parser that isn't eager stops after the header, so the count is the head's size even when a
  // body or another request follows in the text.
  out.used = p.put(boost::asio::const_buffer(text.data(), text.size()), ec);
  if (ec || !p.is_header_done()) return out;
  out.ok = true;
  out.method = std::string(p.get().method_string());
  out.target = std::string(p.get().target());
  out.version = p.get().version();
  out.keepAlive = p.keep_alive();
  out.done = p.is_done();
  out.length = p.content_length();
  for (const auto& f : p.get()) out.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// The fields by name, each name's values in order: what the request's
// header is filled with. The parser lists fields of one name together.
Fields byName(Fields f) {
  // Changes ASCII letters only, whatever the locale.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return s;
  };
  // Stability matters: "X-A: 1", "x-a: 3" and "X-A: 4" compare equal and must keep that order,
  // though the split has X-B between them and the parser doesn't. The names keep their case, so a
  // change of spelling would still show up.
  std::stable_sort(f.begin(), f.end(), [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return f;
}

// A head taken as plain must be one the parser takes whole, to the same
// request line, fields and body length, kept alive by HTTP/1.1 alone.
TEST(PlainHeadTest, APlainHeadSplitsAsTheParserReadsIt) {
  const std::string cookie(600, 'c');
  // Beyond common requests these hold edge cases: a method with "!", target and value bytes above
  // 0x7f, empty values, inner spaces, repeated names, and a Content-Length with leading zeros.
  const std::vector<std::string> heads = {
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /__api__/v1/tasks/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nCookie: a=" + cookie +
          "; b=2\r\nX-Hlx-Xsrf: t/+=\r\n\r\n",
      "HEAD / HTTP/1.0\r\nhost: x\r\nAccept: */*\r\n\r\n",
      "M-SEARCH! /%7f\x80\xff?a=b#c HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: 1\r\nHost: x\r\nX-B: 2\r\nx-a: 3\r\nX-A: 4\r\n\r\n",
      "GET / HTTP/1.1\r\nHost:x\r\nX-Empty:\r\nX-Spaces:   v  w   \r\nX-Text: caf\xc3\xa9 \x80\xff\r\n\r\n",
      // What follows the head is the next request's.
      "GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      // or its body.
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "POST /p HTTP/1.0\r\ncontent-length:0\r\nHost: x\r\n\r\n",
      "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length:  007 \r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 123456789012345\r\n\r\n",
  };
  for (const std::string& text : heads) {
    SCOPED_TRACE(text.substr(0, 60));
    PlainHead head;
    ASSERT_TRUE(SplitPlainHead(text, 1 << 20, head));
    const Parsed whole = beastParse(text);
    ASSERT_TRUE(whole.ok);
    // The size runs through the blank line: "GET / HTTP/1.1", "Host: x" and the empty line make 16
    // + 9 + 2 = 27 bytes, whatever comes after them.
    EXPECT_EQ(head.size, whole.used);
    Fields split;
    for (size_t i = 0; i < head.count; i++) split.emplace_back(std::string(head.field(i).name), std::string(head.field(i).value));
    EXPECT_EQ(byName(split), byName(whole.fields));
    EXPECT_EQ(head.method, whole.method);
    EXPECT_EQ(head.target, whole.target);
    EXPECT_EQ(head.version, whole.version);
    // Version is ten times the major number plus the minor, so 11 is HTTP/1.1. Heads with a
    // Connection field aren't plain, which leaves the version alone to decide.
    EXPECT_EQ(head.version == 11, whole.keepAlive);
    // sized tells a Content-Length of 0 from none at all; length is 0 in both cases. A value of
    // "007" gives 7.
    EXPECT_EQ(head.sized, whole.length.has_value());
    EXPECT_EQ(head.length, whole.length.value_or(0));
    // A request without body bytes is complete at its head. With "Content-Length: 3" the parser
    // still waits, even though "abc" is already in the text.
    EXPECT_EQ(whole.done, head.length == 0);
  }
}

// Everything else keeps the parser's own path: the fields it acts on, the
// forms it joins or refuses, and heads not whole or too long.
TEST(PlainHeadTest, HeadsThatAreNotPlainAreLeftToTheParser) {
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  // With Host this makes kMaxPlainFields + 1 fields, one more than allowed.
  for (size_t i = 0; i < kMaxPlainFields; i++) many += "X-F: v\r\n";
  many += "\r\n";
  // The second member is the size limit. Several heads are legal HTTP, such as "Connection: close"
  // or a tab inside a value, so false means not plain rather than malformed. The 16-digit
  // Content-Length is one digit longer than the longest accepted in the test above.
  const std::vector<std::pair<std::string, size_t>> heads = {
      {"GET / HTTP/1.1\r\n\r\n", 1 << 20},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", 1 << 20},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 1 << 20},
      {"GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 1 << 20},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 1 << 20},
      {" / HTTP/1.1\r\nHost: x\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 1 << 20},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 1 << 20},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc", 1 << 20},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", 1 << 20},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", 1 << 20},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1234567890123456\r\n\r\n", 1 << 20},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 1 << 20},
      {"POST / HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.0\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Fold: a\r\n b\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Tab: a\tb\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Ctl: a\x01, b\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Del: a\x7f\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\nX-Lf: a\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-None\r\n\r\n", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\n\rX", 1 << 20},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
      {many, 1 << 20},
  };
  // Only the result is checked: after a refusal nothing is expected of what head holds.
  for (const auto& [text, limit] : heads) {
    SCOPED_TRACE(text.substr(0, 60));
    PlainHead head;
    EXPECT_FALSE(SplitPlainHead(text, limit, head));
  }
  // A control byte at any place of a long line, whichever step of the
  // scan it falls in.
  for (size_t at = 0; at < 200; at++) {
    std::string value(200, 'c');
    // The three bytes take turns: a tab at 0, 0x01 at 1, 0x7f at 2, a tab again at 3. Each place
    // is tried with one of them.
    value[at] = "\t\x01\x7f"[at % 3];
    PlainHead split;
    EXPECT_FALSE(SplitPlainHead("GET / HTTP/1.1\r\nHost: x\r\nCookie: " + value + "\r\n\r\n", 1 << 20, split)) << at;
  }
  // This head is 27 bytes long. The list above refuses it at a limit of 27 and 28 takes it, so a
  // head must be shorter than the limit.
  PlainHead head;
  EXPECT_TRUE(SplitPlainHead("GET / HTTP/1.1\r\nHost: x\r\n\r\n", 28, head));
}

}  // namespace
}  // namespace halyard::http::internal
