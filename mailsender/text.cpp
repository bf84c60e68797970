#include "mailsender/internal/text.h"

#include "util/encoding.h"
#include "util/fmt.h"
#include "util/http_header.h"
#include "util/text_helpers.h"
#include "util/utf8.h"

namespace halyard::mailsender::internal {
namespace {

constexpr std::string_view kWordStart = "=?UTF-8?";
// RFC 2047 limits an encoded word to 75 characters, "=?UTF-8?q?" and "?="
// included.
constexpr size_t kMaxWordContent = 75 - 10 - 2;
constexpr size_t kMaxLine = 78;

bool isPrintableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' && c != '\t') || c > '~') return false;
  }
  return true;
}

void appendQ(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    if (b == ' ') {
      out += '_';
    } else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += hex[b >> 4];
      out += hex[b & 0x0f];
    }
  }
}

}  // namespace

std::string EncodeWords(std::string_view s, char encoding) {
  std::string out(kWordStart);
  out += encoding;
  out += '?';
  if (encoding == 'b') {
    // Whole runes per word, at most as many bytes as fit in base64.
    const size_t maxRaw = kMaxWordContent / 4 * 3;
    std::string chunk;
    while (!s.empty()) {
      size_t n = std::max<size_t>(util::DecodeRune(s).size, 1);
      if (chunk.size() + n > maxRaw) {
        util::AppendBase64(out, chunk);
        out += "?= ";
        out += kWordStart;
        out += "b?";
        chunk.clear();
      }
      chunk.append(s.substr(0, n));
      s.remove_prefix(n);
    }
    util::AppendBase64(out, chunk);
  } else {
    size_t used = 0;
    while (!s.empty()) {
      size_t n = std::max<size_t>(util::DecodeRune(s).size, 1);
      std::string enc;
      appendQ(enc, s.substr(0, n));
      if (used + enc.size() > kMaxWordContent) {
        out += "?= ";
        out += kWordStart;
        out += "q?";
        used = 0;
      }
      out += enc;
      used += enc.size();
      s.remove_prefix(n);
    }
  }
  out += "?=";
  return out;
}

std::string EncodeHeaderValue(std::string_view value) {
  if (isPrintableASCII(value) || value.find_first_of("\r\n") != std::string_view::npos) {
    return std::string(value);
  }
  return EncodeWords(value, 'q');
}

std::string FormatNameAddr(std::string_view name, std::string_view address) {
  std::string out;
  if (isPrintableASCII(name)) {
    out += '"';
    for (char c : name) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  } else if (name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string_view::npos) {
    // These may not appear in a Q-encoded display name.
    out = EncodeWords(name, 'b');
  } else {
    out = EncodeWords(name, 'q');
  }
  out += " <";
  out += address;
  out += '>';
  return out;
}

std::string FoldHeaderLine(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + ": " + std::string(value);
  std::string out;
  std::string_view rest = line;
  // The earliest fold point is the blank after the colon, taken only when
  // the first word alone is too long (a 75-character encoded word).
  size_t minPos = name.size();
  while (rest.size() > kMaxLine) {
    size_t pos = std::string_view::npos;
    for (size_t i = std::min(kMaxLine, rest.size() - 1); i > minPos; i--) {
      if (rest[i] == ' ' || rest[i] == '\t') {
        pos = i;
        break;
      }
    }
    if (pos == std::string_view::npos) {
      pos = rest.find_first_of(" \t", std::max(kMaxLine, minPos + 1));
      if (pos == std::string_view::npos) break;
    }
    out.append(rest.substr(0, pos));
    out += "\r\n";
    rest.remove_prefix(pos);
    // A continuation starts with its white space; never fold right after it.
    minPos = 1;
    while (minPos < rest.size() && (rest[minPos] == ' ' || rest[minPos] == '\t')) minPos++;
  }
  out.append(rest);
  out += "\r\n";
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) { return util::CanonicalMIMEHeaderKey(name); }

Result<ParsedMessage> ParseMessage(std::string_view text) {
  ParsedMessage parsed;
  std::string name;
  std::string value;
  auto flush = [&] {
    if (!name.empty()) parsed.header[CanonicalHeaderKey(name)].push_back(std::string(util::TrimSpace(value)));
    name.clear();
    value.clear();
  };
  while (true) {
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos) {
      return Unexpected(errors::New("malformed mail message: no end of the header block"));
    }
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (name.empty()) return Unexpected(Errorf("malformed MIME header initial line: %s", line));
      // Unfolding only removes the line break: the white space is the value's.
      value.append(line);
      continue;
    }
    flush();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Unexpected(Errorf("malformed MIME header line: %s", line));
    }
    name = std::string(line.substr(0, colon));
    value = std::string(line.substr(colon + 1));
  }
  flush();
  parsed.body = std::string(text);
  return parsed;
}

}  // namespace halyard::mailsender::internal
