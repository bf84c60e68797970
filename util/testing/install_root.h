// For tests only: an installation root made from the source tree's shared
// files and some built helpers, for programs and scripts that find their
// files through the root (HALYARD, the scripts' HalyardDir).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace halyard::util::testing {

// root made (mode 0755) with every entry of share and each helper (under
// ext/, by its file name) copied, so that a run-as account that cannot enter
// the build tree reaches them, and a sandboxed job, whose /tmp is its own,
// finds them in the root it carries over, wherever the checkout lies.
inline void MakeInstallRoot(const std::filesystem::path& root, const std::filesystem::path& share,
                            std::initializer_list<std::filesystem::path> helpers) {
  std::filesystem::create_directories(root / "ext");
  ::chmod(root.c_str(), 0755);
  for (const auto& entry : std::filesystem::directory_iterator(share)) {
    std::filesystem::copy(entry.path(), root / entry.path().filename(), std::filesystem::copy_options::recursive);
  }
  for (const auto& helper : helpers) std::filesystem::copy_file(helper, root / "ext" / helper.filename());
}

}  // namespace halyard::util::testing
