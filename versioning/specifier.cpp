/*
 * Parses version specifiers and decides whether candidate versions satisfy them. NewSpecifier
 * checks the grammar, splits off the operator and parses the rest; Matches then parses the
 * candidate, applies the pre-release filter and hands over to the operator's rule. A set splits
 * its text at commas, builds its specifiers the same way and asks them in turn until one refuses.
 */
#include "versioning/specifier.h"

#include <algorithm>
#include <array>

#include "util/fmt.h"
#include "util/text_helpers.h"
#include "versioning/errors.h"
#include "versioning/internal/pep440_patterns.h"
#include "versioning/internal/verbose_re.h"

namespace halyard::versioning {

namespace {

// The blanks of the grammars' \s.
constexpr std::string_view kBlanks = " \t\n\f\r";

std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  // Without this return, a text of blanks alone would carry npos into the arithmetic below.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Longest first, so "===" is not read as "==" and "<=" not as "<".
constexpr std::array<std::string_view, 8> kOperators = {"===", "~=", "==", "!=", "<=", ">=", "<", ">"};

// Whether release begins with prefix, release being filled up with zeros
// when it is the shorter.
bool releaseStartsWith(const std::vector<int64_t>& release, std::span<const int64_t> prefix) {
  for (size_t i = 0; i < prefix.size(); ++i) {
    const int64_t have = i < release.size() ? release[i] : 0;
    if (have != prefix[i]) return false;
  }
  return true;
}

bool sameBase(const PackageVersion& a, const PackageVersion& b) {
  return a.BaseVersion().Compare(b.BaseVersion()) == 0;
}

}  // namespace

Result<specifier> NewSpecifier(std::string_view spec, bool prereleases) {
  if (!internal::reMatch(internal::specifierRE(), spec)) {
    return Unexpected(Errorf("%s: %w", spec, ErrInvalidVersionSpecifier));
  }
  // Blanks around the whole text are not part of the version text; blanks
  // after the operator are.
  const std::string_view text = trimBlanks(spec);
  specifier s;
  for (const std::string_view op : kOperators) {
    if (text.starts_with(op)) {
      s.operator_ = op;
      s.versionStr_ = text.substr(op.size());
      break;
    }
  }
  s.prereleases_ = prereleases;
  std::string_view toParse = s.versionStr_;
  // Under "===" a closing ".*" stays ordinary text, so only these two operators cut it off.
  // versionStr_ keeps it for printing.
  if ((s.operator_ == "==" || s.operator_ == "!=") && toParse.size() >= 2 && toParse.ends_with(".*")) {
    s.wildcard_ = true;
    toParse.remove_suffix(2);
  }
  auto v = NewPackageVersion(toParse);
  if (!v) {
    // The grammar sets no limit on the size of a number, so ==99999999999999999999 gets this far
    // and fails here. For "===" the text alone is enough, and version_ stays empty.
    if (s.operator_ != "===") {
      return Unexpected(Errorf("version %s: %w", spec, ErrInvalidVersionSpecifier));
    }
  } else {
    s.version_ = std::move(*v);
  }
  return s;
}

bool specifier::Matches(std::string_view candidate) const {
  const auto c = NewPackageVersion(candidate);
  if (operator_ == "===") {
    // A candidate that is no version can still equal the text, but a pre-release needs the flag
    // even when the texts are identical.
    if (!c || !c->IsPreRelease() || prereleases_) return util::EqualFoldASCII(candidate, versionStr_);
    return false;
  }
  if (!c) return false;
  if (c->IsPreRelease() && !prereleases_) return false;
  return matchesVersion(*c);
}

bool specifier::equals(const PackageVersion& c) const {
  // Safe to dereference only because Matches has already dealt with "===", the one operator that
  // may lack a version.
  const PackageVersion& v = *version_;
  if (wildcard_) {
    return c.Epoch() == v.Epoch() && releaseStartsWith(c.Release(), v.Release());
  }
  if (v.Local()) return c.Compare(v) == 0;
  return c.PublicVersion().Compare(v) == 0;
}

bool specifier::matchesVersion(const PackageVersion& c) const {
  const PackageVersion& v = *version_;
  if (operator_ == "==") return equals(c);
  if (operator_ == "!=") return !equals(c);
  if (operator_ == "~=") {
    // Drops the last release number: ~=1.4.5 needs at least 1.4.5 and the prefix 1.4, so 1.4.9
    // passes and 1.5.0 does not. The grammar refuses ~=1, so the prefix is never empty.
    const auto prefix = std::span(v.Release()).first(v.Release().size() - 1);
    return c.PublicVersion().Compare(v) >= 0 && c.Epoch() == v.Epoch() &&
           releaseStartsWith(c.Release(), prefix);
  }
  if (operator_ == "<=") return c.PublicVersion().Compare(v) <= 0;
  if (operator_ == ">=") return c.PublicVersion().Compare(v) >= 0;
  if (operator_ == "<") {
    // A pre-release of the bound itself is not below it: <2.0 excludes 2.0rc1.
    if (c.Compare(v) >= 0) return false;
    // A bound that is itself a pre-release admits earlier ones: 2.0rc1 passes <2.0rc2.
    return !(c.IsPreRelease() && !v.IsPreRelease() && sameBase(c, v));
  }
  // ">": post-releases and local builds of the bound itself are not above it.
  if (c.Compare(v) <= 0) return false;
  if (c.IsPostRelease() && !v.IsPostRelease() && sameBase(c, v)) return false;
  // 1.7.post2+local ranks above 1.7.post2 and so passes the comparison; its base, 1.7, is what
  // rules it out here.
  if (c.Local() && sameBase(c, v)) return false;
  return true;
}

Result<SpecifierSet> NewSpecifierSet(std::string_view specStr, bool prereleases) {
  SpecifierSet set;
  size_t start = 0;
  // start may equal the size, where substr yields an empty piece; one step further substr would
  // throw, and the loop ends.
  while (start <= specStr.size()) {
    size_t comma = specStr.find(',', start);
    if (comma == std::string_view::npos) comma = specStr.size();
    const std::string_view item = trimBlanks(specStr.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    HY_TRY_ASSIGN(auto s, NewSpecifier(item, prereleases));
    set.specs_.push_back(std::move(s));
  }
  return set;
}

bool SpecifierSet::Matches(std::string_view candidate) const {
  return std::all_of(specs_.begin(), specs_.end(), [&](const specifier& s) { return s.Matches(candidate); });
}

std::string SpecifierSet::String() const {
  std::string out;
  for (size_t i = 0; i < specs_.size(); ++i) {
    if (i > 0) out += ", ";
    out += specs_[i].String();
  }
  return out;
}

}  // namespace halyard::versioning
