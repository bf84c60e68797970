#include "util/text_template.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

#include "util/fmt.h"

namespace halyard::util {
namespace internal {

// One operand: ".", a field chain from dot, or a literal.
struct templateTerm {
  enum class Kind { kDot, kField, kLiteral };
  Kind kind = Kind::kDot;
  std::vector<std::string> fields;
  Value literal;
  std::string source;
};

struct templateNode {
  enum class Kind { kText, kAction, kIf, kRange };
  Kind kind = Kind::kText;
  std::string text;
  templateTerm term;
  size_t offset = 0;
  std::vector<templateNode> body;
  // The {{else}} branch; an {{else if}} is an if node alone in it.
  std::vector<templateNode> orElse;
};

}  // namespace internal

namespace {

using internal::templateNode;
using internal::templateTerm;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One lexed piece of the source: text, or the trimmed inside of an action.
struct item {
  bool action = false;
  std::string text;
  size_t offset = 0;
};

int lineOf(std::string_view src, size_t offset) {
  return 1 + static_cast<int>(std::count(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

int columnOf(std::string_view src, size_t offset) {
  size_t nl = src.rfind('\n', offset == 0 ? 0 : offset - 1);
  if (offset == 0 || nl == std::string_view::npos) return static_cast<int>(offset);
  return static_cast<int>(offset - nl - 1);
}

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

Result<templateTerm> parseTerm(const std::string& name, std::string_view src, const item& it, std::string_view word) {
  templateTerm t;
  t.source = std::string(word);
  if (word == ".") return t;
  if (word.starts_with('.')) {
    t.kind = templateTerm::Kind::kField;
    std::string_view rest = word.substr(1);
    while (true) {
      size_t dot = rest.find('.');
      std::string_view f = rest.substr(0, dot);
      bool ok = !f.empty() && std::all_of(f.begin(), f.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      });
      if (!ok) return Unexpected(Errorf("template: %s:%d: bad field %s", name, lineOf(src, it.offset), word));
      t.fields.emplace_back(f);
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    return t;
  }
  t.kind = templateTerm::Kind::kLiteral;
  if (word == "true" || word == "false") {
    t.literal = word == "true";
    return t;
  }
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
    std::string s;
    for (size_t i = 1; i + 1 < word.size(); i++) {
      char c = word[i];
      if (c == '\\' && i + 2 < word.size()) {
        c = word[++i];
        if (c == 'n') c = '\n';
        else if (c == 't') c = '\t';
      }
      s += c;
    }
    t.literal = s;
    return t;
  }
  if (word.size() >= 2 && word.front() == '`' && word.back() == '`') {
    t.literal = std::string(word.substr(1, word.size() - 2));
    return t;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec == std::errc() && p == word.data() + word.size()) {
    t.literal = n;
    return t;
  }
  return Unexpected(Errorf("template: %s:%d: function %q not defined", name, lineOf(src, it.offset), word));
}

// The one operand of an action's pipeline (the text after a keyword).
Result<templateTerm> parsePipeline(const std::string& name, std::string_view src, const item& it,
                                   std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  if (text.empty()) return Unexpected(Errorf("template: %s:%d: missing value for command", name, lineOf(src, it.offset)));
  size_t end = 0;
  if (text.front() == '"' || text.front() == '`') {
    char q = text.front();
    for (end = 1; end < text.size() && text[end] != q; end++) {
      if (q == '"' && text[end] == '\\') end++;
    }
    end = std::min(text.size(), end + 1);
  } else {
    while (end < text.size() && !isSpace(text[end])) end++;
  }
  std::string_view word = text.substr(0, end);
  std::string_view rest = text.substr(end);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  auto term = parseTerm(name, src, it, word);
  if (!term) return term;
  if (!rest.empty()) {
    return Unexpected(Errorf("template: %s:%d: can't give argument to non-function %s", name, lineOf(src, it.offset),
                             word));
  }
  return term;
}

std::string_view keyword(std::string_view action) {
  size_t end = 0;
  while (end < action.size() && !isSpace(action[end])) end++;
  return action.substr(0, end);
}

class parser {
 public:
  parser(const std::string& name, std::string_view src, std::vector<item> items)
      : name_(name), src_(src), items_(std::move(items)) {}

  // Parses nodes up to an {{end}} or {{else}} (returned through stop) or,
  // at the top level, to the end of the items.
  Result<std::vector<templateNode>> list(bool nested, std::string* stop) {
    std::vector<templateNode> out;
    while (pos_ < items_.size()) {
      const item& it = items_[pos_++];
      if (!it.action) {
        templateNode n;
        n.text = it.text;
        n.offset = it.offset;
        out.push_back(std::move(n));
        continue;
      }
      std::string_view kw = keyword(it.text);
      if (kw == "end" || kw == "else") {
        if (!nested) return Unexpected(Errorf("template: %s:%d: unexpected {{%s}}", name_, line(it), kw));
        *stop = it.text;
        return out;
      }
      if (kw == "if" || kw == "range") {
        auto n = control(it, kw == "if" ? templateNode::Kind::kIf : templateNode::Kind::kRange,
                         std::string_view(it.text).substr(kw.size()));
        if (!n) return Unexpected(n.error());
        out.push_back(std::move(*n));
        continue;
      }
      auto term = parsePipeline(name_, src_, it, it.text);
      if (!term) return Unexpected(term.error());
      templateNode n;
      n.kind = templateNode::Kind::kAction;
      n.term = std::move(*term);
      n.offset = it.offset;
      out.push_back(std::move(n));
    }
    if (nested) return Unexpected(Errorf("template: %s:%d: unexpected EOF", name_, lineOf(src_, src_.size())));
    return out;
  }

 private:
  int line(const item& it) const { return lineOf(src_, it.offset); }

  // An if or range whose pipeline is pipe: its body, an optional else
  // branch (an "else if" nests an if node there sharing this {{end}}).
  Result<templateNode> control(const item& it, templateNode::Kind kind, std::string_view pipe) {
    auto term = parsePipeline(name_, src_, it, pipe);
    if (!term) return Unexpected(term.error());
    templateNode n;
    n.kind = kind;
    n.term = std::move(*term);
    n.offset = it.offset;
    std::string stop;
    auto body = list(true, &stop);
    if (!body) return Unexpected(body.error());
    n.body = std::move(*body);
    if (keyword(stop) == "end") {
      if (stop != "end") return Unexpected(Errorf("template: %s:%d: unexpected %s in end", name_, line(it), stop));
      return n;
    }
    std::string_view rest = std::string_view(stop).substr(4);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) {
      auto orElse = list(true, &stop);
      if (!orElse) return Unexpected(orElse.error());
      if (stop != "end") return Unexpected(Errorf("template: %s:%d: expected end; found {{%s}}", name_, line(it), stop));
      n.orElse = std::move(*orElse);
      return n;
    }
    if (kind != templateNode::Kind::kIf || keyword(rest) != "if") {
      return Unexpected(Errorf("template: %s:%d: unexpected %q in else", name_, line(it), rest));
    }
    auto nested = control(it, templateNode::Kind::kIf, rest.substr(2));
    if (!nested) return Unexpected(nested.error());
    n.orElse.push_back(std::move(*nested));
    return n;
  }

  const std::string& name_;
  std::string_view src_;
  std::vector<item> items_;
  size_t pos_ = 0;
};

bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      return false;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
    case Value::Kind::Duration:
      return v.AsInt() != 0;
    case Value::Kind::Uint:
      return v.AsUint() != 0;
    case Value::Kind::Float:
      return v.AsFloat() != 0;
    case Value::Kind::String:
      return !v.AsString().empty();
    case Value::Kind::List:
      return !v.AsList().empty();
    case Value::Kind::Map:
      return !v.AsMap().empty();
    default:
      return true;
  }
}

class executor {
 public:
  executor(const std::string& name, std::string_view src, std::ostream& out) : name_(name), src_(src), out_(out) {}

  Status run(const std::vector<templateNode>& nodes, const Value& dot) {
    for (const templateNode& n : nodes) {
      if (Status st = one(n, dot); !st) return st;
    }
    return {};
  }

 private:
  Status one(const templateNode& n, const Value& dot) {
    if (n.kind == templateNode::Kind::kText) {
      out_ << n.text;
      return {};
    }
    auto v = eval(n, dot);
    if (!v) return Unexpected(v.error());
    if (n.kind == templateNode::Kind::kAction) {
      out_ << (v->IsNil() ? std::string("<no value>") : v->String());
      return {};
    }
    if (n.kind == templateNode::Kind::kIf) return run(truth(*v) ? n.body : n.orElse, dot);
    if (v->kind() != Value::Kind::List) {
      if (v->IsNil()) return run(n.orElse, dot);
      return failAt(n, Sprintf("range can't iterate over %v", *v));
    }
    if (v->AsList().empty()) return run(n.orElse, dot);
    for (const Value& e : v->AsList()) {
      if (Status st = run(n.body, e); !st) return st;
    }
    return {};
  }

  Result<Value> eval(const templateNode& n, const Value& dot) {
    if (n.term.kind == templateTerm::Kind::kLiteral) return n.term.literal;
    Value v = dot;
    for (const std::string& f : n.term.fields) {
      if (v.kind() != Value::Kind::Map) {
        if (v.IsNil()) return Unexpected(failAt(n, Sprintf("nil pointer evaluating %s", n.term.source)).error());
        return Unexpected(failAt(n, Sprintf("can't evaluate field %s in type %s", f, v.TypeName())).error());
      }
      auto it = v.AsMap().find(f);
      if (it == v.AsMap().end()) {
        return Unexpected(failAt(n, Sprintf("can't evaluate field %s", f)).error());
      }
      Value next = it->second;
      v = std::move(next);
    }
    return v;
  }

  Status failAt(const templateNode& n, const std::string& message) {
    return Unexpected(Errorf("template: %s:%d:%d: executing %q at <%s>: %s", name_, lineOf(src_, n.offset),
                             columnOf(src_, n.offset), name_, n.term.source, message));
  }

  const std::string& name_;
  std::string_view src_;
  std::ostream& out_;
};

}  // namespace

Result<TextTemplate> TextTemplate::Parse(std::string name, std::string_view text) {
  auto items = lex(name, text);
  if (!items) return Unexpected(items.error());
  parser p(name, text, std::move(*items));
  auto nodes = p.list(false, nullptr);
  if (!nodes) return Unexpected(nodes.error());
  auto root = std::make_shared<templateNode>();
  root->text = std::string(text);
  root->body = std::move(*nodes);
  return TextTemplate(std::move(name), std::move(root));
}

Status TextTemplate::Execute(std::ostream& out, const Value& data) const {
  executor ex(name_, root_->text, out);
  Status st = ex.run(root_->body, data);
  out.flush();
  return st;
}

}  // namespace halyard::util
