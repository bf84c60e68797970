#include "config/kinds_values.h"

#include "util/bytesize.h"

namespace halyard::config {

Status ByteSize::UnmarshalText(std::string_view text) {
  auto n = util::ParseByteSize(text);
  bytes_ = n.value_or(0);
  if (!n) return Unexpected(n.error());
  return Ok();
}

Status AppMode::UnmarshalText(std::string_view text) {
  HY_TRY_ASSIGN(mode_, worker::apptypes::AppModeFromString(text));
  return Ok();
}

Status Version::UnmarshalText(std::string_view text) {
  text_ = std::string(text);
  auto v = util::NewVersion(text);
  version_ = v.value_or(util::Version());
  if (!v) return Unexpected(v.error());
  return Ok();
}

}  // namespace halyard::config
