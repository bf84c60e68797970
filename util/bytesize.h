// Byte sizes as configuration values write them: "10 MB", "1.5GiB", "512".
#pragma once

#include <cstdint>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// Parses a number followed by an optional unit (k, m, g, t, p, e in powers of
// 1000, ki ... ei in powers of 1024, any case, one trailing "b" allowed) and
// rounds the product half away from zero. Fails with "Byte-size must include a
// number: %s", "Cannot parse byte-size number: %s" or "Unknown byte-size unit:
// %s"; a product outside the signed 64-bit range is refused with
// "Byte-size out of range: %s".
[[nodiscard]] Result<int64_t> ParseByteSize(std::string_view s);

}  // namespace halyard::util
