#include "config/schema/ini.h"

#include <algorithm>

#include "util/fmt.h"
#include "util/utf8.h"

namespace halyard::config {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isLetter(c) || isDigit(c) || c == '-'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

class Scanner {
 public:
  Scanner(std::string_view text, std::string_view file) : s_(text), file_(file) {}

  Result<std::vector<IniLine>> Run() {
    std::vector<IniLine> out;
    bool inSection = false;
    // The header in force, kept as state so that each key line costs the same.
    std::string section;
    std::optional<std::string> subsection;
    // Editors on some systems start the file with a UTF-8 byte-order mark.
    if (s_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
      lineStart_ = 3;
    }
    while (true) {
      skipBlanks();
      if (eof()) break;
      char c = peek();
      if (c == '\n') {
        advance();
        continue;
      }
      if (c == ';' || c == '#') {
        skipComment();
        continue;
      }
      if (c == '[') {
        HY_TRY_ASSIGN(IniLine l, header());
        section = l.section;
        subsection = l.subsection;
        out.push_back(std::move(l));
        inSection = true;
        continue;
      }
      if (isLetter(c)) {
        if (!inSection) return fail("expected section header");
        HY_TRY_ASSIGN(IniLine l, variable());
        l.section = section;
        l.subsection = subsection;
        out.push_back(std::move(l));
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return illegal();
      return fail(inSection ? "expected section header or variable declaration" : "expected section header");
    }
    return out;
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() {
    if (s_[pos_] == '\n') {
      line_++;
      lineStart_ = pos_ + 1;
    }
    pos_++;
  }
  void skipBlanks() {
    while (!eof() && isBlank(peek())) advance();
  }
  void skipComment() {
    while (!eof() && peek() != '\n') advance();
  }

  Unexpected fail(std::string_view msg) const {
    int col = static_cast<int>(pos_ - lineStart_) + 1;
    return Unexpected(Errorf("%s:%d:%d: %s", file_, line_, col, msg));
  }
  Unexpected illegal() const {
    auto r = util::DecodeRune(s_.substr(pos_));
    return fail(Sprintf("illegal character %#U", r.rune));
  }

  // After a header or value: blanks, then a comment, a line end or the end.
  Status endOfLine() {
    skipBlanks();
    if (eof()) return Ok();
    char c = peek();
    if (c == '\n') {
      advance();
      return Ok();
    }
    if (c == ';' || c == '#') {
      skipComment();
      return Ok();
    }
    return fail("expected EOL, EOF, or comment");
  }

  Result<IniLine> header() {
    IniLine l;
    l.kind = IniLine::Kind::kSection;
    l.line = line_;
    l.column = static_cast<int>(pos_ - lineStart_) + 1;
    advance();  // [
    skipBlanks();
    if (eof() || !isLetter(peek())) return fail("expected section name");
    while (!eof() && isNameChar(peek())) {
      l.section.push_back(peek());
      advance();
    }
    skipBlanks();
    if (!eof() && peek() == '"') {
      advance();
      std::string sub;
      while (true) {
        if (eof() || peek() == '\n') return fail("string not terminated");
        char c = peek();
        if (c == '"') {
          advance();
          break;
        }
        if (c == '\\') {
          advance();
          if (eof() || peek() == '\n') return fail("string not terminated");
          char e = peek();
          if (e != '\\' && e != '"') return fail("unknown escape sequence");
          sub.push_back(e);
          advance();
          continue;
        }
        sub.push_back(c);
        advance();
      }
      if (sub.empty()) return fail("empty subsection name");
      l.subsection = std::move(sub);
      skipBlanks();
    } else if (!eof() && peek() != ']') {
      return fail("expected subsection name or right bracket");
    }
    if (eof() || peek() != ']') return fail("expected right bracket");
    advance();
    HY_TRY(endOfLine());
    return l;
  }

  Result<IniLine> variable() {
    IniLine l;
    l.kind = IniLine::Kind::kVariable;
    l.line = line_;
    l.column = static_cast<int>(pos_ - lineStart_) + 1;
    while (!eof() && isNameChar(peek())) {
      l.name.push_back(peek());
      advance();
    }
    skipBlanks();
    if (eof() || peek() == '\n' || peek() == ';' || peek() == '#') {
      l.blank = true;
      HY_TRY(endOfLine());
      return l;
    }
    if (peek() != '=') return fail("expected '='");
    advance();
    HY_TRY_ASSIGN(l.value, value());
    return l;
  }

  // A value up to the line end or a comment outside quotes; blanks around it
  // are dropped, quoted parts are kept as they are.
  Result<std::string> value() {
    skipBlanks();
    std::string v;
    size_t keep = 0;  // length of v that trailing-blank trimming must keep
    bool quoted = false;
    while (true) {
      if (eof()) {
        if (quoted) return fail("string not terminated");
        break;
      }
      char c = peek();
      if (quoted) {
        if (c == '\n') return fail("string not terminated");
        if (c == '"') {
          quoted = false;
          advance();
          keep = v.size();
          continue;
        }
        if (c == '\\') {
          advance();
          if (eof()) return fail("string not terminated");
          char e = peek();
          switch (e) {
            case '\\': v.push_back('\\'); break;
            case '"': v.push_back('"'); break;
            case 'n': v.push_back('\n'); break;
            case 't': v.push_back('\t'); break;
            default: return fail("unknown escape sequence");
          }
          advance();
          keep = v.size();
          continue;
        }
        if (c != '\r') v.push_back(c);
        advance();
        keep = v.size();
        continue;
      }
      if (c == '\n') {
        advance();
        break;
      }
      if (c == ';' || c == '#') {
        skipComment();
        break;
      }
      if (c == '"') {
        quoted = true;
        advance();
        continue;
      }
      if (c == '\\') {
        advance();
        if (!eof() && peek() == '"') {
          v.push_back('"');
          advance();
          keep = v.size();
          continue;
        }
        if (!eof() && peek() == '\r') advance();
        if (!eof() && peek() == '\n') {
          advance();  // continuation: the value goes on in the next line
          continue;
        }
        if (eof()) {
          continue;  // a backslash at the very end continues into nothing
        }
        return fail("unquoted '\\' must be followed by new line or double quote");
      }
      if (c == '\r') {
        advance();
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return illegal();
      v.push_back(c);
      advance();
      if (!isBlank(c)) keep = v.size();
    }
    v.resize(keep);
    return v;
  }

  // The token level: the same cursor and character classes as the line
  // scanner, literal texts kept as written and no errors.
 public:
  std::vector<IniToken> Tokens() {
    std::vector<IniToken> out;
    bool afterEqual = false;
    while (true) {
      if (afterEqual) {
        afterEqual = false;
        out.push_back({IniToken::Kind::kValue, valueLiteral()});
        continue;
      }
      skipBlanks();
      if (eof()) break;
      char c = peek();
      size_t start = pos_;
      if (c == '\n') {
        advance();
        out.push_back({IniToken::Kind::kEOL, ""});
      } else if (c == ';' || c == '#') {
        skipComment();
        out.push_back({IniToken::Kind::kComment, std::string(s_.substr(start, pos_ - start))});
      } else if (c == '[' || c == ']') {
        advance();
        out.push_back({c == '[' ? IniToken::Kind::kLeftBracket : IniToken::Kind::kRightBracket, ""});
      } else if (c == '=') {
        advance();
        out.push_back({IniToken::Kind::kEqual, ""});
        afterEqual = true;
      } else if (c == '"') {
        advance();
        while (!eof() && peek() != '\n' && peek() != '"') {
          if (peek() == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] != '\n') advance();
          advance();
        }
        if (!eof() && peek() == '"') advance();
        out.push_back({IniToken::Kind::kString, std::string(s_.substr(start, pos_ - start))});
      } else if (isNameStart(s_.substr(pos_))) {
        while (!eof() && (isNameChar(peek()) || isNameStart(s_.substr(pos_)))) {
          pos_ += std::max<size_t>(1, util::DecodeRune(s_.substr(pos_)).size);
        }
        out.push_back({IniToken::Kind::kName, std::string(s_.substr(start, pos_ - start))});
      } else {
        pos_ += std::max<size_t>(1, util::DecodeRune(s_.substr(pos_)).size);
        out.push_back({IniToken::Kind::kIllegal, std::string(s_.substr(start, pos_ - start))});
      }
    }
    out.push_back({IniToken::Kind::kEOF, ""});
    return out;
  }

 private:
  // Non-ASCII runes count as letters: names are the only place they can
  // stand, and the token level places every rune somewhere.
  static bool isNameStart(std::string_view rest) {
    if (isLetter(rest.front())) return true;
    auto r = util::DecodeRune(rest);
    return static_cast<unsigned char>(rest.front()) >= 0x80 && r.size > 1;
  }

  // The text after "=": see IniToken. A backslash outside quotes before
  // anything but a line break or a quote ends the value before it.
  std::string valueLiteral() {
    skipBlanks();
    std::string v;
    size_t keep = 0;
    bool quoted = false;
    while (!eof()) {
      char c = peek();
      if (c == '\n') break;
      if (c == '\r') {
        advance();
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) break;
      if (c == '\\') {
        size_t n = pos_ + 1;
        while (n < s_.size() && s_[n] == '\r') n++;
        char next = n < s_.size() ? s_[n] : '\0';
        if (quoted && (next == '\n' || next == '\0')) {
          // The open quote ends with the line; the backslash is the last character.
          advance();
          v.push_back(c);
          keep = v.size();
          continue;
        }
        if (!quoted && next != '\n' && next != '"') break;
        v.push_back(c);
        v.push_back(next);
        while (pos_ <= n) advance();
        keep = v.size();
        continue;
      }
      if (c == '"') quoted = !quoted;
      v.push_back(c);
      advance();
      if (quoted || !isBlank(c)) keep = v.size();
    }
    v.resize(keep);
    return v;
  }

  std::string_view s_;
  std::string_view file_;
  size_t pos_ = 0;
  size_t lineStart_ = 0;
  int line_ = 1;
};

}  // namespace

std::vector<IniToken> ScanIniTokens(std::string_view text) { return Scanner(text, "").Tokens(); }

Result<std::vector<IniLine>> ScanIni(std::string_view text, std::string_view filename) {
  return Scanner(text, filename).Run();
}

}  // namespace halyard::config
