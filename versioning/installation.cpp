/*
 * Creates installations and sorts lists of them, with one comparison behind both Less and Sort.
 */
#include "versioning/installation.h"

#include <algorithm>

namespace halyard::versioning {

namespace {

bool installationLess(const InstallationPtr& a, const InstallationPtr& b) {
  // Only equal versions reach the path comparison, which keeps the sorted result independent of
  // the input order.
  if (const int c = CompareVersions(a->Version(), b->Version()); c != 0) return c < 0;
  return a->Executable() < b->Executable();
}

}  // namespace

InstallationPtr NewInstallation(std::string executable, Version version) {
  return std::make_shared<const installation>(std::move(executable), version);
}

bool InstallationSlice::Less(size_t i, size_t j) const { return installationLess(items_[i], items_[j]); }

void InstallationSlice::Sort() { std::sort(items_.begin(), items_.end(), installationLess); }

}  // namespace halyard::versioning
