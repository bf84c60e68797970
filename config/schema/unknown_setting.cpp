#include "config/unknown_setting.h"

#include "util/fmt.h"

namespace halyard::config {

std::string UnknownSetting::Location() const {
  std::string out = "section " + GoQuote(Section);
  if (Subsection) out += ", subsection " + GoQuote(*Subsection);
  if (Key) out += ", variable " + GoQuote(*Key);
  return out;
}

std::string UnknownSetting::Warning() const { return "can't store data at " + Location(); }

std::string UnknownSetting::SettingName() const { return Key ? Section + "." + *Key : Section; }

}  // namespace halyard::config
