/*
 * Looks for an installation in up to three widening steps: an equal version, then the same major
 * and minor, then the whole list. The matchers differ in the step at which they give up. Each scan
 * walks its list from the front and relies on ascending order without checking it. The matchers
 * keep no state, so one constant instance of each serves every caller, through the public
 * references or GetVersionMatcher.
 */
#include "versioning/matcher.h"

#include <vector>

#include "util/fmt.h"
#include "versioning/errors.h"

namespace halyard::versioning {

namespace {

int compareMajorMinor(const Version& a, const Version& b) {
  const auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (const int c = cmp(a.Major(), b.Major()); c != 0) return c;
  return cmp(a.Minor(), b.Minor());
}

// The first installation above v in a non-empty sorted list, else the last.
InstallationPtr findClosest(std::span<const InstallationPtr> ins, const Version& v) {
  // Stopping at the first hit gives the lowest version above v only because the list ascends. Over
  // 3.11.1, 3.11.6 and 3.11.9, a request for 3.11.4 stops at 3.11.6, while 3.11.10 passes all
  // three and gets 3.11.9.
  for (const InstallationPtr& i : ins) {
    if (CompareVersions(i->Version(), v) > 0) return i;
  }
  return ins.back();
}

InstallationPtr findExact(std::span<const InstallationPtr> ins, const Version& v) {
  for (const InstallationPtr& i : ins) {
    if (CompareVersions(i->Version(), v) == 0) return i;
  }
  return nullptr;
}

InstallationPtr findMajorMinor(std::span<const InstallationPtr> ins, const Version& v) {
  // The exact pass must come first, since findClosest takes only versions strictly above v: with
  // 3.11.6 and 3.11.9 installed, it would answer 3.11.6 with 3.11.9.
  if (InstallationPtr exact = findExact(ins, v)) return exact;
  std::vector<InstallationPtr> same;
  for (const InstallationPtr& i : ins) {
    if (compareMajorMinor(i->Version(), v) == 0) same.push_back(i);
  }
  // findClosest reads back(), so it must not see an empty list.
  if (same.empty()) return nullptr;
  return findClosest(same, v);
}

class exactMatcher final : public Matcher {
 public:
  Result<InstallationPtr> Match(std::span<const InstallationPtr> ins, const Version& v) const override {
    if (ins.empty()) return Unexpected(NoInstallationsError);
    if (InstallationPtr i = findExact(ins, v)) return i;
    return Unexpected(Errorf("No known installation with version %s", v.String()));
  }
  versioning::Matching Matching() const override { return "exact"; }
};

class majorMinorMatcher final : public Matcher {
 public:
  Result<InstallationPtr> Match(std::span<const InstallationPtr> ins, const Version& v) const override {
    if (ins.empty()) return Unexpected(NoInstallationsError);
    if (InstallationPtr i = findMajorMinor(ins, v)) return i;
    return Unexpected(Errorf("No known installation matching major.minor version of %s", v.String()));
  }
  versioning::Matching Matching() const override { return "major-minor"; }
};

class nearestMatcher final : public Matcher {
 public:
  Result<InstallationPtr> Match(std::span<const InstallationPtr> ins, const Version& v) const override {
    if (ins.empty()) return Unexpected(NoInstallationsError);
    if (InstallationPtr i = findMajorMinor(ins, v)) return i;
    // Reached only when no installation shares v's major.minor; the check for an empty list above
    // also covers this call.
    return findClosest(ins, v);
  }
  versioning::Matching Matching() const override { return "nearest"; }
};

const exactMatcher exactInstance;
const majorMinorMatcher majorMinorInstance;
const nearestMatcher nearestInstance;

}  // namespace

const Matcher& ExactMatcher = exactInstance;
const Matcher& MajorMinorMatcher = majorMinorInstance;
const Matcher& NearestMatcher = nearestInstance;

Result<const Matcher*> GetVersionMatcher(std::string_view source, std::string_view matching) {
  if (matching == "exact") return &ExactMatcher;
  if (matching == "nearest") return &NearestMatcher;
  if (matching == "major-minor") return &MajorMinorMatcher;
  return Unexpected(
      Errorf("%s is configured as '%s' which is not a known version matching algorithm", source, matching));
}

}  // namespace halyard::versioning
