/*
 * Decides whether two lists of records differ by turning each record into one text, sorting the
 * texts and comparing the sorted lists. The two public functions differ just in the fields they
 * put into the text, so a field left out there is ignored by the comparison.
 */
#include "api/environments/v1/changes.h"

#include <algorithm>
#include <string>

namespace halyard::api::environments::v1 {

namespace {

std::string TextOrEmpty(const store::NullString& s) { return s.Valid ? s.String : std::string(); }

template <typename T, typename F>
bool SortedTextsDiffer(const std::vector<T>& before, const std::vector<T>& after, F text) {
  // Lists of unequal length differ in any case, so no texts are built for them.
  if (before.size() != after.size()) return true;
  auto texts = [&](const std::vector<T>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(text(e));
    // Sorting the copies makes order irrelevant and leaves the caller's lists untouched.
    std::sort(out.begin(), out.end());
    return out;
  };
  return texts(before) != texts(after);
}

}  // namespace

bool installationsChanged(const std::vector<store::InstallationRecord>& before,
                          const std::vector<store::InstallationRecord>& after) {
  return SortedTextsDiffer(before, after,
                           [](const store::InstallationRecord& i) { return i.Path + "," + i.Version; });
}

bool volumesChanged(const std::vector<store::VolumeRecord>& before, const std::vector<store::VolumeRecord>& after) {
  return SortedTextsDiffer(before, after, [](const store::VolumeRecord& v) {
    return v.EnvironmentGuid.String() + "," + v.VolumeType + "," + TextOrEmpty(v.NFSHost) + "," + TextOrEmpty(v.NFSExportPath) +
           "," + TextOrEmpty(v.PVCName) + "," + v.TargetPath + "," + (v.ReadOnly ? "true" : "false");
  });
}

}  // namespace halyard::api::environments::v1
