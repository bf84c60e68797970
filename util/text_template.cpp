#include "util/text_template.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ostream>
#include <utility>

#include "util/fmt.h"

namespace halyard::util {
namespace internal {

// An argument or a command: dot, a field chain from dot, a literal, nil or a
// call of a function.
struct templateExpr {
  enum class Kind { kDot, kField, kLiteral, kNil, kCall };
  Kind kind = Kind::kDot;
  std::vector<std::string> fields;  // kField
  Value literal;                    // kLiteral
  std::string fn;                   // kCall
  std::vector<templateExpr> args;   // kCall
  std::string source;               // as written, for execution errors
  size_t offset = 0;                // in the template's text
};

struct templateNode {
  enum class Kind { kText, kAction, kIf, kRange };
  Kind kind = Kind::kText;
  std::string text;
  templateExpr expr;
  std::vector<templateNode> body;
  // The {{else}} branch; an {{else if}} is an if node alone in it.
  std::vector<templateNode> orElse;
};

struct templateTree {
  std::string name;
  std::string text;
  MissingKey missingKey = MissingKey::kError;
  std::map<std::string, TemplateFunc, std::less<>> funcs;
  std::vector<templateNode> body;
};

}  // namespace internal

namespace {

using internal::templateExpr;
using internal::templateNode;
using internal::templateTree;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool isBuiltin(std::string_view name) { return name == "eq" || name == "ne" || name == "and" || name == "or"; }

int lineOf(std::string_view src, size_t offset) {
  return 1 + static_cast<int>(std::count(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

int columnOf(std::string_view src, size_t offset) {
  size_t nl = src.rfind('\n', offset == 0 ? 0 : offset - 1);
  if (offset == 0 || nl == std::string_view::npos) return static_cast<int>(offset);
  return static_cast<int>(offset - nl - 1);
}

// ---- cutting the text into plain text and actions ----

// One piece of the source: text, or the trimmed inside of an action.
struct item {
  bool action = false;
  std::string text;
  size_t offset = 0;
};

// The end of the action that starts at from: the offset of its "}}", quoted
// texts skipped, or npos.
size_t actionClose(std::string_view src, size_t from) {
  if (src.substr(from).starts_with("/*")) {
    size_t end = src.find("*/", from + 2);
    if (end == std::string_view::npos) return end;
    return src.find("}}", end + 2);
  }
  for (size_t i = from; i + 1 < src.size(); i++) {
    char c = src[i];
    if (c == '"' || c == '`') {
      for (i++; i < src.size() && src[i] != c; i++) {
        if (c == '"' && src[i] == '\\') i++;
      }
      continue;
    }
    if (c == '}' && src[i + 1] == '}') return i;
  }
  return std::string_view::npos;
}

Result<std::vector<item>> lex(const std::string& name, std::string_view src) {
  std::vector<item> items;
  size_t pos = 0;
  bool trimNext = false;
  while (pos <= src.size()) {
    size_t open = src.find("{{", pos);
    std::string text(src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    if (trimNext) text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isSpace));
    if (open == std::string_view::npos) {
      if (!text.empty()) items.push_back({false, std::move(text), pos});
      break;
    }
    size_t from = open + 2;
    if (from + 1 < src.size() && src[from] == '-' && isSpace(src[from + 1])) {
      while (!text.empty() && isSpace(text.back())) text.pop_back();
      from++;
    }
    if (!text.empty()) items.push_back({false, std::move(text), pos});
    size_t scan = from;
    while (scan < src.size() && isSpace(src[scan])) scan++;
    size_t close = actionClose(src, scan);
    if (close == std::string_view::npos) {
      return Unexpected(Errorf("template: %s:%d: unclosed action", name, lineOf(src, open)));
    }
    size_t end = close;
    trimNext = false;
    if (end >= from + 2 && src[end - 1] == '-' && isSpace(src[end - 2])) {
      trimNext = true;
      end--;
    }
    std::string_view inside = src.substr(from, end - from);
    while (!inside.empty() && isSpace(inside.front())) inside.remove_prefix(1);
    while (!inside.empty() && isSpace(inside.back())) inside.remove_suffix(1);
    if (!inside.starts_with("/*")) {
      items.push_back({true, std::string(inside), static_cast<size_t>(inside.data() - src.data())});
    }
    pos = close + 2;
  }
  return items;
}

// ---- the words of one action ----

struct token {
  enum class Kind { kWord, kNumber, kField, kDot, kString, kLParen, kRParen };
  Kind kind;
  std::string text;  // a string's decoded value, otherwise as written
  size_t begin = 0;  // offsets in the template's text
  size_t end = 0;
};

// Splits an action (at offset base of the template) into tokens; the
// message of a failure has no position.
Result<std::vector<token>> tokenize(std::string_view action, size_t base) {
  std::vector<token> out;
  size_t pos = 0;
  auto word = [&](size_t from) {
    size_t at = from;
    while (at < action.size() && isWordChar(action[at])) at++;
    return at;
  };
  while (true) {
    while (pos < action.size() && isSpace(action[pos])) pos++;
    if (pos >= action.size()) return out;
    const size_t start = pos;
    const char c = action[pos];
    token t{token::Kind::kWord, "", base + start, 0};
    if (c == '(' || c == ')') {
      t.kind = c == '(' ? token::Kind::kLParen : token::Kind::kRParen;
      t.text = std::string(1, c);
      pos++;
    } else if (c == '"') {
      t.kind = token::Kind::kString;
      for (pos++;; pos++) {
        if (pos >= action.size()) return Unexpected(errors::New("unterminated quoted string"));
        char s = action[pos];
        if (s == '"') break;
        if (s == '\\') {
          if (++pos >= action.size()) return Unexpected(errors::New("unterminated quoted string"));
          switch (action[pos]) {
            case 'n': t.text += '\n'; break;
            case 't': t.text += '\t'; break;
            case '"': t.text += '"'; break;
            case '\\': t.text += '\\'; break;
            default: return Unexpected(errors::New("unknown escape sequence in string"));
          }
          continue;
        }
        t.text += s;
      }
      pos++;
    } else if (c == '`') {
      t.kind = token::Kind::kString;
      size_t close = action.find('`', pos + 1);
      if (close == std::string_view::npos) return Unexpected(errors::New("unterminated raw quoted string"));
      t.text = std::string(action.substr(pos + 1, close - pos - 1));
      pos = close + 1;
    } else if (c == '.') {
      // A chain of fields, or dot itself.
      pos++;
      t.kind = token::Kind::kDot;
      while (pos < action.size() && isWordChar(action[pos])) {
        t.kind = token::Kind::kField;
        pos = word(pos);
        if (pos < action.size() && action[pos] == '.') pos++;
      }
      if (action[pos - 1] == '.' && t.kind == token::Kind::kField) {
        return Unexpected(Errorf("bad field %s", action.substr(start, pos - start)));
      }
      if (pos < action.size() && !isSpace(action[pos]) && action[pos] != '(' && action[pos] != ')') {
        return Unexpected(Errorf("bad field %s", action.substr(start, pos + 1 - start)));
      }
      t.text = std::string(action.substr(start, pos - start));
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+') && pos + 1 < action.size() &&
                std::isdigit(static_cast<unsigned char>(action[pos + 1])))) {
      // Everything a number could be made of, so that 1.5 or 1e3 fails as
      // a whole rather than splitting into a number and a field.
      t.kind = token::Kind::kNumber;
      for (pos++; pos < action.size() && (isWordChar(action[pos]) || action[pos] == '.'); pos++) {
      }
      t.text = std::string(action.substr(start, pos - start));
    } else if (isWordChar(c)) {
      pos = word(pos);
      t.text = std::string(action.substr(start, pos - start));
    } else {
      return Unexpected(Errorf("unexpected %q in command", std::string(1, c)));
    }
    t.end = base + pos;
    out.push_back(std::move(t));
  }
}

// ---- parsing ----

class exprParser {
 public:
  exprParser(std::string_view src, const templateTree& tree, std::vector<token> tokens)
      : src_(src), tree_(tree), tokens_(std::move(tokens)) {}

  // The whole token list as one command.
  Result<templateExpr> Command() {
    HY_TRY_ASSIGN(templateExpr e, command());
    if (pos_ != tokens_.size()) return Unexpected(Errorf("unexpected %q in command", tokens_[pos_].text));
    if (e.kind == templateExpr::Kind::kNil) return Unexpected(errors::New("nil is not a command"));
    return e;
  }

 private:
  bool atEnd() const { return pos_ >= tokens_.size() || tokens_[pos_].kind == token::Kind::kRParen; }

  bool isFunction(const token& t) const {
    return t.kind == token::Kind::kWord && (isBuiltin(t.text) || tree_.funcs.contains(t.text));
  }

  // The source of tokens [from, pos_).
  std::string sourceFrom(size_t from) const {
    return std::string(src_.substr(tokens_[from].begin, tokens_[pos_ - 1].end - tokens_[from].begin));
  }

  Result<templateExpr> command() {
    if (atEnd()) return Unexpected(errors::New("missing value for command"));
    const size_t from = pos_;
    const token& first = tokens_[pos_];
    if (isFunction(first)) {
      ++pos_;
      templateExpr call;
      call.kind = templateExpr::Kind::kCall;
      call.fn = first.text;
      call.offset = first.begin;
      while (!atEnd()) {
        HY_TRY_ASSIGN(templateExpr arg, operand());
        call.args.push_back(std::move(arg));
      }
      call.source = sourceFrom(from);
      return call;
    }
    HY_TRY_ASSIGN(templateExpr e, operand());
    if (!atEnd()) return Unexpected(Errorf("can't give argument to non-function %s", sourceFrom(from)));
    return e;
  }

  Result<templateExpr> operand() {
    const token& t = tokens_[pos_++];
    templateExpr e;
    e.source = std::string(src_.substr(t.begin, t.end - t.begin));
    e.offset = t.begin;
    switch (t.kind) {
      case token::Kind::kDot: return e;
      case token::Kind::kField: {
        e.kind = templateExpr::Kind::kField;
        std::string_view rest = std::string_view(t.text).substr(1);
        for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
          e.fields.emplace_back(rest.substr(0, dot));
        }
        e.fields.emplace_back(rest);
        return e;
      }
      case token::Kind::kString:
        e.kind = templateExpr::Kind::kLiteral;
        e.literal = t.text;
        return e;
      case token::Kind::kNumber: {
        int64_t n = 0;
        const char* first = t.text.data() + (t.text.front() == '+' ? 1 : 0);
        auto [p, ec] = std::from_chars(first, t.text.data() + t.text.size(), n);
        if (ec != std::errc() || p != t.text.data() + t.text.size()) {
          return Unexpected(Errorf("bad number syntax: %q", t.text));
        }
        e.kind = templateExpr::Kind::kLiteral;
        e.literal = n;
        return e;
      }
      case token::Kind::kLParen: {
        HY_TRY_ASSIGN(templateExpr inner, command());
        if (pos_ >= tokens_.size()) return Unexpected(errors::New("unclosed left paren"));
        ++pos_;
        return inner;
      }
      case token::Kind::kWord:
        if (t.text == "nil") {
          e.kind = templateExpr::Kind::kNil;
          return e;
        }
        if (t.text == "true" || t.text == "false") {
          e.kind = templateExpr::Kind::kLiteral;
          e.literal = t.text == "true";
          return e;
        }
        if (isFunction(t)) {
          e.kind = templateExpr::Kind::kCall;
          e.fn = t.text;
          return e;
        }
        return Unexpected(Errorf("function %q not defined", t.text));
      case token::Kind::kRParen: break;
    }
    return Unexpected(errors::New("unexpected right paren"));
  }

  std::string_view src_;
  const templateTree& tree_;
  std::vector<token> tokens_;
  size_t pos_ = 0;
};

std::string_view keyword(std::string_view action) {
  size_t end = 0;
  while (end < action.size() && isWordChar(action[end])) end++;
  return action.substr(0, end);
}

class parser {
 public:
  parser(const templateTree& tree, std::vector<item> items) : tree_(tree), items_(std::move(items)) {}

  // Parses nodes up to an {{end}} or {{else}} (returned through stop) or,
  // at the top level, to the end of the items.
  Result<std::vector<templateNode>> list(bool nested, std::string* stop) {
    std::vector<templateNode> out;
    while (pos_ < items_.size()) {
      const item& it = items_[pos_++];
      if (!it.action) {
        templateNode n;
        n.text = it.text;
        out.push_back(std::move(n));
        continue;
      }
      std::string_view kw = keyword(it.text);
      if (kw == "end" || kw == "else") {
        if (!nested) return Unexpected(fail(it, Sprintf("unexpected {{%s}}", kw)));
        *stop = it.text;
        stopItem_ = &it;
        return out;
      }
      if (kw == "if" || kw == "range") {
        HY_TRY_ASSIGN(templateNode n, control(it, kw == "if" ? templateNode::Kind::kIf : templateNode::Kind::kRange,
                                              kw.size()));
        out.push_back(std::move(n));
        continue;
      }
      HY_TRY_ASSIGN(templateExpr e, pipeline(it, 0, "command"));
      templateNode n;
      n.kind = templateNode::Kind::kAction;
      n.expr = std::move(e);
      out.push_back(std::move(n));
    }
    if (nested) {
      return Unexpected(Errorf("template: %s:%d: unexpected EOF", tree_.name, lineOf(tree_.text, tree_.text.size())));
    }
    return out;
  }

 private:
  Error fail(const item& it, std::string_view message) const {
    return Errorf("template: %s:%d: %s", tree_.name, lineOf(tree_.text, it.offset), message);
  }

  // The command of an action after its first skip bytes; what names the
  // action in "missing value for <what>".
  Result<templateExpr> pipeline(const item& it, size_t skip, std::string_view what) {
    auto tokens = tokenize(std::string_view(it.text).substr(skip), it.offset + skip);
    if (!tokens) return Unexpected(fail(it, tokens.error().Message()));
    if (tokens->empty()) return Unexpected(fail(it, Sprintf("missing value for %s", what)));
    auto e = exprParser(tree_.text, tree_, std::move(*tokens)).Command();
    if (!e) return Unexpected(fail(it, e.error().Message()));
    return e;
  }

  // An if or range whose pipeline follows the first skip bytes of it: its
  // body, an optional else branch (an "else if" nests an if node there
  // sharing this {{end}}).
  Result<templateNode> control(const item& it, templateNode::Kind kind, size_t skip) {
    templateNode n;
    n.kind = kind;
    HY_TRY_ASSIGN(n.expr, pipeline(it, skip, kind == templateNode::Kind::kIf ? "if" : "range"));
    std::string stop;
    HY_TRY_ASSIGN(n.body, list(true, &stop));
    if (keyword(stop) == "end") {
      if (stop != "end") return Unexpected(fail(*stopItem_, Sprintf("unexpected %s in end", stop)));
      return n;
    }
    const item& elseItem = *stopItem_;
    std::string_view rest = std::string_view(stop).substr(4);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) {
      HY_TRY_ASSIGN(n.orElse, list(true, &stop));
      if (stop != "end") return Unexpected(fail(*stopItem_, Sprintf("expected end; found {{%s}}", stop)));
      return n;
    }
    if (kind != templateNode::Kind::kIf || keyword(rest) != "if") {
      return Unexpected(fail(elseItem, Sprintf("unexpected %q in else", rest)));
    }
    const size_t afterIf = elseItem.text.size() - rest.size() + 2;
    HY_TRY_ASSIGN(templateNode nested, control(elseItem, templateNode::Kind::kIf, afterIf));
    n.orElse.push_back(std::move(nested));
    return n;
  }

  const templateTree& tree_;
  std::vector<item> items_;
  size_t pos_ = 0;
  const item* stopItem_ = nullptr;
};

// ---- execution ----

bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: return false;
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int:
    case Value::Kind::Duration: return v.AsInt() != 0;
    case Value::Kind::Uint: return v.AsUint() != 0;
    case Value::Kind::Float: return v.AsFloat() != 0;
    case Value::Kind::String:
    case Value::Kind::Bytes: return !v.AsString().empty();
    case Value::Kind::List: return !v.AsList().empty();
    case Value::Kind::Map: return !v.AsMap().empty();
    default: return true;
  }
}

// The kinds that compare with each other; lists and maps compare with none.
enum class basic { kBool, kInt, kFloat, kString, kOther };

basic basicKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return basic::kBool;
    case Value::Kind::Int:
    case Value::Kind::Uint: return basic::kInt;
    case Value::Kind::Float: return basic::kFloat;
    case Value::Kind::String:
    case Value::Kind::Bytes: return basic::kString;
    default: return basic::kOther;
  }
}

// nil equals only nil (the missing value is nil too).
Result<bool> equal(const Value& a, const Value& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  const basic ka = basicKind(a);
  if (ka == basic::kOther || basicKind(b) == basic::kOther) return Unexpected(errors::New("non-comparable type"));
  if (ka != basicKind(b)) return Unexpected(errors::New("incompatible types for comparison"));
  switch (ka) {
    case basic::kBool: return a.AsBool() == b.AsBool();
    case basic::kInt: {
      const bool ua = a.kind() == Value::Kind::Uint, ub = b.kind() == Value::Kind::Uint;
      if (ua == ub) return ua ? a.AsUint() == b.AsUint() : a.AsInt() == b.AsInt();
      const int64_t s = ua ? b.AsInt() : a.AsInt();
      const uint64_t u = ua ? a.AsUint() : b.AsUint();
      return s >= 0 && static_cast<uint64_t>(s) == u;
    }
    case basic::kFloat: return a.AsFloat() == b.AsFloat();
    case basic::kString: return a.AsString() == b.AsString();
    case basic::kOther: break;
  }
  return false;
}

std::string printed(const Value& v) {
  if (v.IsNil()) return "<no value>";
  if (v.kind() == Value::Kind::String) return v.AsString();
  return v.String();
}

class executor {
 public:
  executor(const templateTree& tree, std::string& out) : tree_(tree), out_(out) {}

  Status run(const std::vector<templateNode>& nodes, const Value& dot) {
    for (const templateNode& n : nodes) HY_TRY(one(n, dot));
    return Ok();
  }

 private:
  Status one(const templateNode& n, const Value& dot) {
    if (n.kind == templateNode::Kind::kText) {
      out_ += n.text;
      return Ok();
    }
    HY_TRY_ASSIGN(Value v, eval(n.expr, dot));
    switch (n.kind) {
      case templateNode::Kind::kAction: out_ += printed(v); return Ok();
      case templateNode::Kind::kIf: return run(truth(v) ? n.body : n.orElse, dot);
      default: break;
    }
    if (v.kind() != Value::Kind::List) {
      if (v.IsNil()) return run(n.orElse, dot);
      return Unexpected(failAt(n.expr, Sprintf("range can't iterate over %v", v)));
    }
    if (v.AsList().empty()) return run(n.orElse, dot);
    for (const Value& e : v.AsList()) HY_TRY(run(n.body, e));
    return Ok();
  }

  Result<Value> eval(const templateExpr& e, const Value& dot) {
    switch (e.kind) {
      case templateExpr::Kind::kDot: return dot;
      case templateExpr::Kind::kLiteral: return e.literal;
      case templateExpr::Kind::kNil: return Value();
      case templateExpr::Kind::kField: return field(e, dot);
      case templateExpr::Kind::kCall: return call(e, dot);
    }
    return Value();
  }

  Result<Value> field(const templateExpr& e, const Value& dot) {
    const bool lenient = tree_.missingKey == MissingKey::kNoValue;
    Value v = dot;
    for (const std::string& f : e.fields) {
      if (v.kind() != Value::Kind::Map) {
        if (v.IsNil() && lenient) continue;
        if (v.IsNil()) return Unexpected(failAt(e, Sprintf("nil pointer evaluating %s", e.source)));
        return Unexpected(failAt(e, Sprintf("can't evaluate field %s in type %s", f, v.TypeName())));
      }
      auto it = v.AsMap().find(f);
      if (it == v.AsMap().end()) {
        if (!lenient) return Unexpected(failAt(e, Sprintf("can't evaluate field %s", f)));
        v = Value();
        continue;
      }
      Value next = it->second;
      v = std::move(next);
    }
    return v;
  }

  Error callError(const templateExpr& e, std::string_view why) const {
    return failAt(e, Sprintf("error calling %s: %s", e.fn, why));
  }

  Result<Value> call(const templateExpr& e, const Value& dot) {
    const std::string& fn = e.fn;
    if (fn == "and" || fn == "or") {
      if (e.args.empty()) return Unexpected(callError(e, "wrong number of args: want at least 1 got 0"));
      // The first argument that decides, the rest left unevaluated.
      Value v;
      for (const templateExpr& arg : e.args) {
        HY_TRY_ASSIGN(v, eval(arg, dot));
        if (truth(v) == (fn == "or")) break;
      }
      return v;
    }
    if (fn == "eq" || fn == "ne") {
      if (e.args.size() != 2) {
        return Unexpected(callError(e, Sprintf("wrong number of args: want 2 got %d", e.args.size())));
      }
      HY_TRY_ASSIGN(Value a, eval(e.args[0], dot));
      HY_TRY_ASSIGN(Value b, eval(e.args[1], dot));
      auto same = equal(a, b);
      if (!same) return Unexpected(callError(e, same.error().Message()));
      return Value(fn == "eq" ? *same : !*same);
    }
    const TemplateFunc& f = tree_.funcs.find(fn)->second;
    if (e.args.size() != f.arity) {
      return Unexpected(callError(e, Sprintf("wrong number of args: want %d got %d", f.arity, e.args.size())));
    }
    std::vector<Value> args;
    args.reserve(e.args.size());
    for (const templateExpr& arg : e.args) {
      HY_TRY_ASSIGN(Value v, eval(arg, dot));
      args.push_back(std::move(v));
    }
    auto v = f.call(args);
    if (!v) return Unexpected(callError(e, v.error().Message()));
    return v;
  }

  Error failAt(const templateExpr& e, const std::string& message) const {
    return Errorf("template: %s:%d:%d: executing %q at <%s>: %s", tree_.name, lineOf(tree_.text, e.offset),
                  columnOf(tree_.text, e.offset), tree_.name, e.source, message);
  }

  const templateTree& tree_;
  std::string& out_;
};

}  // namespace

Result<TextTemplate> TextTemplate::Parse(std::string name, std::string_view text, TemplateOptions options) {
  auto tree = std::make_shared<templateTree>();
  tree->name = std::move(name);
  tree->text = std::string(text);
  tree->missingKey = options.missingKey;
  tree->funcs = std::move(options.funcs);
  std::erase_if(tree->funcs, [](const auto& f) { return isBuiltin(f.first) || !f.second.call; });
  HY_TRY_ASSIGN(std::vector<item> items, lex(tree->name, tree->text));
  parser p(*tree, std::move(items));
  HY_TRY_ASSIGN(tree->body, p.list(false, nullptr));
  return TextTemplate(std::move(tree));
}

const std::string& TextTemplate::Name() const { return tree_->name; }

Status TextTemplate::Execute(std::ostream& out, const Value& data) const {
  std::string text;
  Status st = executor(*tree_, text).run(tree_->body, data);
  out << text;
  out.flush();
  return st;
}

Result<std::string> TextTemplate::Execute(const Value& data) const {
  std::string text;
  HY_TRY(executor(*tree_, text).run(tree_->body, data));
  return text;
}

}  // namespace halyard::util
