/*
 * Parses a package version text into its parts, orders two versions and writes them back in normal
 * form. NewPackageVersion matches the whole text against the shared grammar, then turns the named
 * pieces into numbers and labels, so spelling variants are gone before anything is compared or
 * printed. Compare turns the pre, post and dev parts into keys, with markers for absent ones, and
 * lets the first difference decide. Printing works from the stored parts, not from the original
 * text.
 */
#include "versioning/package_version.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <string_view>
#include <utility>

#include "util/fmt.h"
#include "util/text_helpers.h"
#include "versioning/errors.h"
#include "versioning/internal/pep440_patterns.h"
#include "versioning/internal/verbose_re.h"

namespace halyard::versioning {

namespace {

// An ordering key: a part's label and value, or one of the two markers.
struct partKey {
  // Views the label held by the versionPart, so a key must not outlive the version it was made
  // from.
  std::string_view label;
  int64_t value = 0;
};

// Stand-ins for absent parts; "@" and "z" sort below and above every label.
constexpr partKey negativeInfinity{"@", 0};
constexpr partKey infinity{"z", 0};

partKey keyOf(const versionPart& p) { return partKey{p.label, p.value}; }

int comparePartKeys(const partKey& a, const partKey& b) {
  // Plain text order of the labels is the release order: "a" before "b" before "rc". The label
  // outranks the number, so b9 sorts below rc1.
  if (a.label != b.label) return a.label < b.label ? -1 : 1;
  if (a.value != b.value) return a.value < b.value ? -1 : 1;
  return 0;
}

std::optional<int64_t> parseInt64(std::string_view digits) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops quietly at the first character that is no digit, so the end check is what
  // refuses "1a" as a number. Overflow is reported through ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return v;
}

// The spellings the grammar admits and their labels.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"a", "a"},        {"alpha", "a"}, {"b", "b"},       {"beta", "b"}, {"c", "rc"},     {"pre", "rc"},
    {"preview", "rc"}, {"rc", "rc"},   {"post", "post"}, {"r", "post"}, {"rev", "post"}, {"dev", "dev"},
};

std::string_view normaliseLabel(std::string_view spelling) {
  for (const auto& [from, to] : kLabels) {
    // The fold is needed because reMatch hands out pieces in the caller's letter case: "RC"
    // arrives as written and leaves as "rc".
    if (util::EqualFoldASCII(spelling, from)) return to;
  }
  return spelling;  // unreachable: the grammar admits only the spellings above
}

// The letter rule shared by the pre, post and dev parts.
std::optional<versionPart> parsePart(std::string_view letter, std::string_view number) {
  // Both pieces empty means the part is absent. A letter alone still makes a part, with value 0,
  // so 1.0a equals 1.0a0.
  if (letter.empty() && number.empty()) return std::nullopt;
  int64_t value = 0;
  if (!number.empty()) {
    const auto n = parseInt64(number);
    if (!n) return std::nullopt;
    value = *n;
  }
  // Only the "-N" post-release form has a number without a letter.
  const std::string_view label = letter.empty() ? std::string_view("post") : normaliseLabel(letter);
  return versionPart{std::string(label), value};
}

std::vector<LocalItem> parseLocal(std::string_view local) {
  std::vector<LocalItem> items;
  size_t start = 0;
  while (true) {
    const size_t sep = local.find_first_of(".-_", start);
    // Without a further separator sep is npos, and substr cuts the oversized length at the end of
    // the text. The separators themselves are not kept: "abc-1" becomes the text abc and the
    // number 1, printed as abc.1.
    const std::string_view item = local.substr(start, sep - start);
    if (const auto n = parseInt64(item)) {
      items.emplace_back(*n);
    } else {
      items.emplace_back(std::string(item));
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return items;
}

// The release without trailing zeros; all zeros leave [0].
std::span<const int64_t> significantRelease(const std::vector<int64_t>& release) {
  // The span points into release, which must outlive it. Stopping at one element keeps 0.0 as [0],
  // while 1.0.0 becomes [1].
  size_t n = release.size();
  while (n > 1 && release[n - 1] == 0) --n;
  return std::span<const int64_t>(release.data(), n);
}

int compareLocalItems(const LocalItem& a, const LocalItem& b) {
  const auto* ai = std::get_if<int64_t>(&a);
  const auto* bi = std::get_if<int64_t>(&b);
  // Numbers compare by value, so local 2 sorts below local 10; texts compare character by
  // character.
  if (ai && bi) return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
  if (!ai && !bi) {
    const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return ai ? 1 : -1;  // a number sorts after a text
}

void appendBase(std::string& out, int64_t epoch, std::span<const int64_t> release) {
  // Epoch 0 is the default and is left out, so 0!1.0 prints as 1.0.
  if (epoch != 0) {
    out += std::to_string(epoch);
    out += '!';
  }
  for (size_t i = 0; i < release.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(release[i]);
  }
}

partKey preKey(const PackageVersion& v) {
  if (v.Pre()) return keyOf(*v.Pre());
  // A bare dev release goes below every pre-release: 1.0.dev1 < 1.0a1 < 1.0. With a post part the
  // dev belongs to that post-release, so 1.0.post1.dev1 ties with 1.0 here and the post key then
  // puts it after 1.0.
  if (v.Dev() && !v.Post()) return negativeInfinity;
  return infinity;
}
// No post part sorts lowest, so 1.0 comes before 1.0.post0.
partKey postKey(const PackageVersion& v) { return v.Post() ? keyOf(*v.Post()) : negativeInfinity; }
// No dev part sorts highest, so 1.0a1.dev1 comes before 1.0a1.
partKey devKey(const PackageVersion& v) { return v.Dev() ? keyOf(*v.Dev()) : infinity; }

// Group numbers of the version pattern's pieces, resolved once.
struct versionPieces {
  int epoch, release, preL, preN, postL, postN1, postN2, devL, devN, local;
};

const versionPieces& pieces() {
  // Initialised once even when threads race to the first parse; groupIndex aborts if the pattern
  // lacks one of these names.
  static const versionPieces p = [] {
    const auto& re = internal::versionRE();
    const auto at = [&](const char* name) { return internal::groupIndex(re, name); };
    return versionPieces{at("epoch"),   at("release"), at("pre_l"), at("pre_n"), at("post_l"),
                         at("post_n1"), at("post_n2"), at("dev_l"), at("dev_n"), at("local")};
  }();
  return p;
}

}  // namespace

Result<PackageVersion> NewPackageVersion(std::string_view version) {
  // The pieces in m are views into version, so everything kept in the result is converted or
  // copied out of them.
  const auto m = internal::reMatch(internal::versionRE(), version);
  if (!m) {
    return Unexpected(Errorf("%s: %w", version, ErrInvalidVersion));
  }
  const versionPieces& p = pieces();
  PackageVersion v;
  if (const std::string_view epoch = m->At(p.epoch); !epoch.empty()) {
    const auto n = parseInt64(epoch);
    if (!n) return Unexpected(Errorf("epoch %s: %w", epoch, ErrInvalidVersion));
    v.epoch_ = *n;
  }
  // The grammar requires a release, so the loop below stores at least one number.
  const std::string_view release = m->At(p.release);
  size_t start = 0;
  while (true) {
    const size_t dot = release.find('.', start);
    const std::string_view number = release.substr(start, dot - start);
    const auto n = parseInt64(number);
    if (!n) return Unexpected(Errorf("release %s: %w", number, ErrInvalidVersion));
    v.release_.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  v.dev_ = parsePart(m->At(p.devL), m->At(p.devN));
  v.pre_ = parsePart(m->At(p.preL), m->At(p.preN));
  const std::string_view postN1 = m->At(p.postN1);
  // The two post-release spellings are alternatives in the pattern, so at most one number is
  // filled. 1.0-1 fills postN1 with no letter, 1.0.post1 fills postL and postN2, and both give
  // post 1.
  v.post_ = parsePart(m->At(p.postL), postN1.empty() ? m->At(p.postN2) : postN1);
  if (const std::string_view local = m->At(p.local); !local.empty()) {
    v.local_ = parseLocal(local);
  }
  return v;
}

int PackageVersion::Compare(const PackageVersion& other) const {
  // The epoch outranks everything else: 1!1.0 sorts after 2.0.
  if (epoch_ != other.epoch_) return epoch_ < other.epoch_ ? -1 : 1;
  const auto a = significantRelease(release_);
  const auto b = significantRelease(other.release_);
  // Trimmed zeros make 1.0 and 1 equal; a release that is a prefix of the other sorts first, so 1
  // is below 1.0.1.
  if (const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()); c != 0) {
    return c < 0 ? -1 : 1;
  }
  if (const int c = comparePartKeys(preKey(*this), preKey(other)); c != 0) return c;
  if (const int c = comparePartKeys(postKey(*this), postKey(other)); c != 0) return c;
  if (const int c = comparePartKeys(devKey(*this), devKey(other)); c != 0) return c;
  // With all else equal, a version without a local part sorts first: 1.0 before 1.0+abc.
  if (!local_ || !other.local_) {
    return local_.has_value() == other.local_.has_value() ? 0 : (local_ ? 1 : -1);
  }
  const auto& la = *local_;
  const auto& lb = *other.local_;
  for (size_t i = 0; i < la.size() && i < lb.size(); ++i) {
    if (const int c = compareLocalItems(la[i], lb[i]); c != 0) return c;
  }
  // All shared items are equal here, so the longer label sorts later: 1.0+abc before 1.0+abc.1.
  if (la.size() != lb.size()) return la.size() < lb.size() ? -1 : 1;
  return 0;
}

std::string PackageVersion::format(bool canonical) const {
  // For "v1.0.0-Beta_2-3+abc-1" this gives 1.0.0b2.post3+abc.1, and 1b2.post3+abc.1 when
  // canonical.
  std::string out;
  appendBase(out, epoch_, canonical ? significantRelease(release_) : std::span(release_));
  if (pre_) out += pre_->label + std::to_string(pre_->value);
  if (post_) out += "." + post_->label + std::to_string(post_->value);
  if (dev_) out += "." + dev_->label + std::to_string(dev_->value);
  if (local_) {
    out += '+';
    for (size_t i = 0; i < local_->size(); ++i) {
      if (i > 0) out += '.';
      const LocalItem& item = (*local_)[i];
      if (const auto* n = std::get_if<int64_t>(&item)) {
        out += std::to_string(*n);
      } else {
        out += std::get<std::string>(item);
      }
    }
  }
  return out;
}

std::string PackageVersion::String() const { return format(false); }

std::string PackageVersion::CanonicalForm() const { return format(true); }

std::string PackageVersion::Public() const {
  std::string s = String();
  // Only the local part is introduced by a plus sign, so cutting at the first one removes exactly
  // that part.
  if (const auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  return s;
}

PackageVersion PackageVersion::PublicVersion() const {
  PackageVersion v = *this;
  v.local_.reset();
  return v;
}

std::string PackageVersion::Base() const {
  std::string out;
  appendBase(out, epoch_, release_);
  return out;
}

PackageVersion PackageVersion::BaseVersion() const {
  // The pre, post, dev and local parts stay absent, so the base of 1.0rc1 sorts after it and the
  // base of 1.0.post1 before it.
  PackageVersion v;
  v.epoch_ = epoch_;
  v.release_ = release_;
  return v;
}

}  // namespace halyard::versioning
