// Patterns written one element per line with "#" comments, and whole-text
// matches read as named pieces. Used by the package-version and specifier
// parsers only.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace halyard::versioning::internal {

// Compiles a verbose pattern written in lower case: each line is cut at its
// first "#" and trimmed, and the lines are joined with nothing between them.
// A pattern that does not compile is a programming error and aborts.
std::unique_ptr<const re2::RE2> compileVerboseRE(std::string_view verbose);

// The pieces of one successful whole-text match.
class ReMatch {
 public:
  // The text of the piece with the given group number (see groupIndex);
  // empty when the piece took no part in the match.
  std::string_view At(int index) const { return groups_[static_cast<size_t>(index)]; }

  static constexpr int kMaxGroups = 32;

 private:
  friend std::optional<ReMatch> reMatch(const re2::RE2& re, std::string_view text);
  std::array<std::string_view, kMaxGroups> groups_{};
};

// The group number of a named piece, looked up once so that hot parsers
// avoid a name lookup per match. Aborts when the pattern has no such piece.
int groupIndex(const re2::RE2& re, const std::string& name);

// Matches re against the whole of text, ASCII letters in any case and no
// other letter folded; nullopt when it does not match. The pieces point into
// text.
std::optional<ReMatch> reMatch(const re2::RE2& re, std::string_view text);

}  // namespace halyard::versioning::internal
