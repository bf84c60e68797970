// libFuzzer target for the configuration file scanner: arbitrary bytes must
// give a result or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/schema/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)halyard::config::ScanIni(text, "fuzz.gcfg");
  return 0;
}
