// The wire grammar inside every message of a reconnecting SockJS session:
// "ID#body" for numbered messages, "ACK ID" and "CONTINUE ID", ids in
// upper-case hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyard::proxy::buffer {

struct Tagged {
  uint64_t Id = 0;
  std::string Data;
};

// The id and body of "ID#body"; none for any other form (a body holding a
// line feed, lower-case digits, an id past 64 bits).
std::optional<Tagged> ParseTag(std::string_view val);
// The id of "ACK ID"; none otherwise.
std::optional<uint64_t> ParseACK(std::string_view val);
// The id of "CONTINUE ID"; none otherwise.
std::optional<uint64_t> ParseCONTINUE(std::string_view val);
// An id as the grammar writes it: upper-case hexadecimal, no leading zeros.
std::string FormatId(uint64_t id);

}  // namespace halyard::proxy::buffer
