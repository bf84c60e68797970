#include "environments/definition_file.h"

#include <yaml.h>

#include <cctype>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fmt.h"

namespace halyard::environments {

namespace {

// The file as a tree of plain nodes, read with libyaml's event parser: an
// order of magnitude faster than a yaml-cpp document, which dominated the
// cost of a whole sync.
struct Node {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  std::string scalar;
  size_t line = 0;
  // Items of a sequence; keys and values of a mapping, alternating.
  std::vector<const Node*> children;

  bool IsNull() const { return kind == Kind::Null; }
  bool IsScalar() const { return kind == Kind::Scalar; }
  bool IsSequence() const { return kind == Kind::Sequence; }
  bool IsMap() const { return kind == Kind::Map; }
};

// Plain scalars that YAML's core schema reads as null.
bool isNullScalar(const yaml_event_t& e) {
  if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE || e.data.scalar.tag != nullptr) return false;
  const std::string_view v(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// The nodes of the first document; aliases point at their anchor's node.
class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The root, or nullptr for a stream without a document or an empty one.
  const Node* Root() const { return root_; }

  Status Parse(std::string_view contents) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return std::unexpected(errors::New("yaml: cannot allocate a parser"));
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(contents.data()), contents.size());
    Status st = events(parser);
    yaml_parser_delete(&parser);
    return st;
  }

 private:
  Status events(yaml_parser_t& parser) {
    std::vector<Node*> open;
    for (;;) {
      yaml_event_t e;
      if (!yaml_parser_parse(&parser, &e)) {
        const size_t line = parser.problem_mark.line + 1;
        return std::unexpected(errors::New(Sprintf("yaml: line %d: %s", static_cast<int64_t>(line),
                                                   std::string(parser.problem ? parser.problem : "syntax error"))));
      }
      const yaml_event_type_t type = e.type;
      Node* made = nullptr;
      const yaml_char_t* anchor = nullptr;
      if (type == YAML_SCALAR_EVENT) {
        made = add(e, isNullScalar(e) ? Node::Kind::Null : Node::Kind::Scalar);
        if (made->IsScalar()) made->scalar.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        anchor = e.data.scalar.anchor;
      } else if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
        made = add(e, type == YAML_SEQUENCE_START_EVENT ? Node::Kind::Sequence : Node::Kind::Map);
        anchor = type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
      } else if (type == YAML_ALIAS_EVENT) {
        auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        const Node* target = it == anchors_.end() ? nullptr : it->second;
        if (target == nullptr) {
          const size_t line = e.start_mark.line + 1;
          yaml_event_delete(&e);
          return std::unexpected(errors::New(Sprintf("yaml: line %d: unknown anchor", static_cast<int64_t>(line))));
        }
        attach(open, target);
      }
      if (made != nullptr) {
        attach(open, made);
        if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = made;
        if (!made->IsScalar() && !made->IsNull()) open.push_back(made);
      }
      if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) open.pop_back();
      yaml_event_delete(&e);
      // Only the first document counts, as a single-document load reads it.
      if (type == YAML_DOCUMENT_END_EVENT || type == YAML_STREAM_END_EVENT) return {};
    }
  }

  Node* add(const yaml_event_t& e, Node::Kind kind) {
    Node* n = &nodes_.emplace_back();
    n->kind = kind;
    n->line = e.start_mark.line;
    return n;
  }

  void attach(const std::vector<Node*>& open, const Node* n) {
    if (open.empty()) {
      if (root_ == nullptr) root_ = n;
      return;
    }
    open.back()->children.push_back(n);
  }

  // A deque keeps every node where it was made, as the aliases need.
  std::deque<Node> nodes_;
  std::map<std::string, const Node*> anchors_;
  const Node* root_ = nullptr;
};

Error At(const Node& n, const std::string& what) {
  return errors::New(Sprintf("line %d: %s", static_cast<int64_t>(n.line + 1), what));
}

// YAML's boolean words in lower, upper or title case, as the first reader
// of this file took them.
std::optional<bool> boolOf(const std::string& v) {
  if (v.empty()) return std::nullopt;
  bool lower = true, upper = true, title = std::isupper(static_cast<unsigned char>(v[0])) != 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    lower = lower && std::islower(c) != 0;
    upper = upper && std::isupper(c) != 0;
    if (i > 0) title = title && std::islower(c) != 0;
  }
  if (!lower && !upper && !title) return std::nullopt;
  std::string folded;
  for (char c : v) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* t : {"y", "yes", "true", "on"}) {
    if (folded == t) return true;
  }
  for (const char* f : {"n", "no", "false", "off"}) {
    if (folded == f) return false;
  }
  return std::nullopt;
}

using FieldMap = std::map<std::string_view, const Node*>;

// The first value of each key; later repeats are ignored.
Result<FieldMap> Fields(const Node& n, std::string_view type) {
  if (!n.IsMap()) return std::unexpected(At(n, Sprintf("cannot read a %s from a non-mapping", std::string(type))));
  FieldMap out;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    if (!n.children[i]->IsScalar()) continue;
    out.emplace(n.children[i]->scalar, n.children[i + 1]);
  }
  return out;
}

Status Text(const FieldMap& f, const char* key, std::string& out) {
  auto it = f.find(key);
  if (it == f.end() || it->second->IsNull()) return {};
  if (!it->second->IsScalar()) return std::unexpected(At(*it->second, Sprintf("%s must be a text", key)));
  out = it->second->scalar;
  return {};
}

Status OptText(const FieldMap& f, const char* key, std::optional<std::string>& out) {
  auto it = f.find(key);
  if (it == f.end() || it->second->IsNull()) return {};
  std::string v;
  if (auto st = Text(f, key, v); !st) return st;
  out = std::move(v);
  return {};
}

Status ReadInstallations(const FieldMap& f, const char* key, Installations& out) {
  auto it = f.find(key);
  if (it == f.end() || it->second->IsNull()) return {};
  auto inner = Fields(*it->second, "installations");
  if (!inner) return std::unexpected(inner.error());
  auto list = inner->find("installations");
  if (list == inner->end() || list->second->IsNull()) return {};
  if (!list->second->IsSequence()) return std::unexpected(At(*list->second, "installations must be a list"));
  for (const Node* item : list->second->children) {
    auto fi = Fields(*item, "installation");
    if (!fi) return std::unexpected(fi.error());
    Installation inst;
    if (auto st = Text(*fi, "version", inst.Version); !st) return st;
    if (auto st = Text(*fi, "path", inst.Path); !st) return st;
    out.List.push_back(std::move(inst));
  }
  return {};
}

Status ReadMounts(const FieldMap& f, std::vector<VolumeMount>& out) {
  auto it = f.find("volume_mounts");
  if (it == f.end() || it->second->IsNull()) return {};
  if (!it->second->IsSequence()) return std::unexpected(At(*it->second, "volume_mounts must be a list"));
  for (const Node* item : it->second->children) {
    auto fm = Fields(*item, "volume mount");
    if (!fm) return std::unexpected(fm.error());
    VolumeMount m;
    if (auto src = fm->find("source"); src != fm->end() && !src->second->IsNull()) {
      auto fs = Fields(*src->second, "volume source");
      if (!fs) return std::unexpected(fs.error());
      if (auto st = Text(*fs, "volume_type", m.Source.VolumeType); !st) return st;
      if (auto st = OptText(*fs, "nfs_host", m.Source.NFSHost); !st) return st;
      if (auto st = OptText(*fs, "nfs_export_path", m.Source.NFSExportPath); !st) return st;
      if (auto st = OptText(*fs, "pvc_name", m.Source.PVCName); !st) return st;
    }
    if (auto tgt = fm->find("target"); tgt != fm->end() && !tgt->second->IsNull()) {
      auto ft = Fields(*tgt->second, "volume target");
      if (!ft) return std::unexpected(ft.error());
      if (auto st = Text(*ft, "path", m.Target.Path); !st) return st;
      if (auto ro = ft->find("read_only"); ro != ft->end() && !ro->second->IsNull()) {
        const std::optional<bool> value = ro->second->IsScalar() ? boolOf(ro->second->scalar) : std::nullopt;
        if (!value) return std::unexpected(At(*ro->second, "read_only must be true or false"));
        m.Target.ReadOnly = *value;
      }
    }
    out.push_back(std::move(m));
  }
  return {};
}

Result<Definition> ReadDefinition(const Node& n) {
  auto f = Fields(n, "definition");
  if (!f) return std::unexpected(f.error());
  Definition d;
  if (auto st = Text(*f, "guid", d.GUID); !st) return std::unexpected(st.error());
  if (auto st = OptText(*f, "title", d.Title); !st) return std::unexpected(st.error());
  if (auto st = OptText(*f, "description", d.Description); !st) return std::unexpected(st.error());
  if (auto st = Text(*f, "name", d.Name); !st) return std::unexpected(st.error());
  if (auto st = Text(*f, "matching", d.Matching); !st) return std::unexpected(st.error());
  if (auto st = OptText(*f, "supervisor", d.Supervisor); !st) return std::unexpected(st.error());
  if (auto st = ReadInstallations(*f, "python", d.Python); !st) return std::unexpected(st.error());
  if (auto st = ReadInstallations(*f, "scrivel", d.Scrivel); !st) return std::unexpected(st.error());
  if (auto st = ReadInstallations(*f, "r", d.R); !st) return std::unexpected(st.error());
  if (auto st = ReadInstallations(*f, "tensorflow", d.TensorFlow); !st) return std::unexpected(st.error());
  if (auto st = ReadMounts(*f, d.VolumeMounts); !st) return std::unexpected(st.error());
  return d;
}

}  // namespace

Result<std::vector<Definition>> ParseDefinitions(std::string_view contents) {
  Tree tree;
  if (Status st = tree.Parse(contents); !st) return std::unexpected(st.error());
  std::vector<Definition> out;
  const Node* root = tree.Root();
  if (root == nullptr || root->IsNull()) return out;
  if (!root->IsSequence()) return std::unexpected(At(*root, "the environments file must hold a list"));
  for (const Node* item : root->children) {
    auto d = ReadDefinition(*item);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace halyard::environments
