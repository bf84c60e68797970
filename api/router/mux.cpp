#include "api/router/mux.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "util/fmt.h"
#include "util/recent_keys.h"

namespace halyard::api::router {

namespace {

// Hashed lookup by view: a version's level holds about a hundred literals,
// and every API request walks it. Segments are short words: a byte-wise
// hash in place costs a fraction of the library's call.
struct segmentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

}  // namespace

struct Mux::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, segmentHash, std::equal_to<>> literals;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::optional<size_t> handle;
  std::string pattern;
  // A route's parameter names in the pattern's order.
  std::vector<std::string> paramNames;
};

struct Mux::Tree {
  std::string method;
  Node root;
};

namespace {

// A path's segments, and the parameters a walk collects: inline, as every
// API request splits its path and its route's.
using muxSegments = boost::container::small_vector<std::string_view, 12>;

// Splits "/a/b" into "a", "b"; "/" gives no segments.
muxSegments segments(std::string_view path) {
  muxSegments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                      : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

using util::NewStamp;

Mux::Mux() : stamp_(NewStamp()) {}
Mux::~Mux() = default;
Mux::Mux(Mux&& other) noexcept : trees_(std::move(other.trees_)), stamp_(NewStamp()) { other.stamp_ = NewStamp(); }
Mux& Mux::operator=(Mux&& other) noexcept {
  trees_ = std::move(other.trees_);
  stamp_ = NewStamp();
  other.stamp_ = NewStamp();
  return *this;
}

Status Mux::Add(std::string_view method, std::string_view pattern, size_t handle) {
  if (pattern.empty() || pattern.front() != '/') {
    return std::unexpected(Errorf("route pattern %q must begin with /", pattern));
  }
  Tree* tree = nullptr;
  for (auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  if (tree == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::string(method);
  }
  stamp_ = NewStamp();
  Node* n = &tree->root;
  std::vector<std::string> names;
  for (std::string_view seg : segments(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      names.emplace_back(name);
      if (name.empty()) return std::unexpected(Errorf("route pattern %q has an unnamed parameter", pattern));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = std::string(name);
      } else if (n->paramName != name) {
        return std::unexpected(Errorf("route %s %q: parameter :%s conflicts with :%s", method,
                                      pattern, name, n->paramName));
      }
      n = n->param.get();
      continue;
    }
    auto it = n->literals.find(seg);
    if (it == n->literals.end()) {
      it = n->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    n = it->second.get();
  }
  if (n->handle) return std::unexpected(Errorf("route %s %q registered twice", method, pattern));
  n->handle = handle;
  n->pattern = std::string(pattern);
  n->paramNames = std::move(names);
  return {};
}

namespace {

// The segment that starts rest and what follows its slash; more says
// whether a segment follows. A segment is a short word: a loop finds its
// end for less than a call to memchr.
struct segmentCut {
  std::string_view seg;
  std::string_view rest;
  bool more;
};
inline segmentCut cutSegment(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && rest[i] != '/') i++;
  if (i == rest.size()) return {rest, {}, false};
  return {rest.substr(0, i), rest.substr(i + 1), true};
}

// The child of n for the literal seg, or null. The levels above a version
// hold one literal or a few, which a comparison settles for less than a
// hash and a bucket; a version's level is searched through its hash.
template <class Node>
const Node* literal(const Node& n, std::string_view seg) {
  constexpr size_t kScanned = 4;
  if (n.literals.size() <= kScanned) {
    for (const auto& [name, child] : n.literals) {
      if (name.size() == seg.size() && std::memcmp(name.data(), seg.data(), seg.size()) == 0) return child.get();
    }
    return nullptr;
  }
  auto it = n.literals.find(seg);
  return it == n.literals.end() ? nullptr : it->second.get();
}

// Depth-first, literal before parameter, so that a literal wins even when
// its branch fails deeper down and the parameter's succeeds. The path is
// cut as the walk goes: most requests take the first branch all the way.
// more says whether a segment (possibly empty) starts rest.
template <class Node>
const Node* walk(const Node* n, std::string_view rest, bool more, muxSegments& values) {
  if (!more) return n->handle ? n : nullptr;
  const segmentCut cut = cutSegment(rest);
  if (const Node* next = literal(*n, cut.seg)) {
    if (const Node* hit = walk(next, cut.rest, cut.more, values)) return hit;
  }
  if (n->param && !cut.seg.empty()) {
    values.push_back(cut.seg);
    if (const Node* hit = walk(n->param.get(), cut.rest, cut.more, values)) return hit;
    values.pop_back();
  }
  return nullptr;
}

}  // namespace

namespace {

// A thread's last few matches: a client polling an endpoint or two asks
// for the same paths request after request. Kept by the router's stamp,
// the method and the path; the parameters as their places in the path.
struct matchKey {
  uint64_t stamp = 0;
  std::string method;
  std::string path;
};
struct matchAsked {
  uint64_t stamp;
  std::string_view method;
  std::string_view path;
};
bool operator==(const matchKey& k, const matchAsked& a) {
  return k.stamp == a.stamp && k.path == a.path && k.method == a.method;
}
struct matchMade {
  const void* hit = nullptr;  // a Mux::Node
  boost::container::small_vector<std::pair<uint32_t, uint32_t>, 4> values;
};
thread_local util::RecentKeys<matchKey, matchMade, 4> recent;

}  // namespace

std::optional<Mux::Match> Mux::Find(std::string_view method, std::string_view path) const {
  // The one object every return names, made in place: a move of the match
  // copies its inline parameters.
  std::optional<Match> found;
  if (const matchMade* made = recent.Find(matchAsked{stamp_, method, path})) {
    const Node* hit = static_cast<const Node*>(made->hit);
    found.emplace(*hit->handle, hit->pattern);
    found->params.reserve(made->values.size());
    for (size_t v = 0; v < made->values.size(); ++v) {
      const auto [at, size] = made->values[v];
      found->params.emplace_back(hit->paramNames[v], std::string(path.substr(at, size)));
    }
    return found;
  }
  const Tree* tree = nullptr;
  for (const auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  if (tree == nullptr || path.empty() || path.front() != '/') return found;
  // As segments() splits it: "/" has none, "/a/" has "a" and "".
  const std::string_view rest = path.substr(1);
  muxSegments values;
  const Node* hit = walk(&tree->root, rest, !rest.empty(), values);
  if (hit == nullptr) return found;
  found.emplace(*hit->handle, hit->pattern);
  found->params.reserve(values.size());
  for (size_t v = 0; v < values.size(); ++v) found->params.emplace_back(hit->paramNames[v], std::string(values[v]));
  // A path longer than an endpoint's usual few segments is not kept.
  constexpr size_t kKeptPath = 512;
  if (path.size() <= kKeptPath) {
    matchMade made{hit, {}};
    for (std::string_view v : values) {
      made.values.emplace_back(static_cast<uint32_t>(v.data() - path.data()), static_cast<uint32_t>(v.size()));
    }
    recent.Put(matchKey{stamp_, std::string(method), std::string(path)}, std::move(made));
  }
  return found;
}

}  // namespace halyard::api::router
