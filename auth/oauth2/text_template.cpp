/*
 * Turns template text into output in two phases. Parse cuts the text into plain pieces and
 * actions, lexes the actions into tokens and builds a tree of nodes by recursive descent. Execute
 * later walks that tree, evaluates its expressions against a map of values and appends to one
 * string. Syntax errors surface in the first phase; wrong argument counts and kinds surface in the
 * second, and then just when the branch that holds the call runs. The tree stays unchanged after
 * parsing, so one template can be executed many times with different data.
 */
#include "auth/oauth2/text_template.h"

#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "auth/oauth2/outside_hosts.h"
#include "util/fmt.h"

namespace halyard::auth::oauth2 {

namespace internal {

// An argument or a command: a configuration key, a literal, or a call.
struct Expr {
  // Expressions are built by position, as in Expr{kind, text, boolean, args}, so the order of
  // these fields matters. boolean counts for Bool alone and args for Call alone.
  enum class Kind { Field, String, Nil, Bool, Call } kind = Kind::Nil;
  std::string text;  // the key, the literal's text or the function's name
  bool boolean = false;
  std::vector<Expr> args;
};

// An else-if has no kind of its own: "if A, else if B" is an If for A whose orElse holds one If
// for B. An If without an else keeps orElse empty and so writes nothing when its condition is
// false.
struct TemplateNode {
  enum class Kind { List, Text, Action, If } kind = Kind::List;
  std::string text;
  Expr expr;                       // Action and If
  std::vector<TemplateNode> body;  // List, and the then-branch of If
  std::vector<TemplateNode> orElse;
};

}  // namespace internal

namespace {

using internal::Expr;
using internal::TemplateNode;

// An evaluated value; nullopt is the missing value, which nil also is.
using Operand = std::optional<Value>;

// Comparison and truth treat an absent key and a stored null alike through this; printed() still
// tells them apart.
bool isNilLike(const Operand& v) { return !v || v->IsNil(); }

// ---- parsing ----

struct Token {
  enum class Kind { Word, Field, String, LParen, RParen } kind;
  std::string text;
};

// Lexes the inside of one action, without its braces. src_ is a view, so the text must outlive the
// lexer. pos_ is not reset, so a second Tokens() call after a successful one finds nothing left.
class ActionLexer {
 public:
  explicit ActionLexer(std::string_view src) : src_(src) {}

  Result<std::vector<Token>> Tokens() {
    std::vector<Token> out;
    while (true) {
      while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      if (pos_ >= src_.size()) return out;
      char c = src_[pos_];
      if (c == '(') {
        out.push_back({Token::Kind::LParen, "("});
        ++pos_;
      } else if (c == ')') {
        out.push_back({Token::Kind::RParen, ")"});
        ++pos_;
      } else if (c == '"') {
        auto s = quoted();
        if (!s) return Unexpected(s.error());
        out.push_back({Token::Kind::String, std::move(*s)});
      } else if (c == '.') {
        // The dot is dropped, so .client_id becomes the Field "client_id". word() returns an empty
        // string when no word character follows the dot, hence the check after the push.
        ++pos_;
        out.push_back({Token::Kind::Field, word()});
        if (out.back().text.empty()) return Unexpected(errors::New("bad field name"));
      } else if (isWordChar(c)) {
        // A digit can start a word too, so 1 gets through here and is turned down by ExprParser as
        // an undefined function.
        out.push_back({Token::Kind::Word, word()});
      } else {
        return Unexpected(Errorf("unexpected %q in action", std::string(1, c)));
      }
    }
  }

 private:
  static bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  std::string word() {
    size_t start = pos_;
    while (pos_ < src_.size() && isWordChar(src_[pos_])) ++pos_;
    return std::string(src_.substr(start, pos_ - start));
  }

  // Expects pos_ on the opening quote and leaves it just past the closing one, so that Tokens()
  // carries on with the next token.
  Result<std::string> quoted() {
    std::string out;
    for (++pos_; pos_ < src_.size(); ++pos_) {
      char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        // This break leaves the loop, not a switch: a backslash at the very end has nothing to
        // escape and counts as an unterminated string.
        if (++pos_ >= src_.size()) break;
        switch (src_[pos_]) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          default: return Unexpected(errors::New("unknown escape sequence in string"));
        }
        // The switch has appended the decoded character already. Without the continue, c, which
        // still holds the backslash, would be appended as well.
        continue;
      }
      out += c;
    }
    return Unexpected(errors::New("unterminated quoted string"));
  }

  std::string_view src_;
  size_t pos_ = 0;
};

// The parser accepts these names and Executor::call runs them, so the two must change together. A
// name added here alone would fall through to the eq and ne code there and, given two arguments,
// act as ne.
bool isFunction(std::string_view name) {
  return name == "eq" || name == "ne" || name == "and" || name == "snowflakeAccountFromURL";
}

// Recursive descent over the tokens of one action: command() reads a call or a lone value,
// operand() reads one value or a parenthesised command. From "eq (ne .a nil) true" it builds a
// Call of eq whose args are a Call of ne and a Bool.
class ExprParser {
 public:
  explicit ExprParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The whole token list as one command.
  Result<Expr> Command() {
    auto e = command();
    if (!e) return e;
    // command() also stops at a closing paren, so the stray one in ".a )" is caught here as a
    // leftover token.
    if (pos_ != tokens_.size()) return Unexpected(Errorf("unexpected %q in command", tokens_[pos_].text));
    return e;
  }

 private:
  // A closing paren ends a command just as the end of the tokens does, which lets command() serve
  // both a whole action and a parenthesised part of one.
  bool atEnd() const { return pos_ >= tokens_.size() || tokens_[pos_].kind == Token::Kind::RParen; }

  Result<Expr> command() {
    if (atEnd()) return Unexpected(errors::New("missing value for command"));
    const Token& first = tokens_[pos_];
    if (first.kind == Token::Kind::Word && isFunction(first.text)) {
      ++pos_;
      Expr call{Expr::Kind::Call, first.text, false, {}};
      // Arguments are gathered without being counted: "eq .n" parses, and fails when it is
      // executed.
      while (!atEnd()) {
        auto arg = operand();
        if (!arg) return arg;
        call.args.push_back(std::move(*arg));
      }
      return call;
    }
    auto e = operand();
    if (!e) return e;
    if (!atEnd()) return Unexpected(Errorf("can't give argument to non-function %s", first.text));
    return e;
  }

  // The caller must have checked atEnd() first, because the token is read without a bounds test.
  Result<Expr> operand() {
    const Token t = tokens_[pos_++];
    switch (t.kind) {
      case Token::Kind::Field: return Expr{Expr::Kind::Field, t.text, false, {}};
      case Token::Kind::String: return Expr{Expr::Kind::String, t.text, false, {}};
      case Token::Kind::LParen: {
        auto inner = command();
        if (!inner) return inner;
        // command() returns successfully either at a closing paren or at the end of the tokens, so
        // a token still present here is that paren and can be skipped without looking at its kind.
        if (pos_ >= tokens_.size()) return Unexpected(errors::New("unclosed left paren"));
        ++pos_;
        return inner;
      }
      case Token::Kind::Word:
        if (t.text == "nil") return Expr{Expr::Kind::Nil, t.text, false, {}};
        if (t.text == "true" || t.text == "false") return Expr{Expr::Kind::Bool, t.text, t.text == "true", {}};
        // A function name that does not open a command lands here too, so a call used as an
        // argument needs its own parentheses: "and (eq .a .b) .c" parses, "and eq .a .b" does not.
        return Unexpected(Errorf("function %q not defined", t.text));
      case Token::Kind::RParen: break;
    }
    return Unexpected(errors::New("unexpected right paren"));
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

// The template's text cut into plain text and actions.
struct Piece {
  bool action = false;
  std::string text;
};

// In "a{{ .b }}c" the braces open at index 1 and close at 7, which gives the text "a", the action
// " .b " and the text "c". Empty text gives no pieces, and a single "{" or a "}}" outside an
// action stays plain text.
Result<std::vector<Piece>> splitActions(std::string_view text) {
  std::vector<Piece> pieces;
  while (!text.empty()) {
    size_t open = text.find("{{");
    if (open == std::string_view::npos) {
      pieces.push_back({false, std::string(text)});
      break;
    }
    if (open > 0) pieces.push_back({false, std::string(text.substr(0, open))});
    // A close inside a quoted string does not end the action.
    size_t i = open + 2;
    bool inString = false;
    for (; i + 1 < text.size(); ++i) {
      if (inString) {
        // Steps over the escaped character, so an escaped quote does not end the string. This has
        // to agree with ActionLexer::quoted on where a string ends.
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') inString = false;
      } else if (text[i] == '"') {
        inString = true;
      } else if (text[i] == '}' && text[i + 1] == '}') {
        break;
      }
    }
    // An unclosed quoted string ends up here as well, since the scan ignores braces until the
    // string closes.
    if (i + 1 >= text.size()) return Unexpected(errors::New("unclosed action"));
    pieces.push_back({true, std::string(text.substr(open + 2, i - open - 2))});
    text.remove_prefix(i + 2);
  }
  return pieces;
}

// list() and ifNode() call each other and share one cursor over the pieces. list() consumes the
// end or else that stops it and leaves the meaning to its caller: Root treats either as an error,
// ifNode as the close of a branch.
class TreeParser {
 public:
  explicit TreeParser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  Result<TemplateNode> Root() {
    TemplateNode root;
    auto stop = list(root.body);
    if (!stop) return Unexpected(stop.error());
    if (!stop->empty()) return Unexpected(Errorf("unexpected {{%s}}", *stop));
    return root;
  }

 private:
  // Fills out until the end or an else/end action, which it returns ("" at
  // the end of the text; "else" with the rest of its words for else-if).
  Result<std::string> list(std::vector<TemplateNode>& out) {
    while (pos_ < pieces_.size()) {
      const Piece& p = pieces_[pos_++];
      if (!p.action) {
        out.push_back({TemplateNode::Kind::Text, p.text, {}, {}, {}});
        continue;
      }
      auto tokens = ActionLexer(p.text).Tokens();
      if (!tokens) return Unexpected(tokens.error());
      if (tokens->empty()) return Unexpected(errors::New("missing value for command"));
      const Token& first = tokens->front();
      if (first.kind == Token::Kind::Word && (first.text == "end" || first.text == "else")) {
        if (first.text == "end" && tokens->size() != 1) return Unexpected(errors::New("unexpected words after end"));
        if (first.text == "else") {
          // For "else if .x" this keeps the tokens for if and .x, while the returned string says
          // just "else". ifNode picks them up as soon as list() returns.
          pendingElse_ = std::vector<Token>(tokens->begin() + 1, tokens->end());
        }
        return first.text;
      }
      if (first.kind == Token::Kind::Word && first.text == "if") {
        auto node = ifNode(std::vector<Token>(tokens->begin() + 1, tokens->end()));
        if (!node) return Unexpected(node.error());
        out.push_back(std::move(*node));
        continue;
      }
      auto expr = ExprParser(std::move(*tokens)).Command();
      if (!expr) return Unexpected(expr.error());
      out.push_back({TemplateNode::Kind::Action, {}, std::move(*expr), {}, {}});
    }
    return std::string();
  }

  // An if whose condition words are given; consumes through its end. An
  // "else if" is an if nested in the else branch that shares that end.
  Result<TemplateNode> ifNode(std::vector<Token> condition) {
    if (condition.empty()) return Unexpected(errors::New("missing value for if"));
    auto cond = ExprParser(std::move(condition)).Command();
    if (!cond) return Unexpected(cond.error());
    TemplateNode node{TemplateNode::Kind::If, {}, std::move(*cond), {}, {}};
    auto stop = list(node.body);
    if (!stop) return Unexpected(stop.error());
    if (stop->empty()) return Unexpected(errors::New("unexpected EOF"));
    if (*stop == "else") {
      // Taken out before the recursion, because the nested ifNode runs list(), which may store the
      // words of a further else in the same member.
      std::vector<Token> rest = std::move(pendingElse_);
      pendingElse_.clear();
      if (!rest.empty()) {
        if (rest.front().kind != Token::Kind::Word || rest.front().text != "if") {
          return Unexpected(errors::New("unexpected words after else"));
        }
        auto nested = ifNode(std::vector<Token>(rest.begin() + 1, rest.end()));
        if (!nested) return Unexpected(nested.error());
        node.orElse.push_back(std::move(*nested));
        // The nested if has already consumed the shared end. Reading on for another would take the
        // end of an enclosing if.
        return node;
      }
      stop = list(node.orElse);
      if (!stop) return Unexpected(stop.error());
      // After a plain else the branch can close with end alone; a second else, with or without an
      // if, is refused.
      if (*stop != "end") return Unexpected(stop->empty() ? errors::New("unexpected EOF") : errors::New("expected end; found else"));
    }
    return node;
  }

  std::vector<Piece> pieces_;
  size_t pos_ = 0;
  std::vector<Token> pendingElse_;
};

// ---- execution ----

bool isTrue(const Operand& v) {
  // Must come first, as the switch below dereferences v.
  if (isNilLike(v)) return false;
  using K = Value::Kind;
  switch (v->kind()) {
    case K::Bool: return v->AsBool();
    case K::Int:
    case K::Duration: return v->AsInt() != 0;
    case K::Uint: return v->AsUint() != 0;
    case K::Float: return v->AsFloat() != 0;
    // Length decides, not content, so the strings "false" and "0" count as true.
    case K::String:
    case K::Bytes: return !v->AsString().empty();
    case K::List: return !v->AsList().empty();
    case K::Map: return !v->AsMap().empty();
    default: return true;
  }
}

// An absent key prints "<no value>" and a stored null prints "<nil>". The literal nil evaluates to
// an empty Operand, so it prints as an absent key does.
std::string printed(const Operand& v) {
  if (!v) return "<no value>";
  if (v->IsNil()) return "<nil>";
  if (v->kind() == Value::Kind::String) return v->AsString();
  return v->String();
}

// The kinds that compare with each other; lists and maps compare with none.
enum class Basic { Bool, Int, Float, String, Other };

Basic basicKind(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Bool: return Basic::Bool;
    // Both integer kinds map to Int, which leaves equal() to settle signed against unsigned.
    case K::Int:
    case K::Uint: return Basic::Int;
    case K::Float: return Basic::Float;
    case K::String:
    case K::Bytes: return Basic::String;
    default: return Basic::Other;
  }
}

Result<bool> equal(const Operand& a, const Operand& b) {
  // Decided before the kinds are looked at, so comparing a list with nil gives false, while
  // comparing it with another list is an error.
  if (isNilLike(a) || isNilLike(b)) return isNilLike(a) && isNilLike(b);
  Basic ka = basicKind(*a);
  if (ka == Basic::Other || basicKind(*b) == Basic::Other) return Unexpected(errors::New("non-comparable type"));
  if (ka != basicKind(*b)) return Unexpected(errors::New("incompatible types for comparison"));
  switch (ka) {
    case Basic::Bool: return a->AsBool() == b->AsBool();
    case Basic::Int: {
      const bool ua = a->kind() == Value::Kind::Uint, ub = b->kind() == Value::Kind::Uint;
      if (ua == ub) return ua ? a->AsUint() == b->AsUint() : a->AsInt() == b->AsInt();
      const int64_t s = ua ? b->AsInt() : a->AsInt();
      const uint64_t u = ua ? a->AsUint() : b->AsUint();
      // Without the sign test, -1 would convert to 2^64 - 1 and equal that unsigned value.
      return s >= 0 && static_cast<uint64_t>(s) == u;
    }
    case Basic::Float: return a->AsFloat() == b->AsFloat();
    case Basic::String: return a->AsString() == b->AsString();
    case Basic::Other: break;
  }
  return false;
}

// Holds references to the template's name and the data, so it must not outlive either.
class Executor {
 public:
  Executor(const std::string& name, const ValueMap& data) : name_(name), data_(data) {}

  // Appends as it goes, so a failure leaves partial output in out; Execute then returns the error
  // instead of that text.
  Status Walk(const std::vector<TemplateNode>& nodes, std::string& out) {
    for (const TemplateNode& n : nodes) {
      switch (n.kind) {
        case TemplateNode::Kind::Text: out += n.text; break;
        case TemplateNode::Kind::Action: {
          HY_TRY_ASSIGN(Operand v, eval(n.expr));
          out += printed(v);
          break;
        }
        case TemplateNode::Kind::If: {
          HY_TRY_ASSIGN(Operand cond, eval(n.expr));
          // Just the chosen branch is walked, so a call with wrong arguments in the other one
          // raises no error.
          HY_TRY(Walk(isTrue(cond) ? n.body : n.orElse, out));
          break;
        }
        case TemplateNode::Kind::List: HY_TRY(Walk(n.body, out)); break;
      }
    }
    return Ok();
  }

 private:
  Error callError(const std::string& fn, std::string_view why) const {
    return Errorf("template: %s: error calling %s: %s", name_, fn, why);
  }

  Result<Operand> eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Field: {
        auto it = data_.find(e.text);
        if (it == data_.end()) return Operand();
        return Operand(it->second);
      }
      case Expr::Kind::String: return Operand(Value(e.text));
      case Expr::Kind::Nil: return Operand();
      case Expr::Kind::Bool: return Operand(Value(e.boolean));
      case Expr::Kind::Call: return call(e);
    }
    return Operand();
  }

  Result<Operand> call(const Expr& e) {
    const std::string& fn = e.text;
    if (fn == "and") {
      if (e.args.empty()) return Unexpected(callError(fn, "wrong number of args: want at least 1 got 0"));
      // Stops at the first false-like argument, leaving the rest unevaluated.
      Operand v;
      // The result is the last value evaluated, not a bool. With .a "x" and .b "", "and .a .b .c"
      // gives "" and does not look up .c; when all the arguments are true-like it gives the last
      // one.
      for (const Expr& arg : e.args) {
        HY_TRY_ASSIGN(v, eval(arg));
        if (!isTrue(v)) break;
      }
      return v;
    }
    if (fn == "snowflakeAccountFromURL") {
      if (e.args.size() != 1) {
        return Unexpected(callError(fn, Sprintf("wrong number of args: want 1 got %d", e.args.size())));
      }
      HY_TRY_ASSIGN(Operand v, eval(e.args.front()));
      // An absent key is an error here, not an empty result, so a template whose key may be absent
      // has to guard the call with an if.
      if (isNilLike(v) || v->kind() != Value::Kind::String) return Unexpected(callError(fn, "argument is not a string"));
      return Operand(Value(SnowflakeAccountFromURL(v->AsString())));
    }
    // eq and ne.
    if (e.args.size() != 2) {
      return Unexpected(callError(fn, Sprintf("wrong number of args: want 2 got %d", e.args.size())));
    }
    // Unlike and, these evaluate both arguments. An error from a nested call passes up as it is,
    // naming the inner function.
    HY_TRY_ASSIGN(Operand a, eval(e.args[0]));
    HY_TRY_ASSIGN(Operand b, eval(e.args[1]));
    auto same = equal(a, b);
    if (!same) return Unexpected(callError(fn, same.error().Message()));
    return Operand(Value(fn == "eq" ? *same : !*same));
  }

  const std::string& name_;
  const ValueMap& data_;
};

}  // namespace

Result<std::shared_ptr<const TextTemplate>> TextTemplate::Parse(std::string name, std::string_view text) {
  // The whole text is split before any action is parsed, so an unclosed action is reported ahead
  // of a syntax error that stands earlier in the text.
  auto pieces = splitActions(text);
  if (!pieces) return Unexpected(Errorf("template: %s: %s", name, pieces.error().Message()));
  auto root = TreeParser(std::move(*pieces)).Root();
  if (!root) return Unexpected(Errorf("template: %s: %s", name, root.error().Message()));
  // name is moved only here, since both error messages above still use it.
  return std::make_shared<const TextTemplate>(std::move(name),
                                              std::make_shared<const TemplateNode>(std::move(*root)));
}

Result<std::string> TextTemplate::Execute(const ValueMap& data) const {
  std::string out;
  Executor ex(name_, data);
  HY_TRY(ex.Walk(root_->body, out));
  return out;
}

std::shared_ptr<const TextTemplate> MustTemplate(std::string name, std::string_view text) {
  auto t = TextTemplate::Parse(std::move(name), text);
  // The exception carries Parse's message, which includes the template's name.
  if (!t) throw std::logic_error(t.error().Message());
  return *t;
}

}  // namespace halyard::auth::oauth2
