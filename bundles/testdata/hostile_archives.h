// What unpacking each archive of make_archives.py answers and leaves, with
// the bounds the tests configure (BundleMaxUnpackedSize, BundleMaxEntries).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace halyard::bundles::testdata {

inline constexpr long kUnpackedBound = 1'000'000;
inline constexpr long kEntryBound = 50;

struct HostileArchive {
  std::string archive;  // <archive>.tar.gz
  std::string error;    // empty: unpacks
  // The bundle directory afterwards, sorted, directories with a final "/";
  // "many" keeps the entries before the bound instead.
  std::vector<std::string> tree;
};

// The tree under root in the form of HostileArchive::tree.
inline std::vector<std::string> ListTree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(std::filesystem::relative(e.path(), root).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<HostileArchive> HostileArchives() {
  const std::string longDir = "d/" + std::string(150, 'n') + "/";
  const std::string longName = longDir + std::string(120, 'f') + ".txt";
  return {
      {"dotdot", "Prohibited archive path reference", {"ok.txt"}},
      {"inner_dotdot", "Prohibited archive path reference", {}},
      {"absolute", "", {"x", "y"}},
      {"symlink_out", "", {"keep", "l/", "l/f"}},
      {"hardlink_out", "", {"keep"}},
      {"device_fifo", "", {"keep"}},
      {"pax_long", "", {"d/", longDir, longName, "other"}},
      {"gnu_long", "", {"d/", longDir, longName, "other"}},
      {"empty", "Unable to open the archive as gzip data", {}},
      {"plain_tar", "Unable to open the archive as gzip data", {}},
      {"bomb", "The bundle unpacks to more than " + std::to_string(kUnpackedBound) + " bytes", {}},
      {"many", "The bundle holds more than " + std::to_string(kEntryBound) + " entries", {}},
      {"name_clash", "", {"app.py", "myapp/", "myapp/__init__.py"}},
      {"two_top", "", {"a/", "a/x", "b"}},
  };
}

}  // namespace halyard::bundles::testdata
