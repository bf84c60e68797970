/*
 * Reads one-letter parameters from a SockJS path in two stages. The private extract cuts the path
 * at the marker and collects letter segments while they are allowed, knowing nothing of their
 * meaning; the public Extract then turns the letters into Parameters and looks for the session in
 * what follows. The factories at the end differ only in the letters they require or allow. An
 * extractor does not change after construction, so one can be shared.
 */
#include "proxy/extractor/extractor.h"

#include <map>
#include <set>
#include <vector>

#include <re2/re2.h>

#include "util/fmt.h"

namespace halyard::proxy::extractor {
namespace {

// Takes one segment off the front: "/t=abc/w=w1" gives t and abc. The value needs at least one
// character, so "/t=/w=b" does not match and ends the reading.
const re2::RE2& pathParamRE() {
  static const re2::RE2 re("^/([a-zA-Z])=([^/]+)");
  return re;
}

// Neither segment may contain a dot or be missing, so "/info" and "/iframe.html" yield no session.
const re2::RE2& sessionRegExp() {
  static const re2::RE2 re("^/([^/.]+)/([^/.]+)");
  return re;
}

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view v) {
  static const std::set<std::string_view> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> no{"0", "f", "F", "FALSE", "false", "False"};
  if (yes.contains(v)) return true;
  if (no.contains(v)) return false;
  return std::nullopt;
}

// The members of a that are not in b.
std::vector<std::string> differenceKeys(const std::set<char>& a, const std::map<char, std::string>& b) {
  std::vector<std::string> out;
  // The set iterates in sorted order, which keeps the error text stable: a path lacking both gives
  // [t w].
  for (char c : a) {
    if (!b.contains(c)) out.emplace_back(1, c);
  }
  return out;
}

// What extract hands to Extract: the letters still uninterpreted, each at most once.
struct generic {
  std::string prefix;
  std::string matched;
  std::map<char, std::string> values;
};

class extractor final : public Extractor {
 public:
  extractor(std::string_view marker, std::string_view required, std::string_view optional)
      : prefix_(marker), required_(required.begin(), required.end()) {
    // Required letters are allowed too, so the reading loop needs to ask only allowed_.
    allowed_ = required_;
    allowed_.insert(optional.begin(), optional.end());
  }

  Result<Extracted> Extract(std::string_view path) const override {
    auto g = extract(path);
    if (!g) return Unexpected(g.error());
    Extracted out{std::move(g->prefix), std::move(g->matched), {}};
    Parameters& p = out.Params;
    bool robustSet = false;
    for (const auto& [letter, value] : g->values) {
      switch (letter) {
        case 'n':
        case 'o':
          // extract refuses a repeated letter, but n and o are different letters with one meaning,
          // so the clash is caught here.
          if (robustSet) return Unexpected(Errorf("URL %s contains multiple 'n'/'o' values", path));
          robustSet = true;
          p.RobustId = value;
          p.RobustOpened = letter == 'o';
          break;
        case 's': {
          auto b = parseBool(value);
          if (!b) return Unexpected(Errorf("URL %s contained a non-Boolean sub-app path segment '%s'", path, value));
          p.Subapp = *b;
          break;
        }
        case 't':
          p.Token = value;
          break;
        case 'w':
          p.WorkerId = value;
          break;
        default:
          return Unexpected(Errorf("URL %s extracted unexpected parameter '%s'", path, std::string(1, letter)));
      }
    }
    // Either letter will do, so neither can be in required_; this check stands in for it. A value
    // that was read is never empty, so an empty RobustId means that none came.
    if (p.RobustId.empty() && (allowed_.contains('n') || allowed_.contains('o'))) {
      return Unexpected(Errorf("URL %s does not contain an 'n'/'o' value", path));
    }
    // Matched is a leading part of path, so the subtraction cannot go below zero.
    re2::StringPiece rest(path.data() + out.Matched.size(), path.size() - out.Matched.size());
    std::string server, session;
    // The pattern is tied to the start but not the end: "/123/xyz/xhr" gives xyz and ignores the
    // transport.
    if (re2::RE2::PartialMatch(rest, sessionRegExp(), &server, &session)) p.SessionId = std::move(session);
    return out;
  }

 private:
  Result<generic> extract(std::string_view path) const {
    auto at = path.find(prefix_);
    if (at == std::string_view::npos) return Unexpected(Errorf("URL %s does not have marker %s", path, prefix_));
    generic g{std::string(path.substr(0, at)), std::string(path.substr(0, at + prefix_.size())), {}};
    re2::StringPiece rest(path.data() + g.matched.size(), path.size() - g.matched.size());
    std::string letter, value;
    while (true) {
      // The position before the segment is kept to measure what was consumed: the size difference
      // is the length appended to matched.
      re2::StringPiece before = rest;
      if (!re2::RE2::Consume(&rest, pathParamRE(), &letter, &value)) break;
      char c = letter[0];
      if (!allowed_.contains(c)) {
        rest = before;
        break;
      }
      // Fails even when both values are equal. A letter that is not allowed never gets here, it
      // just ends the loop.
      if (g.values.contains(c)) return Unexpected(Errorf("URL %s contains repeated path parameter '%s'", path, letter));
      g.values.emplace(c, value);
      g.matched.append(before.data(), before.size() - rest.size());
    }
    auto missing = differenceKeys(required_, g.values);
    if (!missing.empty()) return Unexpected(Errorf("URL %s is missing required parameters %v", path, missing));
    return g;
  }

  // The marker itself, unlike generic's prefix, which is the path before the marker.
  std::string prefix_;
  std::set<char> required_;
  std::set<char> allowed_;
};

}  // namespace

std::shared_ptr<const Extractor> NewExtractor(bool reconnect) {
  return std::make_shared<extractor>(kMarker, "tws", reconnect ? "no" : "");
}

std::shared_ptr<const Extractor> NewAPIExtractor() { return std::make_shared<extractor>(kMarker, "", "t"); }

std::shared_ptr<const Extractor> NewSubappExtractor() { return std::make_shared<extractor>(kMarker, "", "s"); }

}  // namespace halyard::proxy::extractor
