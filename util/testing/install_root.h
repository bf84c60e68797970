// For tests only: an installation root made from the source tree's shared
// files and some built helpers, for programs and scripts that find their
// files through the root (HALYARD, the scripts' HalyardDir).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace halyard::util::testing {

// root made (mode 0755) with every entry of share linked and each helper
// copied under ext/ by its file name, so that a run-as account that cannot
// enter the build tree reaches them.
inline void MakeInstallRoot(const std::filesystem::path& root, const std::filesystem::path& share,
                            std::initializer_list<std::filesystem::path> helpers) {
  std::filesystem::create_directories(root / "ext");
  ::chmod(root.c_str(), 0755);
  for (const auto& entry : std::filesystem::directory_iterator(share)) {
    std::filesystem::create_symlink(entry.path(), root / entry.path().filename());
  }
  for (const auto& helper : helpers) std::filesystem::copy_file(helper, root / "ext" / helper.filename());
}

}  // namespace halyard::util::testing
