/*
 * Parses, builds, resolves and masks URLs. Text goes through parse, which cuts it into scheme,
 * query, authority and path and decodes the last two with unescape; String and RequestURI lead
 * back through escape. Both directions ask one table which bytes a component must escape. A path
 * or fragment is held decoded, and its written form is kept beside it only when escaping the
 * decoded one would give another text. EscapedPath and EscapedFragment use that copy only while it
 * still decodes to the current value, so a changed Path is never written out as the old one.
 */
#include "util/url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/fmt.h"

namespace halyard::util {

namespace {

// The values index kEscapes, whose size is taken from fragment, so fragment must stay last: a
// value added after it would index past the table.
enum class encoding { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

constexpr bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A byte found in no list reaches the final return and is escaped; that covers '%', space, control
// characters and non-ASCII bytes in every mode.
constexpr bool decideEscape(char c, encoding mode) {
  if (isAlnum(c)) return false;
  // Brackets and ':' stay as they are because Host holds the port and an address's brackets, as in
  // "[::1]:80", and String writes it through escape.
  if (mode == encoding::host || mode == encoding::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // A single segment escapes '/', so "a/b" becomes "a%2Fb" and remains one segment. A whole
        // path keeps its slashes and, of this group, escapes only '?', which would start the
        // query.
        case encoding::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case encoding::path: return c == '?';
        case encoding::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case encoding::queryComponent: return true;
        case encoding::fragment: return false;
        // Host and zone get here with '/', '?' or '@' and go on to be escaped; the rest of this
        // group was let through above.
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == encoding::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Every byte of every request path is classified: a table per encoding
// turns the chain of tests into one load.
constexpr size_t kEncodings = static_cast<size_t>(encoding::fragment) + 1;
// Filled at compile time from decideEscape, so the rules are written down once.
constexpr std::array<std::array<bool, 256>, kEncodings> kEscapes = [] {
  std::array<std::array<bool, 256>, kEncodings> t{};
  for (size_t m = 0; m < kEncodings; m++) {
    for (size_t b = 0; b < 256; b++) t[m][b] = decideEscape(static_cast<char>(b), static_cast<encoding>(m));
  }
  return t;
}();

// Without the cast to unsigned char, a byte of 0x80 or more could be negative and turn into a huge
// index.
bool shouldEscape(char c, encoding mode) { return kEscapes[static_cast<size_t>(mode)][static_cast<unsigned char>(c)]; }

// "a b/c" gives "a+b%2Fc" as a query component and "a%20b%2Fc" as a path segment.
std::string escape(std::string_view s, encoding mode) {
  static const char* hex = "0123456789ABCDEF";
  // Most texts need no escape at all (a space is escaped in every mode):
  // they are copied whole, not a byte at a time.
  size_t plain = 0;
  while (plain < s.size() && !shouldEscape(s[plain], mode)) plain++;
  if (plain == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.data(), plain);
  for (char c : s.substr(plain)) {
    if (c == ' ' && mode == encoding::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether escape(s, mode) is want, without building it: every request
// target is compared so.
bool escapesTo(std::string_view s, encoding mode, std::string_view want) {
  static const char* hex = "0123456789ABCDEF";
  size_t at = 0;
  for (char c : s) {
    if (c == ' ' && mode == encoding::queryComponent) {
      if (at >= want.size() || want[at] != '+') return false;
      at++;
    } else if (shouldEscape(c, mode)) {
      const auto b = static_cast<unsigned char>(c);
      // at never passes want.size(), so the subtraction cannot wrap. Digits must be upper case as
      // escape writes them: "%3f" does not match '?' in a path, "%3F" does.
      if (want.size() - at < 3 || want[at] != '%' || want[at + 1] != hex[b >> 4] || want[at + 2] != hex[b & 15]) {
        return false;
      }
      at += 3;
    } else {
      if (at >= want.size() || want[at] != c) return false;
      at++;
    }
  }
  return at == want.size();
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so a decoded '%' is not read again: "%2541" gives "%41". A '%' without two
// hexadecimal digits after it is an error in every mode.
Result<std::string> unescape(std::string_view s, encoding mode) {
  // Most request paths hold no escape: nothing to check or decode.
  if (mode != encoding::host && mode != encoding::zone && mode != encoding::queryComponent &&
      s.find('%') == std::string_view::npos) {
    // Host and zone do not take this shortcut because their plain bytes still need checking, nor
    // do queries, where '+' must become a space.
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return Unexpected(Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
      }
      // In a host only "%25" (the zone separator) and non-ASCII bytes may be
      // escaped; anything else could smuggle a delimiter into the name.
      if (mode == encoding::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Unexpected(Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Raw non-ASCII bytes pass in a host name; an ASCII byte the mode would escape, such as a
    // space or a backslash, is refused.
    if ((mode == encoding::host || mode == encoding::zone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(c, mode)) {
      return Unexpected(Errorf("invalid character %q in host name", std::string(1, c)));
    }
    out += (c == '+' && mode == encoding::queryComponent) ? ' ' : c;
  }
  return out;
}

// Whether s can stand as a written form in this mode. '%' passes unchecked, as the callers decode
// the text next and so find a bad escape. A '?' in a path fails, since it would read as the start
// of a query.
bool validEncoded(std::string_view s, encoding mode) {
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Takes the text from the colon on: "", ":" and ":80" pass, ":8a" does not. Hostname and Port use
// it to tell a port from the end of an address: the ":1]" of "[::1]" fails.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs on the text still escaped, so '%' passes. '@' passes because parseAuthority splits at the
// last one, which leaves earlier ones in the user information.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The port stays in the result. With a zone the host is decoded in three pieces:
// "[fe80::1%25en0]:80" is split into "[fe80::1", "%25en0" and "]:80" and gives "[fe80::1%en0]:80".
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Unexpected(errors::New("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Unexpected(Errorf("invalid port %q after host", std::string(colonPort)));
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      HY_TRY_ASSIGN(std::string h1, unescape(host.substr(0, zone), encoding::host));
      HY_TRY_ASSIGN(std::string h2, unescape(host.substr(zone, close - zone), encoding::zone));
      HY_TRY_ASSIGN(std::string h3, unescape(host.substr(close), encoding::host));
      return h1 + h2 + h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Unexpected(Errorf("invalid port %q after host", std::string(colonPort)));
  }
  return unescape(host, encoding::host);
}

// The last '@' ends the user information and the first ':' in it ends the user name: "a@b:p:q@h"
// has host "h", user "a@b" and password "p:q".
Status parseAuthority(URL& u, std::string_view authority) {
  size_t at = authority.rfind('@');
  HY_TRY_ASSIGN(u.Host, parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Unexpected(errors::New("invalid userinfo"));
  Userinfo ui;
  size_t colon = info.find(':');
  HY_TRY_ASSIGN(ui.Username, unescape(info.substr(0, colon), encoding::userPassword));
  if (colon != std::string_view::npos) {
    HY_TRY_ASSIGN(ui.Password, unescape(info.substr(colon + 1), encoding::userPassword));
    // Set for an empty password too, so that "u:" is written back with its colon and "u" without
    // one.
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  return Ok();
}

// Splits off "scheme:"; a leading character that cannot start a scheme
// means there is none.
Status getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(errors::New("missing protocol scheme"));
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Ok();
    }
    // Another character came before any ':', as the '/' in "/a:b", so the text has no scheme.
    break;
  }
  rest = raw;
  return Ok();
}

// "/a%20b" is what escape makes of "/a b", so RawPath stays empty. "/a%2Fb" decodes to "/a/b",
// which escapes to itself, so RawPath keeps the written form; without it the two paths could not
// be told apart.
Status setPath(URL& u, std::string_view p) {
  HY_TRY_ASSIGN(u.Path, unescape(p, encoding::path));
  u.RawPath = escapesTo(u.Path, encoding::path, p) ? "" : std::string(p);
  return Ok();
}

Status setFragment(URL& u, std::string_view f) {
  HY_TRY_ASSIGN(u.Fragment, unescape(f, encoding::fragment));
  u.RawFragment = escapesTo(u.Fragment, encoding::fragment, f) ? "" : std::string(f);
  return Ok();
}

// viaRequest is the stricter reading for request targets: an empty text is refused, and one
// without a scheme must be "*" or begin with '/'. A '#' means nothing here; ParseURL cuts the
// fragment off beforehand.
Result<URL> parse(std::string_view raw, bool viaRequest) {
  // Checked over the whole text, because the query and an opaque part are stored below without
  // being decoded.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Unexpected(errors::New("invalid control character in URL"));
    }
  }
  if (raw.empty() && viaRequest) return Unexpected(errors::New("empty url"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest;
  HY_TRY(getScheme(raw, u.Scheme, rest));
  for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A scheme not followed by '/' leaves the rest unparsed: "mailto:a" has Opaque "a" and no
      // path.
      u.Opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return Unexpected(errors::New("invalid URI for request"));
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Reached by texts like "1a:b", where the digit rules out a scheme. "./1a:b" is accepted, and
    // String writes such a path with that "./".
    if (segment.find(':') != std::string_view::npos) {
      return Unexpected(errors::New("first path segment in URL cannot contain colon"));
    }
  }
  // After a scheme "//" opens an authority. Without one, ParseURL reads "//h/p" as host "h" but
  // "///p" as a path, and a request target keeps both as paths.
  if ((!u.Scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    HY_TRY(parseAuthority(u, authority));
  } else if (!u.Scheme.empty() && rest.starts_with("/")) {
    u.OmitHost = true;
  }
  HY_TRY(setPath(u, rest));
  return u;
}

Error urlError(std::string_view raw, const Error& cause) {
  return Errorf("parse %q: %w", std::string(raw), cause);
}

// Merges a reference path with its base and removes dot segments.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // The reference replaces what follows the base's last '/': "/a/b" and "c" give "/a/c".
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // dst begins with '/', and first says that the next element needs no slash before it. The
  // leading '/' of full yields an empty first element, so "/a/b/../d" grows as "/", "//a",
  // "//a/b", "//a", "//a/d"; the doubled slash is cut at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to go up from, so ".." at the root is dropped: "/../x" gives "/x".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path that ends in a dot segment keeps a closing slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Sets Path from an escaped path the way parsing does; a bad escape leaves
// the path as it was written.
void setEscapedPath(URL& u, std::string_view p) {
  if (!setPath(u, p)) {
    u.Path = std::string(p);
    u.RawPath.clear();
  }
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = escape(Username, encoding::userPassword);
  if (PasswordSet) s += ":" + escape(Password, encoding::userPassword);
  return s;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, encoding::path)) {
    auto p = unescape(RawPath, encoding::path);
    if (p && *p == Path) return RawPath;
  }
  // escape would turn the '*' into "%2A".
  if (Path == "*") return "*";
  return escape(Path, encoding::path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, encoding::fragment)) {
    auto f = unescape(RawFragment, encoding::fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, encoding::fragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) buf += User->String() + "@";
        if (!Host.empty()) buf += escape(Host, encoding::host);
      }
    }
    std::string path = EscapedPath();
    // Keeps a relative path from running into the host: "h" and "p" must not become "hp".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    if (buf.empty()) {
      // A relative path whose first segment holds ':' would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

// The port goes first, then the brackets: "[::1]:80" becomes "[::1]", then "::1".
std::string URL::Hostname() const {
  std::string_view host = Host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) return std::string(host.substr(colon + 1));
  return {};
}

// RawPath is the written form of the old path; with it cleared, EscapedPath escapes the new one.
void URL::SetPath(std::string path) {
  Path = std::move(path);
  RawPath.clear();
}

// Clears in place, so the strings can keep their room for ParseRequestURIInto. A field added to
// URL must be reset here too, or it carries over from one request to the next.
void URL::Clear() {
  Scheme.clear();
  Opaque.clear();
  User.reset();
  Host.clear();
  Path.clear();
  Fragment.clear();
  RawQuery.clear();
  RawPath.clear();
  RawFragment.clear();
  ForceQuery = false;
  OmitHost = false;
}

// The '#' is cut off first, so "/a#b?c" has the fragment "b?c" and no query. An error in the part
// before it quotes that part only, one in the fragment the whole text.
Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = parse(u, false);
  if (!parsed) return Unexpected(urlError(u, parsed.error()));
  if (hash == std::string_view::npos) return parsed;
  if (auto st = setFragment(*parsed, raw.substr(hash + 1)); !st) return Unexpected(urlError(raw, st.error()));
  return parsed;
}

// A '#' is not split off: "/a#b" has the Path "/a#b", which EscapedPath writes as "/a%23b".
Result<URL> ParseRequestURI(std::string_view raw) {
  auto parsed = parse(raw, true);
  if (!parsed) return Unexpected(urlError(raw, parsed.error()));
  return parsed;
}

Status ParseRequestURIInto(URL& u, std::string_view raw) {
  // Most targets are a path that needs no escape, then perhaps a query:
  // what parse would make of them is the text itself, written into the
  // room the last request's URL left.
  // The bytes a path keeps as they are: no escape, no control character
  // (both are escaped in a path).
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (size_t b = 0; b < 256; b++) t[b] = b != '%' && !decideEscape(static_cast<char>(b), encoding::path);
    return t;
  }();
  const size_t q = raw.find('?');
  const std::string_view path = raw.substr(0, q);
  bool plain = !path.empty() && path[0] == '/';
  for (char c : path) plain &= kPlain[static_cast<unsigned char>(c)];
  std::string_view query;
  if (plain && q != std::string_view::npos) {
    query = raw.substr(q + 1);
    for (char c : query) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) plain = false;
    }
  }
  // An absolute URL, "*", an escape or a control character takes the full parser, which also words
  // the errors.
  if (!plain) {
    HY_TRY_ASSIGN(u, ParseRequestURI(raw));
    return Ok();
  }
  // raw must not point into u's own texts: they are emptied here, before raw is copied.
  u.Clear();
  // Appended to the emptied texts: assign takes the library's general
  // replace path.
  u.Path.append(path.data(), path.size());
  // A lone "?" at the end asks for an empty query to be kept.
  u.ForceQuery = q != std::string_view::npos && query.empty();
  u.RawQuery.append(query.data(), query.size());
  return Ok();
}

namespace {

constexpr std::string_view kMask = "xxxxx";

// Replaces the value of every password=... that begins at the start of text
// or after one of starts; the value ends before one of ends, or at the
// closing quote when it is quoted (the keyword form's 'a b').
std::string maskPasswordParameters(std::string_view text, size_t from, std::string_view starts,
                                   std::string_view ends) {
  constexpr std::string_view kKey = "password=";
  // Lower-casing keeps the length, so positions found in this copy hold in text, from which the
  // output is taken with its case kept.
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  size_t copied = 0;
  for (size_t at = lower.find(kKey, from); at != std::string::npos; at = lower.find(kKey, at + kKey.size())) {
    // Passes over a match inside a value already masked and one that ends a longer name, as in
    // "oldpassword=x".
    if (at < copied || (at != from && starts.find(lower[at - 1]) == std::string_view::npos)) continue;
    size_t begin = at + kKey.size();
    size_t end = std::min(lower.find_first_of(ends, begin), lower.size());
    // A blank does not end a quoted value, and a backslash takes the next character with it:
    // "password='a b' user=u" gives "password=xxxxx user=u". Without a closing quote the mask runs
    // to the end.
    if (begin < lower.size() && lower[begin] == '\'') {
      end = begin + 1;
      while (end < lower.size() && lower[end] != '\'') end += lower[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, lower.size());
    }
    out.append(text.substr(copied, begin - copied));
    out += kMask;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MaskURLPassword(std::string_view text) {
  size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return maskPasswordParameters(text, 0, " \t\n", " \t\n");
  std::string out(text);
  const size_t authority = scheme + 3;
  // Where the parser finds the user information: before the last "@" of the
  // authority, which ends at the first "/", "?" or "#".
  size_t end = out.find_first_of("/?#", authority);
  if (end == std::string::npos) end = out.size();
  size_t at = out.rfind('@', end - 1);
  if (at == std::string::npos || at < authority) {
    at = std::string::npos;
    // A text that does not parse may hold a "/", "?" or "#" in its password:
    // everything up to its last "@" then counts as user information.
    if (!ParseURL(text)) at = out.rfind('@');
    if (at != std::string::npos && at < authority) at = std::string::npos;
  }
  size_t query = authority;
  if (at != std::string::npos) {
    size_t colon = out.find(':', authority);
    // A ':' after the '@' belongs to the host, so a user name alone is left as it is. The
    // replacement moves the '@', so at is set to its new place.
    if (colon < at) {
      out.replace(colon + 1, at - colon - 1, kMask);
      at = colon + 1 + kMask.size();
    }
    query = at;
  }
  // Searching from the '@' on keeps a '?' in the user information from being taken for the start
  // of the query.
  size_t q = out.find('?', query);
  if (q == std::string::npos) return out;
  return maskPasswordParameters(out, q + 1, "&", "&#");
}

std::string QueryEscape(std::string_view s) { return escape(s, encoding::queryComponent); }

// A name is written once for each value, as in "a=1&a=2", and not at all when its list is empty.
std::string EncodeQuery(const QueryArgs& args) {
  std::string out;
  for (const auto& [name, values] : args) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // With an empty reference, resolvePath only removes the dot segments.
    setEscapedPath(url, resolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // A reference without path and query takes the base's query, and its fragment only if it has
  // none itself: "/a?x#f" with "#g" gives "/a?x#g". A lone "?" counts as a query and drops the
  // base's.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  // An opaque base has no path to merge with, so it is kept whole: "mailto:a" with "#f" gives
  // "mailto:a#f".
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  url.Host = Host;
  url.User = User;
  // The escaped forms are merged, so an escaped slash does not separate segments: "/a/b%2Fc" with
  // "d" gives "/a/d", where the decoded path would give "/a/b/d".
  setEscapedPath(url, resolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

// Splits before decoding, so "%26" stays part of a value: "a=1%262&a&&b=x=y" gives a the values
// "1&2" and "", and b the value "x=y". A bad escape fails the whole query.
Result<QueryArgs> ParseQuery(std::string_view raw) {
  QueryArgs args;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    HY_TRY_ASSIGN(std::string name, unescape(pair.substr(0, eq), encoding::queryComponent));
    std::string value;
    if (eq != std::string_view::npos) {
      HY_TRY_ASSIGN(value, unescape(pair.substr(eq + 1), encoding::queryComponent));
    }
    args[std::move(name)].push_back(std::move(value));
  }
  return args;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, encoding::queryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, encoding::pathSegment); }
// A '+' stays a plus here, while QueryUnescape turns it into a space.
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, encoding::pathSegment); }

}  // namespace halyard::util
