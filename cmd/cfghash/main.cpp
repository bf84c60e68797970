// cfghash: the site's configuration files as merged JSON with every
// credential hidden, for the diagnostic archive.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <source_location>
#include <string>
#include <vector>

#include "cmd/cfghash/digest.h"
#include "flag/flag.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::cfghash {
namespace {

// Stamped with the time and the reporting line, as the archive's other
// tools report.
void report(const std::string& message, std::source_location at = std::source_location::current()) {
  util::stdlog::Println(
      Sprintf("%s:%d: %s", std::filesystem::path(at.file_name()).filename().string(), at.line(), message));
}

int run(int argc, char** argv) {
  flag::FlagSet set(argv[0], flag::ErrorHandling::kContinueOnError);
  std::vector<std::string> paths;
  bool pretty = false;
  set.StringListVar(&paths, "c", "Paths to configuration files");
  set.BoolVar(&pretty, "p", false, "Pretty print config JSON");
  if (Status st = set.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    return errors::Is(st.error(), flag::ErrHelp) ? 0 : 2;
  }
  if (paths.empty()) paths.push_back("/etc/kelbrook-halyard/kelbrook-halyard.gcfg");
  Map merged = loadAndMergeSettings(paths, [](std::string message) { report(message); });
  std::string json = settingsJSON(merged, pretty);
  if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0) {
    report(Sprintf("Could not encode JSON settings: %s", std::strerror(errno)));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace halyard::cfghash

int main(int argc, char** argv) { return halyard::cfghash::run(argc, argv); }
