#include "versioning/internal/verbose_re.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace halyard::versioning::internal {

namespace {

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::unique_ptr<const re2::RE2> compileVerboseRE(std::string_view verbose) {
  std::string pattern;
  while (!verbose.empty()) {
    const auto nl = verbose.find('\n');
    std::string_view line = verbose.substr(0, nl);
    verbose = nl == std::string_view::npos ? std::string_view() : verbose.substr(nl + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    pattern += trimBlanks(line);
  }
  // Leftmost-first (the default) keeps the alternation orders of the grammar.
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(pattern, options);
  if (!re->ok()) {
    std::fprintf(stderr, "versioning: pattern %s does not compile: %s\n", pattern.c_str(),
                 re->error().c_str());
    std::abort();
  }
  return re;
}

std::optional<ReMatch> reMatch(const RE2& re, std::string_view text) {
  // Few pieces in our patterns; a fixed buffer keeps the match allocation-free.
  constexpr int kMaxGroups = ReMatch::kMaxGroups;
  const int n = re.NumberOfCapturingGroups() + 1;
  if (n > kMaxGroups) {
    std::fprintf(stderr, "versioning: pattern %s has too many groups\n", re.pattern().c_str());
    std::abort();
  }
  // The grammar is ASCII: RE2's case-insensitive mode would fold with Unicode
  // and let U+017F pass for "s" and U+212A for "k". So the text is folded
  // byte by byte, which keeps every offset, and matched case-sensitively.
  std::string folded;
  std::string_view subject = text;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    folded.assign(text);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    subject = folded;
  }
  re2::StringPiece pieces[kMaxGroups];
  if (!re.Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(), RE2::ANCHOR_BOTH, pieces, n)) {
    return std::nullopt;
  }
  ReMatch m;
  for (int i = 0; i < n; ++i) {
    // Pieces are handed out in the caller's text, with its letter case.
    if (pieces[i].data() != nullptr) {
      const auto offset = static_cast<size_t>(pieces[i].data() - subject.data());
      m.groups_[static_cast<size_t>(i)] = text.substr(offset, pieces[i].size());
    }
  }
  return m;
}

int groupIndex(const RE2& re, const std::string& name) {
  const auto& names = re.NamedCapturingGroups();
  const auto it = names.find(name);
  if (it == names.end()) {
    std::fprintf(stderr, "versioning: pattern %s has no piece %s\n", re.pattern().c_str(), name.c_str());
    std::abort();
  }
  return it->second;
}

}  // namespace halyard::versioning::internal
