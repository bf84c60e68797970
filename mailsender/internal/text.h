// Header texts of the mail message: RFC 2047 encoded words, name-addr
// values, folding, and the header block parser of the parsed form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mailsender/message.h"
#include "util/errors.h"

namespace halyard::mailsender::internal {

// The value itself when it is printable ASCII (or holds a line break, which
// composing then refuses), otherwise Q-encoded UTF-8 words.
std::string EncodeHeaderValue(std::string_view value);
// RFC 2047 words of s in UTF-8, 'q' or 'b', each at most 75 characters,
// separated by blanks.
std::string EncodeWords(std::string_view s, char encoding);
// The display name quoted (or encoded when outside printable ASCII), a
// blank and the address in angle brackets.
std::string FormatNameAddr(std::string_view name, std::string_view address);
// "Name: value" CR LF, folded before white space so that no line passes 78
// characters where a blank allows it.
std::string FoldHeaderLine(std::string_view name, std::string_view value);
// Go's canonical header key: "content-type" -> "Content-Type"; a name with
// characters outside the token set is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);
// Header fields up to the first empty line (continuation lines unfolded,
// names canonical), the rest as the body.
[[nodiscard]] Result<ParsedMessage> ParseMessage(std::string_view text);
// The bare addresses of an RFC 5322 address list (groups flattened).
[[nodiscard]] Result<std::vector<std::string>> ParseAddressList(const std::string& text);

}  // namespace halyard::mailsender::internal
