/*
 * Moves a child's output from a descriptor to a writer through a queue, with LineScanner and
 * Outputter as its two ends, which have to run at the same time. The scanner cuts the bytes into
 * pieces, stamps the start of each line and sends them on; the outputter masks URLs in each piece
 * and writes it. Closing the queue tells the outputter that the input has ended, and it closes
 * done on its way out, also when finish cuts the wait short. RedactURL rewrites just those URLs
 * that parse and have something to hide.
 */
#include "session/output.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "util/file_info.h"

namespace halyard::session {

namespace {

constexpr size_t kPieceSize = 4096;

// These tests compare plain ASCII ranges, so unlike the ctype functions they do not depend on the
// locale and accept negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '.' || c == '-'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Refuses control bytes and any "%" without two hex digits behind it: "a%2Fb" passes, while in
// "a%2" the second digit would lie past the end.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7f) return false;
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() + 0 || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pieces of an absolute URL with an authority, as written.
struct urlParts {
  std::string_view scheme, userinfo, host, path, query, fragment;
  bool hasUser = false, hasQuery = false, hasFragment = false;
};

// Cuts from the back: fragment, query, path, then user information. The order matters, since a "?"
// after "#" belongs to the fragment, and a "/" or "@" after "?" is not part of the authority. When
// the result is false, u may be partly filled.
bool parseURL(std::string_view s, urlParts* u) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  u->scheme = s.substr(0, sep);
  std::string_view rest = s.substr(sep + 3);
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u->fragment = rest.substr(h + 1);
    u->hasFragment = true;
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u->query = rest.substr(q + 1);
    u->hasQuery = true;
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u->path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last "@" ends the user information, so in "u:p@x@host" the whole of "u:p@x" belongs to it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u->userinfo = authority.substr(0, at);
    u->hasUser = true;
    authority = authority.substr(at + 1);
  }
  u->host = authority;
  // What a strict parser refuses: bad escapes, control bytes, a port that is
  // not a number, an unclosed IPv6 literal.
  if (!validEscapes(u->userinfo) || !validEscapes(u->path) || !validEscapes(u->query) || !validEscapes(u->fragment)) {
    return false;
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  // An empty port passes this loop, so both "host" and "host:" are accepted.
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  for (char c : authority) {
    if (c == '%' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
        c == '`') {
      return false;
    }
  }
  return true;
}

// Expects a host that parseURL has accepted, where an opening bracket is known to have its closing
// one. "[::1]:80" gives "::1" and "h:80" gives "h".
std::string_view hostname(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    return host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

// Tries the full name, then drops one leading label at a time. "raw.github.com" matches at its
// second try, but "notgithub.com" does not match, because labels are compared whole.
bool CanShowQueryString(std::string_view host) {
  static const std::set<std::string, std::less<>> allowed = {
      "orvane.com", "orvane.io", "r-project.org", "bioconductor.org", "github.com", "githubusercontent.com", "mathjax.org"};
  std::string name = lower(host);
  std::string_view rest = name;
  while (!rest.empty()) {
    if (allowed.contains(rest)) return true;
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest = rest.substr(dot + 1);
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  urlParts u;
  if (!parseURL(url, &u)) return std::string(url);
  bool redactQuery = u.hasQuery && !u.query.empty() && !CanShowQueryString(hostname(u.host));
  if (!u.hasUser && !redactQuery) return std::string(url);
  std::string out = lower(u.scheme) + "://";
  if (u.hasUser) out += "REDACTED@";
  out += u.host;
  out += u.path;
  if (u.hasQuery) out += "?" + (redactQuery ? std::string("REDACTED") : std::string(u.query));
  if (u.hasFragment) out += "#" + std::string(u.fragment);
  return out;
}

std::string RedactURLsInLine(std::string_view line) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (!isAlpha(line[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < line.size() && isSchemeChar(line[j])) ++j;
    // j can equal line.size(); compare allows that position and sees an empty rest, which does not
    // match.
    if (line.compare(j, 3, "://") != 0) {
      i = j;  // no scheme starting inside this run can reach "://" either
      continue;
    }
    size_t end = j + 3;
    while (end < line.size() && !isSpace(line[end])) ++end;
    // copied is the end of the input already handled, so this adds the plain text between the
    // previous URL and this one.
    out.append(line.substr(copied, i - copied));
    out += RedactURL(line.substr(i, end - i));
    copied = i = end;
  }
  // A found URL ends at position 4 or later, so 0 means that there was none.
  if (copied == 0) return std::string(line);
  out.append(line.substr(copied));
  return out;
}

// The bytes from r up to w are read but not yet sent. Every turn does the first thing that
// applies: send a whole line, send a full buffer as a piece, finish at the end of input, or read
// more.
void LineScanner(SessionLogger& logger, std::string_view stream, int fd, const std::shared_ptr<LineQueue>& lines) {
  char buf[kPieceSize];
  size_t r = 0, w = 0;
  bool atLineStart = true;
  bool eof = false;
  // atLineStart carries over between calls, so the later pieces of a long line get no timestamp of
  // their own. A false result means the queue is closed, and the scanner then just returns.
  auto emit = [&](std::string_view piece, bool endsLine) {
    std::string text;
    if (atLineStart) text = Timestamp() + " ";
    text.append(piece);
    if (endsLine) text += "\n";
    atLineStart = endsLine;
    return lines->Send(std::move(text));
  };
  for (;;) {
    // A whole line in the buffer.
    if (const void* nl = std::memchr(buf + r, '\n', w - r); nl != nullptr) {
      size_t end = static_cast<const char*>(nl) - buf;
      size_t len = end - r;
      // The length test keeps an empty line from looking at the byte in front of r.
      if (len > 0 && buf[end - 1] == '\r') --len;
      if (!emit(std::string_view(buf + r, len), true)) return;
      r = end + 1;
      continue;
    }
    if (w - r == kPieceSize) {
      // A full buffer without a line end: hand over a piece, keeping a final
      // "\r" back in case its "\n" comes next.
      size_t len = buf[w - 1] == '\r' ? kPieceSize - 1 : kPieceSize;
      if (!emit(std::string_view(buf + r, len), false)) return;
      // With a "\r" kept back, r is 4095 and w is 4096; the next turn moves that byte to the front
      // and reads on behind it.
      r += len;
      continue;
    }
    if (eof) {
      if (r < w && !emit(std::string_view(buf + r, w - r), true)) return;
      lines->Close();
      return;
    }
    // Fewer than kPieceSize bytes are pending here, so moving them to the front leaves room for at
    // least one more. A read of 0 bytes therefore does mean the end of input.
    if (r > 0) {
      std::memmove(buf, buf + r, w - r);
      w -= r;
      r = 0;
    }
    ssize_t n = ::read(fd, buf + w, kPieceSize - w);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logger.Printf("Error reading from %s: %s", stream, util::NewPathError("read", "|0", errno));
      lines->Close();
      return;
    }
    if (n == 0) {
      eof = true;
    } else {
      w += static_cast<size_t>(n);
    }
  }
}

void Outputter(const std::shared_ptr<io::Writer>& out, const std::shared_ptr<LineQueue>& lines,
               const std::shared_ptr<Signal>& finish, const std::shared_ptr<Signal>& done) {
  // A failed write is ignored and receiving goes on; if it stopped, the scanner would stay blocked
  // in Send.
  auto write = [&](const std::string& text) { (void)out->Write(RedactURLsInLine(text)); };
  for (;;) {
    std::optional<std::string> text;
    util::SelectResult s = util::Select({util::RecvCase(lines, &text), util::RecvCase(finish)});
    if (s.index == 0) {
      if (s.status == util::RecvStatus::kClosed) {
        done->Close();
        return;
      }
      write(*text);
      continue;
    }
    break;  // finish: drain for one more second at most
  }
  // The deadline is set once and each wait gets what is left of it, so a steady stream of output
  // cannot stretch the drain.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto r = lines->ReceiveFor(Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left)));
    if (r.status != util::RecvStatus::kValue) break;
    write(*r.value);
  }
  done->Close();
}

}  // namespace halyard::session
