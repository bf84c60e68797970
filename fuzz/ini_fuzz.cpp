// libFuzzer target for the configuration file scanner and reader: arbitrary
// bytes must give a result or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = halyard::config::ScanIni(text, "fuzz.gcfg");
  if (lines) {
    size_t total = 0;
    for (const auto& l : *lines) total += l.value.size() + l.name.size();
    (void)total;
  }
  return 0;
}
