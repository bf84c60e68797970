/*
 * Parses in two steps: a regular expression settles the form and cuts out the digits, then parseId
 * turns them into a number. Both steps can refuse the input, and the caller gets an empty optional
 * either way.
 */
#include "proxy/buffer/message_utils.h"

#include <charconv>

#include <re2/re2.h>

#include "util/fmt.h"

namespace halyard::proxy::buffer {
namespace {

const re2::RE2& taggedRE() {
  // (?s) off: "." stops at a line feed, so a body holding one does not match.
  static const re2::RE2 re("^([0-9A-F]+)#(.*)$");
  return re;
}
const re2::RE2& ackRE() {
  static const re2::RE2 re("^ACK ([0-9A-F]+)$");
  return re;
}
const re2::RE2& contRE() {
  static const re2::RE2 re("^CONTINUE ([0-9A-F]+)$");
  return re;
}

std::optional<uint64_t> parseId(std::string_view hex) {
  uint64_t v = 0;
  // The patterns set no limit on the number of digits, so range is checked here:
  // "10000000000000000" matches but needs 65 bits, and from_chars reports an error.
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parseWith(const re2::RE2& re, std::string_view val) {
  // Points into val rather than copying it, so it is good only while val's text is.
  re2::StringPiece id;
  if (!re2::RE2::FullMatch(re2::StringPiece(val.data(), val.size()), re, &id)) return std::nullopt;
  return parseId(std::string_view(id.data(), id.size()));
}

}  // namespace

std::optional<Tagged> ParseTag(std::string_view val) {
  re2::StringPiece id, data;
  if (!re2::RE2::FullMatch(re2::StringPiece(val.data(), val.size()), taggedRE(), &id, &data)) return std::nullopt;
  auto n = parseId(std::string_view(id.data(), id.size()));
  if (!n) return std::nullopt;
  return Tagged{*n, std::string(data.data(), data.size())};
}

std::optional<uint64_t> ParseACK(std::string_view val) { return parseWith(ackRE(), val); }

std::optional<uint64_t> ParseCONTINUE(std::string_view val) { return parseWith(contRE(), val); }

std::string FormatId(uint64_t id) { return Sprintf("%X", id); }

}  // namespace halyard::proxy::buffer
